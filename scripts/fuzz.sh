#!/usr/bin/env bash
# Builds the libFuzzer targets (tests/fuzz) with clang under AddressSanitizer
# and UndefinedBehaviorSanitizer in build/fuzz, then runs each one for a bounded
# time, starting from its committed seeds in tests/fuzz/corpus/<target>.
#   scripts/fuzz.sh [seconds per target, default 20] [target...]
# New inputs go to a scratch corpus; a crash leaves its input in
# build/fuzz/artifacts/<target>/ and makes the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-20}
shift || true
all_targets=(info_json sync_settings history worktree_list prune_dry_run pid_file outcome_json)
targets=("${@:-${all_targets[@]}}")
cxx=${LUMO_FUZZ_CXX:-clang++-16}
build=build/fuzz

# clang 16 with its libFuzzer and sanitizer runtimes, besides the usual packages.
[ -n "${LUMO_FUZZ_CXX:-}" ] || scripts/setup.sh clang-16 libclang-rt-16-dev

# libstdc++ 12 offers std::expected only when __cpp_concepts announces C++20
# concepts in full; clang 16 implements what <expected> needs but announces an
# older value, so the value is raised here.
flags="-O1 -g -fno-omit-frame-pointer -fsanitize=fuzzer-no-link,address,undefined"
flags+=" -fno-sanitize-recover=all -D__cpp_concepts=202002L -Wno-macro-redefined"

cmake -S tests/fuzz -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=None \
  -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags" >/dev/null
cmake --build "$build" -j2 -- $(printf 'fuzz_%s ' "${targets[@]}")

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export ZET_HOME="$scratch/zet"
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=1:detect_leaks=1
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1

failed=()
for t in "${targets[@]}"; do
  dict=tests/fuzz/text.dict
  case $t in info_json|sync_settings|history) dict=tests/fuzz/json.dict ;; esac
  [ "$t" = outcome_json ] && dict=
  mkdir -p "$scratch/$t" "$build/artifacts/$t"
  log="$build/artifacts/$t/fuzz.log"
  if "$build/fuzz_$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       ${dict:+-dict="$dict"} -artifact_prefix="$build/artifacts/$t/" \
       "$scratch/$t" "tests/fuzz/corpus/$t" >"$log" 2>&1; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    cov=$(grep -o 'cov: [0-9]*' "$log" | tail -1)
    echo "fuzz $t: ${runs:-?} runs in ${seconds}s, $cov, no crash"
  else
    echo "fuzz $t: FAILED, see $log" >&2
    tail -30 "$log" >&2
    failed+=("$t")
  fi
done

[ ${#failed[@]} -eq 0 ] || { echo "fuzz targets failed: ${failed[*]}" >&2; exit 1; }
