# SPDX-License-Identifier: Apache-2.0
# The installed tree is flat and fixed, whatever the platform's conventions:
#   include/{keldef,kel,kelservice,keldevice}.h  include/kel.hpp  include/sys/kel_syscall.h
#   lib/libkel.so  lib/pkgconfig/kel.pc  lib/cmake/kel/  (target kel::kel)
# A hosted tree (host, arm) adds the simulated kernel:
#   include/kelsim.h  lib/libkelsim.so  lib/pkgconfig/kelsim.pc  (target kel::sim)
#   bin/kel-timeline-svg  include/kelsim_gtest.hpp (where GoogleTest was found)
#   share/kel/gdb/kel.py (kel threads in gdb)
# A cross tree adds the toolchain file an application build uses: the
# shipping tree (arm-rtos) lib/cmake/kel/arm-linux-gnueabi.cmake, the hosted
# ARM tree (arm) lib/cmake/kel/arm-linux-gnueabi-hosted.cmake, a name of its
# own, since what it builds runs on the simulated kernel and not on the
# target. The hosted ARM tree adds bin/kel-run; the shipping tree adds
# lib/kel-link/libkel.so, the interface applications link against
# (KelLinkInterface.cmake says why). Every tree holds share/doc/kel/: the
# licence, README, CHANGELOG, applications.md with hosted-kernel.md, the
# heartbeat example in examples/heartbeat/ and, where Doxygen was found, the
# API reference in html/ (KelDocs.cmake); and share/kel/src/, the sources of
# its libraries for a debugger (KelDebugSources.cmake).
# Every file in it is relocatable, so `cmake --install --prefix` may put it
# anywhere, and the tree may be moved afterwards.

include(CMakePackageConfigHelpers)

# Which tree this build installs, by the preset that makes it: the archive's
# name (KelPackage.cmake) and kel_TREE of the package.
if(KEL_GATE STREQUAL "RTOS")
  set(KEL_TREE arm-rtos)
elseif(CMAKE_CROSSCOMPILING)
  set(KEL_TREE arm)
else()
  set(KEL_TREE host)
endif()

set(KEL_INSTALL_INCLUDEDIR include)
set(KEL_INSTALL_LIBDIR lib)
set(KEL_INSTALL_CMAKEDIR "${KEL_INSTALL_LIBDIR}/cmake/kel")
set(KEL_INSTALL_DOCDIR share/doc/kel)

install(FILES
    "${PROJECT_SOURCE_DIR}/LICENSE"
    "${PROJECT_SOURCE_DIR}/README.md"
    "${PROJECT_SOURCE_DIR}/CHANGELOG.md"
  DESTINATION "${KEL_INSTALL_DOCDIR}")
# The guide an application developer starts from, the page it points to,
# and the example it builds: someone with only the archives has no checkout.
install(FILES
    "${PROJECT_SOURCE_DIR}/docs/applications.md"
    "${PROJECT_SOURCE_DIR}/docs/hosted-kernel.md"
  DESTINATION "${KEL_INSTALL_DOCDIR}")
install(FILES "${PROJECT_SOURCE_DIR}/docs/images/tour-timeline.svg"
  DESTINATION "${KEL_INSTALL_DOCDIR}/images")
install(DIRECTORY "${PROJECT_SOURCE_DIR}/examples/heartbeat/"
  DESTINATION "${KEL_INSTALL_DOCDIR}/examples/heartbeat")

# The sources of the tree's libraries, at the paths their debug information
# names (KelDebugSources.cmake): what a debugger shows of a frame in libkel.
set(KEL_INSTALL_SRCDIR share/kel/src)
install(DIRECTORY "${PROJECT_SOURCE_DIR}/src" "${PROJECT_SOURCE_DIR}/include" "${PROJECT_SOURCE_DIR}/components"
  DESTINATION "${KEL_INSTALL_SRCDIR}"
  FILES_MATCHING PATTERN "*.cpp" PATTERN "*.h" PATTERN "*.hpp")

install(FILES
    "${PROJECT_SOURCE_DIR}/include/keldef.h"
    "${PROJECT_SOURCE_DIR}/include/kel.h"
    "${PROJECT_SOURCE_DIR}/include/kelservice.h"
    "${PROJECT_SOURCE_DIR}/include/kel.hpp"
    "${PROJECT_SOURCE_DIR}/components/drivers/keldevice.h"
  DESTINATION "${KEL_INSTALL_INCLUDEDIR}")
