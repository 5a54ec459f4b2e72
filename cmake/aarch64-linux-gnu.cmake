# Cross build for the car's board (64-bit Arm, Debian 12), with Debian's
# cross compiler and its multiarch arm64 development packages:
#   crossbuild-essential-arm64 libmosquitto-dev:arm64 libcjson-dev:arm64
#   libgtest-dev:arm64, and qemu-user to run the tests on this machine.
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Multiarch: libraries and CMake packages under /usr/lib/aarch64-linux-gnu.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# pkg-config would otherwise hand the build machine's libraries to the
# cross linker.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)

# Test programs (and GoogleTest's test discovery) run under qemu-user, with
# the loader and C library of the multiarch libc6:arm64 package. The older
# C library of the cross toolchain (/usr/aarch64-linux-gnu) hangs in the
# first pthread_create under qemu-aarch64 7.2.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64;-L;/)
