#!/usr/bin/env bash
# CI: the whole test suite, the plug-in included, built with AddressSanitizer
# and UndefinedBehaviorSanitizer into build-asan and run with CTest. Every
# report is fatal, so any finding fails the step.
#
# The tree is clang's, with libFuzzer's coverage feedback besides: the fuzz
# targets (ci-20-fuzz.sh) link these very libraries, so one instrumented
# build serves both. Outside a fuzz target the coverage hooks are the
# sanitizer runtime's empty ones. GCC still builds everything (build/, with
# every warning an error); clang here adds its own warnings.
#
#   scripts/ci-10-sanitize.sh [--build-only]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh clang libclang-rt-14-dev
build=${ASAN_BUILD_DIR:-build-asan}
start=$SECONDS
# -O1: the sanitizers check the same as unoptimized, and the fuzz targets
# run faster than at -O0 for a build not much longer than -O0's.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" \
    -DCMAKE_CXX_COMPILER=clang++ -DJX3_SANITIZE=address,undefined -DJX3_FUZZ=ON
cmake --build "$build" --parallel
[ "${1:-}" != --build-only ] || exit 0
export ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$build" --output-on-failure --parallel "$(bash scripts/ctest-jobs)"
echo "ci-10-sanitize: ok in $((SECONDS - start)) s" >&2
