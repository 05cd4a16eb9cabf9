# 32-bit ARM hard-float (armhf) with Debian's g++-arm-linux-gnueabihf:
#   cmake -S . -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm-linux-gnueabihf.cmake
set(CMAKE_SYSTEM_PROCESSOR arm)
set(JX3_TRIPLE arm-linux-gnueabihf)
set(JX3_QEMU_NAMES qemu-arm qemu-arm-static)
# Cortex-A7, a common core of small 32-bit ARM boards (ARMv7-A, VFPv4, NEON).
set(JX3_QEMU_CPU cortex-a7)
include(${CMAKE_CURRENT_LIST_DIR}/toolchain-linux-gnu-common.cmake)
# GCC notes that the calling convention for some aggregates changed in GCC 7.1;
# host and plug-in are built by the same compiler, so the note says nothing here.
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
