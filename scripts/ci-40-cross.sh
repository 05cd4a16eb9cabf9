#!/usr/bin/env bash
# CI: everything built for both ARM targets of the field units (arm64 and
# armhf) with Debian's cross toolchains, and under qemu-user what only the
# target shows: the in-process suites and one end-to-end run of the host and
# of each export (scripts/cross-test; --all runs every suite, before a
# release).
set -euo pipefail
cd "$(dirname "$0")/.."
for arch in arm64 armhf; do
    start=$SECONDS
    echo "=== cross-test $arch" >&2
    bash scripts/cross-test "$arch"
    echo "ci-40-cross: $arch done in $((SECONDS - start)) s" >&2
done
