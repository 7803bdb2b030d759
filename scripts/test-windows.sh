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
wineserver=$wine_dir/wineserver
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  "$wine_dir/wine64" wineboot --init >/dev/null 2>&1 || true
  "$wineserver" --wait || true
fi

# One wine server for the whole stage. Started by wine itself, the server
# (Debian's runs with -p0) shuts its session down as soon as no program of
# ours runs, and exits a few seconds later. Under ctest that happens between
# tests again and again: the next test program then either connects to the
# dying server and is cut off ("wine client error: recvmsg: Connection reset
# by peer"), or starts a new session, and the session's own programs
# (services.exe and the others it starts) keep that test's standard error
# open until the session ends, so ctest, which waits for a test's output to
# close, sees a test of a second take many. A persistent server (-p) serves
# test discovery in the build and every test; its session is started here,
# by a program whose output goes nowhere; both end when the script exits,
# however it exits.
scratch=""
cleanup() {
  "$wineserver" -k 2>/dev/null || true
  "$wineserver" -w 2>/dev/null || true
  if [ -n "$scratch" ]; then rm -rf "$scratch"; fi
}
if ! "$wineserver" -p; then
  # A server already runs for this prefix. In the build's own prefix that is
  # one left behind by a run that was killed (or by a test started by hand):
  # end it and start ours.
  if [ "$WINEPREFIX" != "$build_dir/wine" ]; then
    echo "[test-windows] a wine server already runs for $WINEPREFIX;" \
         "end it (WINEPREFIX=$WINEPREFIX $wineserver -k) or use another prefix" >&2
    exit 1
  fi
  "$wineserver" -k || true
  "$wineserver" -p
fi
trap cleanup EXIT
"$wine_dir/wine64" cmd.exe /c exit </dev/null >/dev/null 2>&1
phase "wine prefix and server"

cmake --preset windows >/dev/null
cmake --build --preset windows -j2
phase "build"

scratch=$(mktemp -d)
# wine sees the whole Linux file system as drive Z:.
export ZET_HOME="Z:$scratch/zet"

# One persistent server removed the lost connections to wine's server. What
# remains is wine failing now and then to start a process at all
# (docs/windows.md, "Why one wine server"): the test helpers start a program
# that did not start once more, and a test whose own program never began runs
# once more here. A test that began and failed fails the stage.
# The load test's eight senders each start the Windows program 20 times
# instead of 250: under wine every start costs about a tenth of a second.
export LUMO_STRESS_SENDS=${LUMO_STRESS_SENDS:-20}
status=0
if ! ctest --preset windows --output-junit "$scratch/tests.xml"; then
  if again=$(python3 scripts/wine_start_failures.py "$scratch/tests.xml") && [ -n "$again" ]; then
    echo "[test-windows] running the tests that never began once more, one at a time:" >&2
    ctest --preset windows -R "$again" -j1 || status=$?
  else
    status=1
  fi
fi
phase "tests"

# One home shared by the Linux build and the Windows build (as by agents in
# WSL and a Windows host): a following Linux receiver stays registered and
# is shown as unknown, not dead, by the Windows program, and the message the
# Windows program sends reaches it through the spool.
shared_home() {
  local linux_lumo=$PWD/build/release/lumo windows_lumo=$build_dir/lumo.exe
  [ -x "$linux_lumo" ] || scripts/build.sh
  local home=$scratch/shared
  mkdir -p "$home"
  local follower
  ZET_HOME=$home "$linux_lumo" join wsl-agent --pid $$ >/dev/null
  ZET_HOME=$home "$linux_lumo" inbox --follow --json wsl-agent >"$scratch/followed.txt" 2>/dev/null &
  follower=$!
  for _ in $(seq 50); do
    python3 bench/table.py --registered "$home/lumery/.registry" wsl-agent && break
    sleep 0.1
  done
  local ok=1
  ZET_HOME="Z:$home" "$wine_dir/wine64" "$windows_lumo" send --from win-host wsl-agent "hello from windows" >/dev/null || ok=0
  python3 bench/table.py --registered "$home/lumery/.registry" wsl-agent || {
    echo "[test-windows] the Windows send removed the Linux receiver's registry entry" >&2
    ok=0
  }
  ZET_HOME="Z:$home" "$wine_dir/wine64" "$windows_lumo" list | grep -E '^wsl-agent +listener +unknown' >/dev/null || {
    echo "[test-windows] the Windows list does not show the Linux agent as unknown" >&2
    ok=0
  }
  for _ in $(seq 50); do
    grep -q '"body":"hello from windows"' "$scratch/followed.txt" && break
    sleep 0.1
  done
  grep -q '"body":"hello from windows"' "$scratch/followed.txt" || {
    echo "[test-windows] the Linux receiver did not get the Windows program's message" >&2
    ok=0
  }
  kill "$follower" 2>/dev/null || true
  wait "$follower" 2>/dev/null || true
  [ "$ok" = 1 ] && echo "[test-windows] a home shared with the Linux build: the other system's agent is unknown, not dead"
  [ "$ok" = 1 ]
}
shared_home || status=1
phase "shared home"

# The Windows build's lumo web under wine, driven in headless Chromium, in a
# home shared with the Linux build's agents.
scripts/test-web.sh --windows || status=1
phase "lumo web under wine"

# Homes of the Windows build linked through a NATS server with homes of the
# Linux build: the link's fault table, each case with some homes under wine.
scripts/test-link.sh --windows || status=1
phase "linked homes under wine"
exit $status
