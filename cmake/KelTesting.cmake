# SPDX-License-Identifier: Apache-2.0
# Helpers that turn test sources into GoogleTest executables, one CTest entry
# per test case.
#
#   kel_add_unit_test(<name> SOURCES <src>... [LIBS <lib>...] [LINK_OPTIONS <opt>...])
#     Links the static library and the scripted test kernel, which stands in
#     for the gate and the allocator.
#   kel_add_integration_test(<name> SOURCES <src>... [LIBS <lib>...])
#     Links libkel.so and the hosted kernel.
#   kel_add_integration_tests_here(<prefix> [INCLUDE_DIRECTORIES <dir>...])
#     One integration test <prefix>_<stem> for each <stem>.cpp ending in
#     _test.cpp in the calling folder.

include_guard(GLOBAL)
include(GoogleTest)
include(KelGoogleTest)

# Tests are listed right after each link. (Listing when ctest starts would
# spare the build the qemu start-ups, but CMake 3.25 overwrites that mode's
# include files whenever it reconfigures, and ctest then fails to load.)
# Under qemu and the sanitizers the listing is slow to start, hence a
# generous timeout.
set(KEL_TEST_DISCOVERY_TIMEOUT 120 CACHE STRING
  "Seconds a test executable may take to list its tests")

function(_kel_add_gtest name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "LABEL" "SOURCES;LIBS;LINK_OPTIONS")
  if(NOT arg_SOURCES)
    message(FATAL_ERROR "${name}: no SOURCES given")
  endif()
  add_executable(${name} ${arg_SOURCES})
  target_compile_options(${name} PRIVATE -Wall -Wextra)
  target_link_libraries(${name} PRIVATE ${arg_LIBS})
  target_link_options(${name} PRIVATE ${arg_LINK_OPTIONS})
  # Names are prefixed with the executable, so that equal suite names in a
  # unit and an integration test stay apart, and `ctest -R unit_` picks one
  # kind. Without pretty values a parameterised case keeps its own name: a
  # printed parameter may hold addresses, which change from run to run.
  gtest_discover_tests(${name}
    TEST_PREFIX "${name}."
    NO_PRETTY_VALUES
    DISCOVERY_MODE POST_BUILD
    DISCOVERY_TIMEOUT ${KEL_TEST_DISCOVERY_TIMEOUT}
    PROPERTIES LABELS "${arg_LABEL}")
endfunction()

function(kel_add_unit_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LIBS;LINK_OPTIONS")
  # The fixture and the library refer to each other (gate, wrapped
  # allocator), so the linker rescans the pair.
  _kel_add_gtest(${name} LABEL unit
    SOURCES ${arg_SOURCES}
    LIBS "$<LINK_GROUP:RESCAN,kel_static,kel_scripted>" GTest::gmock GTest::gtest_main ${arg_LIBS}
    LINK_OPTIONS ${arg_LINK_OPTIONS})
endfunction()

function(kel_add_integration_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "SOURCES;LIBS")
  _kel_add_gtest(${name} LABEL integration
    SOURCES ${arg_SOURCES}
    LIBS kel kelsim GTest::gmock GTest::gtest_main ${arg_LIBS})
endfunction()

function(kel_add_integration_tests_here prefix)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "" "INCLUDE_DIRECTORIES")
  file(GLOB sources CONFIGURE_DEPENDS "${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp")
  foreach(source IN LISTS sources)
    get_filename_component(stem "${source}" NAME_WE)
    kel_add_integration_test(${prefix}_${stem} SOURCES "${source}")
    target_include_directories(${prefix}_${stem} PRIVATE ${arg_INCLUDE_DIRECTORIES})
  endforeach()
endfunction()
