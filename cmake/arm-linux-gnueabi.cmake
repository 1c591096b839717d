# Cross build for the target: 32-bit ARMv7-A, EABI, soft-float, with
# Debian's arm-linux-gnueabi toolchain. Programs built here run on the host
# under qemu-user, with the toolchain's C library as their root.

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

# Libraries, headers and packages come from the target's root only; build
# tools from the host.
set(CMAKE_FIND_ROOT_PATH ${KEL_ARM_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm;-L;${KEL_ARM_SYSROOT})
