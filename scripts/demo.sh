#!/usr/bin/env bash
# Builds the plug-in and the host, then polls the built-in UPS
# simulator for a few rounds and prints the published records. It says so
# (--port builtin) and reads no configuration file: a machine where the
# host is installed has one, whose ports and listeners are the service's.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh >&2
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >&2
cmake --build build --parallel --target jx3_50m jx3-host >&2
exec build/jx3-host --no-config --port builtin --rounds 3 --interval 1 --db build/demo.db "$@"
