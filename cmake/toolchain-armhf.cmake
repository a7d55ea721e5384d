# The device: 32-bit ARM Linux (Debian armhf), built with Debian's cross
# toolchain against the multiarch :armhf libraries. Libraries whose -dev
# package cannot sit beside its amd64 twin come from VANTREL_ARM_PREFIX
# (scripts/build-arm.sh fills it). protoc and Python stay native.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
set(CMAKE_C_COMPILER arm-linux-gnueabihf-gcc)
set(CMAKE_CXX_COMPILER arm-linux-gnueabihf-g++)

set(VANTREL_ARM_PREFIX "" CACHE PATH "Unpacked armhf -dev packages that do not install beside amd64")
list(APPEND CMAKE_FIND_ROOT_PATH / ${VANTREL_ARM_PREFIX})
# Programs (protoc, python3, git) are the build machine's; headers,
# libraries and package files are the target's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
if(VANTREL_ARM_PREFIX)
  include_directories(SYSTEM ${VANTREL_ARM_PREFIX}/usr/include)
  link_directories(${VANTREL_ARM_PREFIX}/usr/lib/arm-linux-gnueabihf)
endif()

set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# Test programs (and what they start) run under qemu's user-mode emulation
# through a wrapper beside each program (scripts/build-arm.sh).
set(VANTREL_CROSS_RUN "" CACHE STRING "How a cross-built program is run")

# GCC notes every std::pair passed by value that GCC 7.1 laid out anew on
# ARM: nothing here links against code built by older compilers.
set(CMAKE_C_FLAGS_INIT "-Wno-psabi")
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")
