# SPDX-License-Identifier: Apache-2.0
# The version is written once, in project(). keldef.h carries it as macros so
# that the headers stand on their own, in the source tree as much as in a
# build or an installed tree; configuring refuses any difference, so the two
# change together or not at all. kel.pc and the package version file are
# made from project() directly.

set(kel_version_header "${PROJECT_SOURCE_DIR}/include/keldef.h")
file(STRINGS "${kel_version_header}" kel_version_lines
  REGEX "^#define KEL_VERSION_(MAJOR|MINOR|PATCH|STRING) ")
foreach(part IN ITEMS MAJOR MINOR PATCH STRING)
  set(kel_header_${part} "")
  foreach(line IN LISTS kel_version_lines)
    if(line MATCHES "^#define KEL_VERSION_${part} +\"?([^\" ]*)\"? *$")
      set(kel_header_${part} "${CMAKE_MATCH_1}")
    endif()
  endforeach()
endforeach()

set(kel_header_version "${kel_header_MAJOR}.${kel_header_MINOR}.${kel_header_PATCH}")
if(NOT kel_header_version STREQUAL PROJECT_VERSION OR NOT kel_header_STRING STREQUAL PROJECT_VERSION)
  message(FATAL_ERROR
    "kel's version is ${PROJECT_VERSION} in CMakeLists.txt, but include/keldef.h says "
    "${kel_header_version} (KEL_VERSION_MAJOR/MINOR/PATCH) and \"${kel_header_STRING}\" "
    "(KEL_VERSION_STRING): set both to the same version.")
endif()
