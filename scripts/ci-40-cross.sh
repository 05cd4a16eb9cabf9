#!/usr/bin/env bash
# CI: the whole test suite built for both ARM targets of the field units
# (arm64 and armhf) with Debian's cross toolchains and run under qemu-user.
set -euo pipefail
cd "$(dirname "$0")/.."
for arch in arm64 armhf; do
    start=$SECONDS
    echo "=== cross-test $arch" >&2
    bash scripts/cross-test "$arch"
    echo "ci-40-cross: $arch done in $((SECONDS - start)) s" >&2
done
