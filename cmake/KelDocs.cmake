# SPDX-License-Identifier: Apache-2.0
# The API reference: Doxygen over the public headers, warnings as errors.
# `docs` builds it into <build>/docs/html; the test docs_reference builds it
# too, so an undocumented public name fails the test command.

find_package(Doxygen REQUIRED)

set(KEL_DOCS_OUTPUT_DIR "${PROJECT_BINARY_DIR}/docs")
set(KEL_DOCS_HEADERS
  "${PROJECT_SOURCE_DIR}/include/keldef.h"
  "${PROJECT_SOURCE_DIR}/include/kel.h"
  "${PROJECT_SOURCE_DIR}/include/kelservice.h"
  "${PROJECT_SOURCE_DIR}/include/sys/kel_syscall.h"
  "${PROJECT_SOURCE_DIR}/components/drivers/keldevice.h"
  "${PROJECT_SOURCE_DIR}/include/kel.hpp"
  "${PROJECT_SOURCE_DIR}/sim/kelsim.h")
list(JOIN KEL_DOCS_HEADERS " " KEL_DOCS_INPUT)
string(APPEND KEL_DOCS_INPUT " ${PROJECT_SOURCE_DIR}/docs/reference.md")

set(kel_doxyfile "${KEL_DOCS_OUTPUT_DIR}/Doxyfile")
configure_file("${PROJECT_SOURCE_DIR}/docs/Doxyfile.in" "${kel_doxyfile}" @ONLY)

add_custom_target(docs
  COMMAND "${DOXYGEN_EXECUTABLE}" "${kel_doxyfile}"
  WORKING_DIRECTORY "${KEL_DOCS_OUTPUT_DIR}"
  COMMENT "API reference: ${KEL_DOCS_OUTPUT_DIR}/html/index.html"
  VERBATIM)

if(KEL_BUILD_TESTS)
  add_test(NAME docs_reference
    COMMAND "${DOXYGEN_EXECUTABLE}" "${kel_doxyfile}"
    WORKING_DIRECTORY "${KEL_DOCS_OUTPUT_DIR}")
  set_tests_properties(docs_reference PROPERTIES LABELS docs)
endif()
