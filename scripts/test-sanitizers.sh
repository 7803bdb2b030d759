#!/usr/bin/env bash
# Builds the whole tree with AddressSanitizer and UndefinedBehaviorSanitizer
# (preset asan, in build/asan) and runs every test against a scratch home; any
# report of either sanitizer ends the test that made it with a failure.
# Extra arguments go to ctest, e.g. -R Spool or -LE stress.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
cmake --preset asan >/dev/null
cmake --build --preset asan -j2

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export ZET_HOME="$scratch/zet"
# Every instrumented `lumo` start is slow; the load test sends a fifth of its
# messages here (400 instead of 2000) to keep the run short.
export LUMO_STRESS_SENDS=${LUMO_STRESS_SENDS:-50}

ctest --preset asan "$@"