install(FILES "${PROJECT_SOURCE_DIR}/include/sys/kel_syscall.h"
  DESTINATION "${KEL_INSTALL_INCLUDEDIR}/sys")

if(KEL_GATE STREQUAL "RTOS")
  # Applications link against the interface; the library itself is what
  # the target loads.
  include(KelLinkInterface)
  install(TARGETS kel LIBRARY DESTINATION "${KEL_INSTALL_LIBDIR}")
  install(TARGETS kel_link_interface
    LIBRARY DESTINATION "${KEL_INSTALL_LIBDIR}/kel-link")
  install(FILES "${kel_link_file}" DESTINATION "${KEL_INSTALL_SRCDIR}/kel-link")
  # kel::kel links by search path (-L, -l), as pkg-config does, so that an
  # application records only the name libkel.so. The -L is a plain option:
  # CMake would make a link directory the program's run path, which on the
  # target would name a folder of the SDK.
  add_library(kel_package INTERFACE)
  set_target_properties(kel_package PROPERTIES EXPORT_NAME kel)
  target_include_directories(kel_package INTERFACE
    "$<INSTALL_INTERFACE:${KEL_INSTALL_INCLUDEDIR}>")
  target_link_options(kel_package INTERFACE
    "$<INSTALL_INTERFACE:-L$<INSTALL_PREFIX>/${KEL_INSTALL_LIBDIR}/kel-link>")
  target_link_libraries(kel_package INTERFACE "$<INSTALL_INTERFACE:-lkel>")
  install(TARGETS kel_package EXPORT kelTargets)
  set(KEL_PC_LIBS "-L\${libdir}/kel-link -lkel")
else()
  install(TARGETS kel
    EXPORT kelTargets
    LIBRARY DESTINATION "${KEL_INSTALL_LIBDIR}"
    INCLUDES DESTINATION "${KEL_INSTALL_INCLUDEDIR}")
  # In a hosted tree libkelsim is the kernel behind libkel's gate.
  set(KEL_PC_LIBS "-L\${libdir} -lkel -lkelsim")
endif()

if(TARGET kelsim)
  # Exported as kel::kelsim, the library file; applications link kel::sim
  # (kelConfig.cmake), which puts it after libkel on the link line.
  set_target_properties(kelsim PROPERTIES EXPORT_NAME kelsim)
  install(TARGETS kelsim
    EXPORT kelTargets
    LIBRARY DESTINATION "${KEL_INSTALL_LIBDIR}")
  install(FILES "${PROJECT_SOURCE_DIR}/sim/include/kelsim.h"
    DESTINATION "${KEL_INSTALL_INCLUDEDIR}")
  install(DIRECTORY "${PROJECT_SOURCE_DIR}/sim"
    DESTINATION "${KEL_INSTALL_SRCDIR}"
    FILES_MATCHING PATTERN "*.cpp" PATTERN "*.h" PATTERN "*.hpp")
  install(FILES "${PROJECT_BINARY_DIR}/sim/sim_call_names.inc" DESTINATION "${KEL_INSTALL_SRCDIR}/sim")
  # What the kernel shares with kel-run's instruction counter.
  install(FILES "${PROJECT_SOURCE_DIR}/qemu/icount.h" DESTINATION "${KEL_INSTALL_SRCDIR}/qemu")
  # The GoogleTest fixture on virtual time, where there is a GoogleTest to
  # use it with: its headers, or the sources a build for ARM makes it from.
  find_path(KEL_GTEST_INCLUDE_DIR gtest/gtest.h)
  set(kel_gtest_sources "${KEL_GOOGLETEST_SOURCE_DIR}")
  if(NOT kel_gtest_sources)
    set(kel_gtest_sources /usr/src/googletest)
  endif()
  if(KEL_GTEST_INCLUDE_DIR OR EXISTS "${kel_gtest_sources}/CMakeLists.txt")
    install(FILES "${PROJECT_SOURCE_DIR}/sim/include/kelsim_gtest.hpp"
      DESTINATION "${KEL_INSTALL_INCLUDEDIR}")
  endif()
  # Draws the timeline a hosted run writes (KELSIM_TRACE) as an SVG picture.
  install(PROGRAMS "${PROJECT_SOURCE_DIR}/scripts/timeline_svg.py"
    DESTINATION bin RENAME kel-timeline-svg)
  # The debugger's view of kel threads: gdb's `source` of it, or the -x
  # kel-run --gdb prints.
  install(FILES "${PROJECT_SOURCE_DIR}/scripts/gdb/kel.py" DESTINATION share/kel/gdb)
  set(KEL_PC_DL_LIBS "")
  foreach(lib IN LISTS CMAKE_DL_LIBS)
    string(APPEND KEL_PC_DL_LIBS " -l${lib}")
  endforeach()
  configure_file("${PROJECT_SOURCE_DIR}/cmake/kelsim.pc.in"
    "${PROJECT_BINARY_DIR}/kelsim.pc" @ONLY)
  install(FILES "${PROJECT_BINARY_DIR}/kelsim.pc"
    DESTINATION "${KEL_INSTALL_LIBDIR}/pkgconfig")
