# 64-bit ARM (arm64) with Debian's g++-aarch64-linux-gnu:
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(JX3_TRIPLE aarch64-linux-gnu)
set(JX3_QEMU_NAMES qemu-aarch64 qemu-aarch64-static)
# Cortex-A53, a common core of small 64-bit ARM boards.
set(JX3_QEMU_CPU cortex-a53)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-linux-gnu-common.cmake)
