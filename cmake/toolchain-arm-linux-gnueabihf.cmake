# 32-bit ARM hard-float (armhf) with Debian's g++-arm-linux-gnueabihf:
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm-linux-gnueabihf.cmake
set(CMAKE_SYSTEM_PROCESSOR arm)
set(JX3_TRIPLE arm-linux-gnueabihf)
set(JX3_QEMU_NAMES qemu-arm qemu-arm-static)
# Cortex-A7, a common core of small 32-bit ARM boards (ARMv7-A, VFPv4, NEON).
set(JX3_QEMU_CPU cortex-a7)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-linux-gnu-common.cmake)
