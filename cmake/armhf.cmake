# Cross toolchain for the camera: 32-bit ARM hard-float Linux, built against
# Debian's multiarch :armhf packages (scripts/install-deps --armhf).
#   cmake -G Ninja -B build-armhf -DCMAKE_TOOLCHAIN_FILE=cmake/armhf.cmake
# Test programs run under qemu-arm, called explicitly so that no binfmt
# registration is needed on the build machine. A test that starts another
# target program itself must start it through the same emulator.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(SW_ARMHF_TRIPLET arm-linux-gnueabihf)
set(CMAKE_C_COMPILER ${SW_ARMHF_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${SW_ARMHF_TRIPLET}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${SW_ARMHF_TRIPLET})

# The cross C/C++ runtime lives in /usr/arm-linux-gnueabihf; the :armhf
# library packages live in the multiarch directories of the host's /usr,
# beside headers shared by every architecture in /usr/include. Searching only
# the cross root would miss the latter, so libraries, headers and package
# configs look there first and then in the host prefixes, where
# CMAKE_LIBRARY_ARCHITECTURE sends library and config lookups to the
# arm-linux-gnueabihf subdirectories. Programs are always the host's.
set(CMAKE_FIND_ROOT_PATH /usr/${SW_ARMHF_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# CMake keeps the lib32/lib64 searches on when cross compiling; on an x86
# host those hold i386/amd64 libraries. A missing :armhf package must fail
# to be found, not resolve to one of them.
set(CMAKE_IGNORE_PATH /lib32 /usr/lib32 /lib64 /usr/lib64 /libx32 /usr/libx32)

# pkg-config reads only the armhf .pc files (and the architecture-free ones).
# Read again on every configure, so re-runs from the build see it too.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${SW_ARMHF_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
unset(ENV{PKG_CONFIG_PATH})
unset(ENV{PKG_CONFIG_SYSROOT_DIR})

# 64-bit off_t, the usual choice on 32-bit Linux. Without
# it readdir() fails with EOVERFLOW under qemu-user on ext4, whose 64-bit
# directory hashes do not fit a 32-bit offset (a real 32-bit kernel hands out
# 32-bit ones). time_t stays 32-bit: Debian 12's armhf libraries are built
# that way, and a library API taking time_t must agree with its callers.
#
# -Wno-psabi: gcc notes on every function passing certain structures that
# their passing changed in gcc 7.1, which matters only when linking code
# built by a gcc before it; everything here is built by one compiler.
set(CMAKE_C_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -Wno-psabi")
set(CMAKE_CXX_FLAGS_INIT "-D_FILE_OFFSET_BITS=64 -Wno-psabi")

# ctest (and try_run) start target programs through qemu-arm. The guest sees
# the host's /: loader, libc and libstdc++ all come from the multiarch :armhf
# packages, one glibc build. The cross root /usr/arm-linux-gnueabihf holds
# its own glibc build, not libc6:armhf's version; the loader of one with the
# libc of the other crashes on the first thread. -L / also overrides QEMU_LD_PREFIX and
# qemu's default prefix, which may point at that cross root.
find_program(SW_QEMU_ARM qemu-arm)
if(NOT SW_QEMU_ARM)
  message(FATAL_ERROR "qemu-arm not found: run scripts/install-deps --armhf")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${SW_QEMU_ARM} -L /)
