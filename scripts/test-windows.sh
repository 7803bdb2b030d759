#!/usr/bin/env bash
# Builds the Windows executables with the mingw-w64 cross compilers and runs
# every test under wine, against a scratch zet home. Prints how long each
# phase took.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=$PWD/build/windows
wine_dir=/usr/lib/wine

phase_start=$SECONDS
phase() {
  echo "[test-windows] $1: $((SECONDS - phase_start)) s" >&2
  phase_start=$SECONDS
}

scripts/windows-deps.sh "$build_dir"
phase "dependencies"

# A wine prefix of the build's own, quiet, and without the optional .NET and
# HTML engines, which a console test program never needs.
export WINEPREFIX=${WINEPREFIX:-$build_dir/wine}
export WINEDEBUG=${WINEDEBUG:--all}
export WINEDLLOVERRIDES=${WINEDLLOVERRIDES:-mscoree,mshtml=}
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  "$wine_dir/wine64" wineboot --init >/dev/null 2>&1 || true
  "$wine_dir/wineserver" --wait || true
fi
phase "wine prefix"

cmake --preset windows >/dev/null
cmake --build --preset windows -j2
phase "build"

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
# wine sees the whole Linux file system as drive Z:.
export ZET_HOME="Z:$scratch/zet"

# Under load, wine now and then drops a test program's connection to its
# server ("wine client error: ... Connection reset by peer"), which ends that
# program whatever it was testing. Failed tests are therefore run once more,
# alone, and named; a test that fails twice fails the stage.
status=0
if ! ctest --preset windows; then
  echo "[test-windows] running the failed tests once more:" >&2
  ctest --preset windows --rerun-failed -j1 || status=$?
fi
phase "tests"
exit $status
