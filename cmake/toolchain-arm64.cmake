# Cross build for arm64 with Debian's cross toolchain (crossbuild-essential-arm64):
#
#   cmake -S . -B build-arm64 -DCMAKE_TOOLCHAIN_FILE=cmake/toolchain-arm64.cmake
#
# The arm64 development files of the dependencies come from the folder that
# scripts/arm64-sysroot fills (KESTREL_ARM64_SYSROOT, default
# build/arm64-sysroot); the C library and libstdc++ are the cross
# toolchain's own. Programs built here run on this machine through
# qemu-user: directly where binfmt_misc knows arm64 (scripts/check-arm64
# registers it), else through CMAKE_CROSSCOMPILING_EMULATOR.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)

if(NOT KESTREL_ARM64_SYSROOT)
  if(DEFINED ENV{KESTREL_ARM64_SYSROOT})
    set(KESTREL_ARM64_SYSROOT "$ENV{KESTREL_ARM64_SYSROOT}")
  else()
    get_filename_component(KESTREL_ARM64_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build/arm64-sysroot" ABSOLUTE)
  endif()
endif()
# Try-compiles configure projects of their own: hand the setting on.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KESTREL_ARM64_SYSROOT)
if(NOT EXISTS "${KESTREL_ARM64_SYSROOT}/usr/include")
  message(FATAL_ERROR "No arm64 development files in ${KESTREL_ARM64_SYSROOT}: run scripts/arm64-sysroot")
endif()

set(CMAKE_FIND_ROOT_PATH "${KESTREL_ARM64_SYSROOT}" /usr/aarch64-linux-gnu)
# Debian keeps a library's architecture-specific headers (OpenSSL's
# configuration) in the multiarch folder, which the cross compiler does not
# search in the unpacked files.
set(CMAKE_CXX_FLAGS_INIT "-isystem ${KESTREL_ARM64_SYSROOT}/usr/include/aarch64-linux-gnu")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(NOT EXISTS /proc/sys/fs/binfmt_misc/qemu-aarch64)
  # The arm64 C library lives in the cross toolchain's folder.
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64-static -L /usr/aarch64-linux-gnu)
endif()
