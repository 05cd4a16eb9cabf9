#!/usr/bin/env bash
# Installs what the build needs, builds everything into build/ and runs the
# whole test suite with CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --parallel
# No reruns: a test that passes only on a second try hides a race.
ctest --test-dir build --output-on-failure --parallel "$(bash scripts/ctest-jobs)" "$@"
