#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test against a scratch home:
#   1. the native suite (unit tests, the thirteen checks, end-to-end and load tests);
#   2. the same suite under AddressSanitizer and UndefinedBehaviorSanitizer;
#   3. every fuzz target for a bounded time (LUMO_FUZZ_SECONDS, default 15);
#   4. the Windows build, with its checks and unit tests under wine.
# Set LUMO_SKIP_WINDOWS=1 to leave out step 4.
set -euo pipefail
cd "$(dirname "$0")/.."

started=$SECONDS
step() { echo "== $1 ($((SECONDS - started)) s so far)"; }

step "native build and tests"
scripts/build.sh
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
ZET_HOME="$scratch/zet" ctest --preset release

step "sanitizers"
scripts/test-sanitizers.sh

step "fuzzing"
scripts/fuzz.sh "${LUMO_FUZZ_SECONDS:-15}"

if [ "${LUMO_SKIP_WINDOWS:-0}" != 1 ]; then
  step "windows"
  scripts/test-windows.sh
fi
step "all tests passed"
