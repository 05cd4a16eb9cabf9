#!/usr/bin/env bash
# CI: builds the benchmarks and runs each once, briefly, so that they keep
# building and running. Fails when a case reports an error, or when a poll
# round handed over in whole answers or in 16-byte chunks allocates.
# The exports' benchmarks (jx3-export-bench) run once too, and the cost rows
# beside their floors (bench/ratio-gate) fail it on a ratio more than twice
# the one recorded.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${BUILD_DIR:-build}
[ -f "$build/CMakeCache.txt" ] || cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" --target jx3-bench jx3-export-bench jx3-listener-bench jx3-host jx3-sim \
    jx3_50m --parallel
out=$(mktemp)
exports=$(mktemp)
trap 'rm -f "$out" "$exports"' EXIT
"$build/jx3-bench" --benchmark_min_time=0.01 --benchmark_out="$out" --benchmark_out_format=json
"$build/jx3-export-bench" --benchmark_min_time=0.01 --benchmark_out="$exports" \
    --benchmark_out_format=json

errors=$(jq -r '.benchmarks[] | select(.error_occurred == true) | "\(.name): \(.error_message)"' \
    "$out" "$exports")
if [ -n "$errors" ]; then
    echo "ci-30-bench: cases that failed:" >&2
    echo "$errors" >&2
    exit 1
fi
allocating=$(jq -r '.benchmarks[]
    | select(.name == "BM_Round/one_chunk" or .name == "BM_Round/chunks_16")
    | select(.allocs != 0) | "\(.name): \(.allocs) allocations per round"' "$out")
if [ -n "$allocating" ]; then
    echo "ci-30-bench: a steady-state round allocates:" >&2
    echo "$allocating" >&2
    exit 1
fi
rounds=$(jq '[.benchmarks[] | select(.name | startswith("BM_Round/"))] | length' "$out")
if [ "$rounds" -ne 3 ]; then
    echo "ci-30-bench: expected 3 round cases, got $rounds" >&2
    exit 1
fi
# The listeners' and the exports' cost, each as a ratio to its floor, held
# within twice the ratio recorded in bench/ratios.json.
bench/ratio-gate -b "$build"
echo "ci-30-bench: ok"
