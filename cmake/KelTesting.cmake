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
#   kel_add_verdict_test(<name> PROGRAM <file> LIMIT <s> <s under an emulator>
#                        NEEDS <regex>... [ARGS <arg>...] [TIME <clock>] [SCHED <scheduler>]
#                        [FIRST <regex>] [NOT <regex>] [ALL_OUTPUT])
#     A program that can never finish must end with the kernel's verdict
#     (tests/support/verdict.cmake says what is checked).
#
# It also sets how long a test may run before ctest stops it as hung, for
# every preset (the shipping one builds no GoogleTest programs).

include_guard(GLOBAL)

# A test runs in virtual time and takes well under a second, so one that
# runs for seconds hangs: it is stopped and reported "Timeout" instead of
# holding its leg. qemu and the sanitizers run the same tests several times
# slower, so their legs scale every limit. The limit is ctest's default, for
# every test without a TIMEOUT of its own (add_test anywhere in the tree
# included), and the property of every GoogleTest case; a test that needs
# longer sets its own TIMEOUT.
set(KEL_TEST_TIMEOUT 10 CACHE STRING
  "Seconds a test may run on an unscaled leg before it counts as hung")
if(KEL_SANITIZE MATCHES "thread")
  set(kel_time_scale 6)
elseif(NOT KEL_SANITIZE STREQUAL "")
  set(kel_time_scale 3)
elseif(CMAKE_CROSSCOMPILING_EMULATOR)
  set(kel_time_scale 3)
else()
  set(kel_time_scale 1)
endif()
set(KEL_TEST_TIME_SCALE ${kel_time_scale} CACHE STRING
  "Factor on every test and discovery time limit (qemu and sanitizer legs are slower)")
math(EXPR KEL_TEST_TIMEOUT_SCALED "${KEL_TEST_TIMEOUT} * ${KEL_TEST_TIME_SCALE}")
# ctest takes its default test timeout from this file of the build tree.
file(WRITE "${CMAKE_BINARY_DIR}/DartConfiguration.tcl"
  "# Written by cmake/KelTesting.cmake: the default time limit of a test, in seconds.\n"
  "TimeOut: ${KEL_TEST_TIMEOUT_SCALED}\n")

if(KEL_GATE STREQUAL "RTOS")
  return()
endif()

include(GoogleTest)
# Line tables are what a failure's stack trace and a sanitizer's report
# need, and they cost a quarter less to compile than full debug information.
set(KEL_TEST_DEBUG_INFO -g1 CACHE STRING
  "Debug information of the test programs' own code and of GoogleTest (-g for a debugger's view of their variables)")

include(KelGoogleTest)

# Tests are listed right after each link. (Listing when ctest starts would
# spare the build the qemu start-ups, but CMake 3.25 overwrites that mode's
# include files whenever it reconfigures, and ctest then fails to load.)
# Under qemu and the sanitizers the listing is slow to start, so the
# limit is scaled as the tests' are.
set(KEL_TEST_DISCOVERY_TIMEOUT 20 CACHE STRING
  "Seconds a test executable may take to list its tests on an unscaled leg")
math(EXPR KEL_TEST_DISCOVERY_TIMEOUT_SCALED "${KEL_TEST_DISCOVERY_TIMEOUT} * ${KEL_TEST_TIME_SCALE}")

# The programs whose tests take longest. ctest starts the costliest tests
# first; a fresh build has no record of their times yet, so these say it.
set(KEL_SLOW_TEST_PROGRAMS unit_timer_model sweep_failure_points)

