# SPDX-License-Identifier: Apache-2.0
# Cross build for 64-bit Arm Linux with Debian's cross compiler and multiarch arm64 packages
# (android-liblog-dev:arm64, libgtest-dev:arm64, libgmock-dev:arm64). scripts/cross-test.sh
# installs them and uses this file:
#
#   cmake -S . -B build-aarch64 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake
#
# Tests run under qemu user-mode emulation. The emulator is given the root as its library
# prefix: the arm64 dynamic linker and libraries sit in their multiarch places there
# (/lib/ld-linux-aarch64.so.1, /usr/lib/aarch64-linux-gnu). The cross compiler's own prefix,
# /usr/aarch64-linux-gnu, is no good as a prefix: threads hang in pthread_create under it.
# Both compilers can be chosen on the command line (CMAKE_C_COMPILER, CMAKE_CXX_COMPILER);
# clang needs --target=aarch64-linux-gnu in CMAKE_<LANG>_COMPILER_TARGET.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

if(NOT CMAKE_C_COMPILER)
  set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
endif()
if(NOT CMAKE_CXX_COMPILER)
  set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
endif()

find_program(VESK_QEMU_AARCH64 qemu-aarch64)
if(NOT VESK_QEMU_AARCH64)
  message(FATAL_ERROR "qemu-aarch64 not found: install qemu-user")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR ${VESK_QEMU_AARCH64};-L;/)

# Sanitizer builds (VESK_SANITIZE) link the sanitizer runtimes statically, which is what runs
# under qemu. LeakSanitizer cannot stop the world there (ASAN_OPTIONS=detect_leaks=0), and
# ThreadSanitizer needs address randomisation off around ctest (setarch -R) and is very slow.
if(VESK_SANITIZE)
  if(CMAKE_CXX_COMPILER MATCHES "clang")
    set(vesk_static_san -static-libsan)
  elseif(VESK_SANITIZE STREQUAL "address")
    set(vesk_static_san "-static-libasan -static-libubsan")
  elseif(VESK_SANITIZE STREQUAL "thread")
    set(vesk_static_san -static-libtsan)
  endif()
  set(CMAKE_EXE_LINKER_FLAGS_INIT "${vesk_static_san}")
  set(CMAKE_SHARED_LINKER_FLAGS_INIT "${vesk_static_san}")
endif()

# Headers and libraries of the target only; programs (nm, the emulator, the shell) of the host.
# The multiarch layout keeps both architectures under one root, so the libraries are told apart
# by CMAKE_LIBRARY_ARCHITECTURE above, and host-only folders are not searched for them.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
# A program that a test starts itself runs as "$VESK_TEST_EMULATOR program args..." (see
# cmake/VeskTest.cmake); qemu reads its library root from the environment there.
set(VESK_TEST_EMULATOR_ENVIRONMENT QEMU_LD_PREFIX=/)
