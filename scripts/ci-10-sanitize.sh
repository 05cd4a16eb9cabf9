#!/usr/bin/env bash
# CI: the whole test suite, the plug-in included, built with AddressSanitizer
# and UndefinedBehaviorSanitizer into build-asan and run with CTest. Every
# report is fatal, so any finding fails the step.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
build=${ASAN_BUILD_DIR:-build-asan}
start=$SECONDS
# Unoptimized: the sanitizers check the same, and the build is much shorter.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DJX3_SANITIZE=address,undefined
cmake --build "$build" --parallel
export ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:strict_string_checks=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir "$build" --output-on-failure --parallel "$(nproc)"
echo "ci-10-sanitize: ok in $((SECONDS - start)) s" >&2
