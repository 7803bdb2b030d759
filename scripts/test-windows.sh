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

status=0
ctest --preset windows || status=$?
phase "tests"
exit $status
