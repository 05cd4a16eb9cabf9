#!/usr/bin/env bash
# Builds the plug-in and the host, then polls the built-in UPS
# simulator for a few rounds and prints the published records. It says so
# (--port builtin) and reads no configuration file: a machine where the
# host is installed has one, whose ports and listeners are the service's.
set -euo pipefail
cd "$(dirname "$0")/.."
# Only what the programs need: the suite's packages (scripts/test.sh) are
# not fetched, and the build folder is the demo's own, without the tests.
bash scripts/deps.sh --build >&2
cmake -S . -B build-demo -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DJX3_BUILD_TESTS=OFF -DJX3_MAN=OFF >&2
cmake --build build-demo --parallel --target jx3_50m jx3-host >&2
exec build-demo/jx3-host --no-config --port builtin --rounds 3 --interval 1 --db build-demo/demo.db "$@"
