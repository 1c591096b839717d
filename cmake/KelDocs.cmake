# SPDX-License-Identifier: Apache-2.0
# The API reference: Doxygen over the public headers, warnings as errors.
# Wherever Doxygen is found it is part of the build, into <build>/docs/html,
# and every installed tree carries it in share/doc/kel/html. KEL_BUILD_DOCS
# makes Doxygen required (the SDK archives must not go without it) and adds
# the test docs_reference, which fails on an undocumented public name and on
# an exported function the reference does not list.

if(KEL_BUILD_DOCS)
  find_package(Doxygen REQUIRED)
else()
  find_package(Doxygen QUIET)
endif()
if(NOT DOXYGEN_FOUND)
  message(STATUS "kel: Doxygen not found; the tree installs without the API reference")
  return()
endif()

set(KEL_DOCS_OUTPUT_DIR "${PROJECT_BINARY_DIR}/docs")
set(KEL_DOCS_HEADERS
  "${PROJECT_SOURCE_DIR}/include/keldef.h"
  "${PROJECT_SOURCE_DIR}/include/kel.h"
  "${PROJECT_SOURCE_DIR}/include/kelservice.h"
  "${PROJECT_SOURCE_DIR}/include/sys/kel_syscall.h"
  "${PROJECT_SOURCE_DIR}/components/drivers/keldevice.h"
  "${PROJECT_SOURCE_DIR}/include/kel.hpp"
  "${PROJECT_SOURCE_DIR}/sim/include/kelsim.h"
  "${PROJECT_SOURCE_DIR}/sim/include/kelsim_gtest.hpp"
  "${PROJECT_SOURCE_DIR}/docs/net_routines.h")
# Each path quoted, for a checkout whose path has a space.
list(JOIN KEL_DOCS_HEADERS "\" \"" KEL_DOCS_INPUT)
set(KEL_DOCS_INPUT "\"${KEL_DOCS_INPUT}\" \"${PROJECT_SOURCE_DIR}/docs/reference.md\"")

set(kel_doxyfile "${KEL_DOCS_OUTPUT_DIR}/Doxyfile")
configure_file("${PROJECT_SOURCE_DIR}/docs/Doxyfile.in" "${kel_doxyfile}" @ONLY)

# The stamp is written only when Doxygen succeeds, so that a run that
# failed on a warning runs again on the next build.
set(kel_docs_stamp "${KEL_DOCS_OUTPUT_DIR}/html.stamp")
add_custom_command(OUTPUT "${kel_docs_stamp}"
  COMMAND "${DOXYGEN_EXECUTABLE}" "${kel_doxyfile}"
  COMMAND "${CMAKE_COMMAND}" -E touch "${kel_docs_stamp}"
  DEPENDS "${kel_doxyfile}" ${KEL_DOCS_HEADERS} "${PROJECT_SOURCE_DIR}/docs/reference.md"
  WORKING_DIRECTORY "${KEL_DOCS_OUTPUT_DIR}"
  COMMENT "API reference: ${KEL_DOCS_OUTPUT_DIR}/html/index.html"
  VERBATIM)
add_custom_target(docs ALL DEPENDS "${kel_docs_stamp}")

install(DIRECTORY "${KEL_DOCS_OUTPUT_DIR}/html/" DESTINATION "${KEL_INSTALL_DOCDIR}/html")

if(KEL_BUILD_DOCS AND KEL_BUILD_TESTS)
  add_test(NAME docs_reference
    COMMAND bash "${PROJECT_SOURCE_DIR}/tests/release/check_reference.sh"
      "${DOXYGEN_EXECUTABLE}" "${kel_doxyfile}" "${PROJECT_SOURCE_DIR}/src/libkel.map")
  set_tests_properties(docs_reference PROPERTIES LABELS docs)
endif()