endif()

# The toolchain file of this tree, by the name that says which tree it is;
# kelConfigVersion.cmake names it to a build that finds this 32-bit tree
# without it.
set(KEL_TOOLCHAIN_NAME "")
if(CMAKE_CROSSCOMPILING)
  set(KEL_TOOLCHAIN_NAME arm-linux-gnueabi.cmake)
  if(TARGET kelsim)
    set(KEL_TOOLCHAIN_NAME arm-linux-gnueabi-hosted.cmake)
    install(PROGRAMS "${PROJECT_SOURCE_DIR}/bin/kel-run" DESTINATION bin)
    include(KelCounter)
  endif()
  install(FILES "${PROJECT_SOURCE_DIR}/cmake/arm-linux-gnueabi.cmake"
    DESTINATION "${KEL_INSTALL_CMAKEDIR}" RENAME "${KEL_TOOLCHAIN_NAME}")
endif()

install(EXPORT kelTargets
  NAMESPACE kel::
  DESTINATION "${KEL_INSTALL_CMAKEDIR}")

configure_package_config_file(
  "${PROJECT_SOURCE_DIR}/cmake/kelConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/kelConfig.cmake"
  INSTALL_DESTINATION "${KEL_INSTALL_CMAKEDIR}")
write_basic_package_version_file(
  "${PROJECT_BINARY_DIR}/kelConfigVersion.basic.cmake"
  VERSION "${PROJECT_VERSION}"
  COMPATIBILITY SameMajorVersion)
file(READ "${PROJECT_BINARY_DIR}/kelConfigVersion.basic.cmake" kel_version_check)
# A build that finds a tree for another processor hears only "version: X
# (32bit)" among the packages CMake considered: the check adds what fits.
if(KEL_TOOLCHAIN_NAME)
  set(KEL_VERSION_HINT
    "an ARM tree: configure with -DCMAKE_TOOLCHAIN_FILE=\\\"\${CMAKE_CURRENT_LIST_DIR}/${KEL_TOOLCHAIN_NAME}\\\"")
else()
  set(KEL_VERSION_HINT "the host tree: for builds that run on this PC, with no toolchain file")
endif()
file(READ "${PROJECT_SOURCE_DIR}/cmake/kelConfigVersionHint.cmake.in" kel_version_hint)
string(CONFIGURE "${kel_version_hint}" kel_version_hint @ONLY)
string(APPEND kel_version_check "${kel_version_hint}")
set(kel_version_old "")
if(EXISTS "${PROJECT_BINARY_DIR}/kelConfigVersion.cmake")
  file(READ "${PROJECT_BINARY_DIR}/kelConfigVersion.cmake" kel_version_old)
endif()
if(NOT kel_version_old STREQUAL kel_version_check)
  file(WRITE "${PROJECT_BINARY_DIR}/kelConfigVersion.cmake" "${kel_version_check}")
endif()
install(FILES
    "${PROJECT_BINARY_DIR}/kelConfig.cmake"
    "${PROJECT_BINARY_DIR}/kelConfigVersion.cmake"
  DESTINATION "${KEL_INSTALL_CMAKEDIR}")

configure_file("${PROJECT_SOURCE_DIR}/cmake/kel.pc.in"
  "${PROJECT_BINARY_DIR}/kel.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/kel.pc"
  DESTINATION "${KEL_INSTALL_LIBDIR}/pkgconfig")
