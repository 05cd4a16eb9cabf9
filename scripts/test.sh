#!/usr/bin/env bash
# Installs what the build needs, builds everything into build/ and runs the
# whole test suite with CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --parallel
# The end-to-end suites run real processes against timeouts; one rerun of a
# failed test keeps a loaded machine's timing from failing the run.
ctest --test-dir build --output-on-failure --parallel "$(nproc)" --repeat until-pass:2 "$@"
