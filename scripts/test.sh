#!/usr/bin/env bash
# Installs what is missing, builds, and runs the tests against a scratch home.
#   scripts/test.sh        the native suite: unit and end-to-end tests, the
#                          result_variants checks and the load test (minutes)
#   scripts/test.sh --all  the native suite, then the hook settings checked by
#                          the pinned agent host (scripts/test-host.sh), the same suite under
#                          AddressSanitizer and UndefinedBehaviorSanitizer,
#                          every fuzz target (LUMO_FUZZ_SECONDS, default 15),
#                          the MCP inspector's client against `lumo mcp`,
#                          the page of `lumo web` in headless Chromium,
#                          the Windows build with its tests under wine, the
#                          .deb install/remove check and a short run of the
#                          bench (bench/run.sh --quick). This is what CI runs
#                          (LUMO_SKIP_WINDOWS=1 leaves out the Windows stage).
# Each stage prints how long it took.
set -euo pipefail
cd "$(dirname "$0")/.."

all=0
case "${1:-}" in
  "") ;;
  --all) all=1 ;;
  *) echo "usage: scripts/test.sh [--all]" >&2; exit 2 ;;
esac

started=$SECONDS
stage() {
  local name=$1
  shift
  local begun=$SECONDS
  echo "== $name"
  "$@"
  echo "== $name: $((SECONDS - begun)) s (total $((SECONDS - started)) s)"
}

native() {
  scripts/build.sh
  local scratch
  scratch=$(mktemp -d)
  ZET_HOME="$scratch/zet" ctest --preset release
  rm -rf "$scratch"
}

stage "native build and tests" native
if [ "$all" = 1 ]; then
  stage "hook settings checked by the real host" scripts/test-host.sh
  stage "MCP client against lumo mcp" scripts/test-mcp-client.sh
  stage "the page of lumo web in headless Chromium" scripts/test-web.sh
  stage "homes linked through NATS" scripts/test-link.sh
  stage "sanitizers" scripts/test-sanitizers.sh
  stage "fuzzing" scripts/fuzz.sh "${LUMO_FUZZ_SECONDS:-15}"
  if [ "${LUMO_SKIP_WINDOWS:-0}" != 1 ]; then
    stage "windows build and tests under wine" scripts/test-windows.sh
  fi
  stage ".deb install and removal" scripts/test-deb.sh
  stage "bench, short run (checks that it works; writes nothing)" bench/run.sh --quick
fi
echo "== all tests passed in $((SECONDS - started)) s"
