# SPDX-License-Identifier: Apache-2.0
# Cross build for the target: 32-bit ARMv7-A, EABI, soft-float, with
# Debian's arm-linux-gnueabi toolchain. Programs built here run on the host
# under qemu-user, with the toolchain's C library as their root.
#
# The library's own ARM builds use it, and so do applications: the shipping
# tree carries a copy as lib/cmake/kel/arm-linux-gnueabi.cmake, the hosted ARM
# tree as lib/cmake/kel/arm-linux-gnueabi-hosted.cmake. That name asks for the
# hosted tree (KEL_HOSTED_ARM, which its package wants before it lets a
# build link the simulated kernel), and its builds' tests run under the
# tree's kel-run.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(KEL_ARM_TRIPLE arm-linux-gnueabi)
set(KEL_ARM_SYSROOT /usr/${KEL_ARM_TRIPLE})

set(CMAKE_C_COMPILER ${KEL_ARM_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${KEL_ARM_TRIPLE}-g++)
set(CMAKE_AR ${KEL_ARM_TRIPLE}-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${KEL_ARM_TRIPLE}-ranlib CACHE FILEPATH "")
set(CMAKE_NM ${KEL_ARM_TRIPLE}-nm CACHE FILEPATH "")
set(CMAKE_READELF ${KEL_ARM_TRIPLE}-readelf CACHE FILEPATH "")
set(CMAKE_OBJDUMP ${KEL_ARM_TRIPLE}-objdump CACHE FILEPATH "")

set(CMAKE_C_FLAGS_INIT "-march=armv7-a -mfloat-abi=soft")
set(CMAKE_CXX_FLAGS_INIT "-march=armv7-a -mfloat-abi=soft")

# Libraries, headers and packages come from the target's roots only; build
# tools from the host. The roots are the toolchain's C library, every prefix
# the build names in CMAKE_PREFIX_PATH (an installed kel tree, say: a prefix
# outside every root would never be searched), and, for the copy installed
# with a kel tree, that tree itself.
set(CMAKE_FIND_ROOT_PATH ${KEL_ARM_SYSROOT})
if(EXISTS "${CMAKE_CURRENT_LIST_DIR}/kelConfig.cmake")
  get_filename_component(kel_installed_prefix "${CMAKE_CURRENT_LIST_DIR}/../../.." ABSOLUTE)
  list(APPEND CMAKE_FIND_ROOT_PATH "${kel_installed_prefix}")
endif()
list(APPEND CMAKE_FIND_ROOT_PATH ${CMAKE_PREFIX_PATH})
if(DEFINED ENV{CMAKE_PREFIX_PATH})
  string(REPLACE ":" ";" kel_env_prefixes "$ENV{CMAKE_PREFIX_PATH}")
  list(APPEND CMAKE_FIND_ROOT_PATH ${kel_env_prefixes})
endif()
list(REMOVE_DUPLICATES CMAKE_FIND_ROOT_PATH)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Tests run under qemu-arm with the toolchain's C library as their root. An
# application built against the shipping tree names kel-run instead
# (-DCMAKE_CROSSCOMPILING_EMULATOR=<hosted ARM tree>/bin/kel-run), which
# brings the hosted libkel.so along; the hosted tree's copy does that itself.
get_filename_component(kel_toolchain_name "${CMAKE_CURRENT_LIST_FILE}" NAME)
if(kel_toolchain_name STREQUAL "arm-linux-gnueabi-hosted.cmake")
  set(KEL_HOSTED_ARM ON)
  if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR AND DEFINED kel_installed_prefix)
    set(CMAKE_CROSSCOMPILING_EMULATOR "${kel_installed_prefix}/bin/kel-run")
  endif()
endif()
if(NOT DEFINED CMAKE_CROSSCOMPILING_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm;-L;${KEL_ARM_SYSROOT})
endif()
