#!/usr/bin/env bash
# CI: builds the fuzz targets with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) and runs each from its seed corpus for a short
# while. A crash, a sanitizer report, a leak or a broken invariant fails the
# step; the input that caused it is kept in the build folder.
#
# FUZZ_SECONDS sets the time per target (default 60). The targets are built
# in the sanitized suite's tree (ci-10-sanitize.sh, build-asan): the same
# instrumented libraries serve both; without that tree it is made here.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${FUZZ_BUILD_DIR:-build-asan}
seconds=${FUZZ_SECONDS:-60}
start=$SECONDS
if ! grep -qx 'JX3_FUZZ:BOOL=ON' "$build/CMakeCache.txt" 2>/dev/null; then
    ASAN_BUILD_DIR=$build bash scripts/ci-10-sanitize.sh --build-only
fi
cmake --build "$build" --parallel --target fuzzers

targets=(poll_round cache settings nut_session agentx_pdu)
mkdir -p "$build/fuzz-artifacts"
declare -A pids
for t in "${targets[@]}"; do
    mkdir -p "$build/fuzz-work/$t"
    dict=()
    [ -f "fuzz/$t.dict" ] && dict=(-dict="fuzz/$t.dict")
    # New inputs go to the work folder; the committed seeds stay as they are.
    "$build/fuzz_$t" "${dict[@]}" -max_total_time="$seconds" -timeout=25 -print_final_stats=1 \
        -artifact_prefix="$build/fuzz-artifacts/$t-" \
        "$build/fuzz-work/$t" "fuzz/corpus/$t" >"$build/fuzz-$t.log" 2>&1 &
    pids[$t]=$!
done
failed=()
for t in "${targets[@]}"; do
    if wait "${pids[$t]}"; then
        runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$build/fuzz-$t.log")
        echo "ci-20-fuzz: $t: no finding in ${runs:-?} runs" >&2
    else
        failed+=("$t")
        echo "ci-20-fuzz: $t: FINDING (log $build/fuzz-$t.log):" >&2
        tail -n 60 "$build/fuzz-$t.log" >&2
    fi
done
[ ${#failed[@]} -eq 0 ] || { echo "ci-20-fuzz: findings in ${failed[*]}" >&2; exit 1; }
echo "ci-20-fuzz: ok in $((SECONDS - start)) s" >&2
