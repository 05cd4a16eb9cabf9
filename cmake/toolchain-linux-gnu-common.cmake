# Shared part of the Debian cross toolchains. The including file sets
# JX3_TRIPLE (the GNU triple of the target), CMAKE_SYSTEM_PROCESSOR,
# JX3_QEMU_NAMES (qemu-user programs that run the target's binaries) and
# JX3_QEMU_CPU (the core qemu emulates).
#
# Libraries come from two places: the cross toolchain's own root /usr/<triple>
# (C library, libstdc++) and the multiarch directories /usr/lib/<triple>,
# where `apt-get install libfoo-dev:<arch>` puts the target's libraries,
# headers that differ per architecture and CMake/pkg-config files.

set(CMAKE_SYSTEM_NAME Linux)

set(CMAKE_C_COMPILER ${JX3_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${JX3_TRIPLE}-g++)
# The cross binutils, so that tests inspecting the built library (readelf, nm)
# read it as the target's linker wrote it.
find_program(CMAKE_AR ${JX3_TRIPLE}-ar)
find_program(CMAKE_RANLIB ${JX3_TRIPLE}-ranlib)
find_program(CMAKE_STRIP ${JX3_TRIPLE}-strip)
find_program(CMAKE_NM ${JX3_TRIPLE}-nm)
find_program(CMAKE_OBJDUMP ${JX3_TRIPLE}-objdump)
find_program(CMAKE_READELF ${JX3_TRIPLE}-readelf)

# Multiarch: find_package and find_library look in lib/<triple> of each root.
set(CMAKE_LIBRARY_ARCHITECTURE ${JX3_TRIPLE})
# "/" makes the multiarch directories visible; /usr/<triple> is the
# toolchain's own root. Nothing of the build machine outside lib/<triple>
# holds libraries on Debian, so the build machine's own are never picked.
set(CMAKE_FIND_ROOT_PATH /usr/${JX3_TRIPLE} /)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# pkg-config must describe the target's libraries, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/${JX3_TRIPLE}/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
unset(ENV{PKG_CONFIG_SYSROOT_DIR})

# Test programs (and gtest's test discovery) run through qemu-user. The
# target's dynamic loader and C library are taken from the multiarch root
# ("-L /": the build machine's own tree), the same place as every other
# target library: the cross toolchain's copies in /usr/<triple> are of an
# older package build, and a loader of one build with a C library of another
# crashes at the first thread.
# JX3_QEMU_CPU is a core typical of the units, so that nothing newer than
# it offers is relied on.
find_program(JX3_QEMU NAMES ${JX3_QEMU_NAMES})
if(JX3_QEMU)
    set(CMAKE_CROSSCOMPILING_EMULATOR ${JX3_QEMU} -cpu ${JX3_QEMU_CPU} -L /)
    # For scripts that run built programs outside CTest (the benchmarks).
    set(JX3_EMULATOR "${CMAKE_CROSSCOMPILING_EMULATOR}" CACHE INTERNAL "emulator command")
endif()