function(_kel_add_gtest name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "LABEL" "SOURCES;LIBS;LINK_OPTIONS")
  if(NOT arg_SOURCES)
    message(FATAL_ERROR "${name}: no SOURCES given")
  endif()
  add_executable(${name} ${arg_SOURCES})
  target_compile_options(${name} PRIVATE -Wall -Wextra)
  # The test programs' own code is most of the build. The library keeps the
  # leg's flags; the test code gets KEL_TEST_DEBUG_INFO, and less
  # optimisation under the sanitizers, whose instrumentation makes its
  # compiles the build's slowest: -Og under AddressSanitizer (half the
  # compile of -O1, for 8% more test time), -O1 under ThreadSanitizer (where
  # -Og would cost the timer model's tests more time than it saves).
  if(KEL_SANITIZE MATCHES "thread")
    target_compile_options(${name} PRIVATE -O1)
  elseif(KEL_SANITIZE)
    target_compile_options(${name} PRIVATE -Og)
  endif()
  target_compile_options(${name} PRIVATE ${KEL_TEST_DEBUG_INFO})
  target_link_libraries(${name} PRIVATE ${arg_LIBS})
  target_link_options(${name} PRIVATE ${arg_LINK_OPTIONS})
  # Names are prefixed with the executable, so that equal suite names in a
  # unit and an integration test stay apart, and `ctest -R unit_` picks one
  # kind. Without pretty values a parameterised case keeps its own name: a
  # printed parameter may hold addresses, which change from run to run.
  # The slow programs compute for seconds (under qemu and the sanitizers,
  # for tens of them on a loaded machine): they start first, and get three
  # times the limit, which still stops a hang in well under two minutes.
  set(cost 0)
  set(timeout ${KEL_TEST_TIMEOUT_SCALED})
  if(name IN_LIST KEL_SLOW_TEST_PROGRAMS)
    set(cost 100)
    math(EXPR timeout "3 * ${KEL_TEST_TIMEOUT_SCALED}")
  endif()
  gtest_discover_tests(${name}
    TEST_PREFIX "${name}."
    NO_PRETTY_VALUES
    DISCOVERY_MODE POST_BUILD
    DISCOVERY_TIMEOUT ${KEL_TEST_DISCOVERY_TIMEOUT_SCALED}
    PROPERTIES LABELS "${arg_LABEL}" TIMEOUT ${timeout} COST ${cost})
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

function(kel_add_verdict_test name)
  cmake_parse_arguments(PARSE_ARGV 1 arg "ALL_OUTPUT" "PROGRAM;TIME;SCHED;FIRST;NOT" "LIMIT;NEEDS;ARGS")
  list(LENGTH arg_LIMIT limits)
  if(NOT arg_PROGRAM OR NOT limits EQUAL 2 OR NOT arg_NEEDS)
    message(FATAL_ERROR "${name}: PROGRAM, LIMIT (two figures) and NEEDS are required")
  endif()
  list(GET arg_LIMIT 0 limit)
  list(GET arg_LIMIT 1 emulator_limit)
  # A sanitizer leg runs the same program several times slower.
  math(EXPR limit "${limit} * ${KEL_TEST_TIME_SCALE}")
  list(JOIN arg_NEEDS "~~" needs)
  list(JOIN arg_ARGS "~~" args)
  add_test(NAME ${name}
    COMMAND ${CMAKE_COMMAND} "-DPROGRAM=${arg_PROGRAM}" "-DARGS=${args}" "-DTIME=${arg_TIME}" "-DSCHED=${arg_SCHED}"
      "-DLIMIT=${limit}" "-DEMULATOR_LIMIT=${emulator_limit}" "-DFIRST=${arg_FIRST}"
      "-DNEEDS=${needs}" "-DNOT=${arg_NOT}" "-DALL_OUTPUT=${arg_ALL_OUTPUT}"
      "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}"
      -P "${PROJECT_SOURCE_DIR}/tests/support/verdict.cmake")
  # ctest's own limit only catches a script that hangs itself.
  math(EXPR timeout "${emulator_limit} + 30")
  set_tests_properties(${name} PROPERTIES LABELS integration TIMEOUT ${timeout})
endfunction()

# A program run as tests/freerun/runs.py runs it (several runs, the same
# output and timeline each, golden.py's reading of a timeline), as the test
# <prefix>_<name>, within ctest's limit of <timeout> seconds. Each run has a
# guard of its own, KEL_RUNS_GUARD seconds (20, scaled as every limit is); a
# later --timeout among the arguments takes its place.
math(EXPR KEL_RUNS_GUARD "20 * ${KEL_TEST_TIME_SCALE}")
function(kel_add_runs_test prefix name timeout)
  find_package(Python3 REQUIRED COMPONENTS Interpreter)
  set(guard ${KEL_RUNS_GUARD})
  add_test(NAME ${prefix}_${name}
    COMMAND "${Python3_EXECUTABLE}" "${PROJECT_SOURCE_DIR}/tests/freerun/runs.py" --name ${name}
      --out "${CMAKE_CURRENT_BINARY_DIR}/runs" --sched "${PROJECT_SOURCE_DIR}/tests/sched"
      --timeout ${guard} ${ARGN})
  set_tests_properties(${prefix}_${name} PROPERTIES LABELS integration TIMEOUT ${timeout})
endfunction()
