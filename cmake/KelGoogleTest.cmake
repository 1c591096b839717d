# SPDX-License-Identifier: Apache-2.0
# GoogleTest is built from Debian's source package inside this build, so it
# gets this build's compiler and flags: ARM code for the ARM legs, and
# ThreadSanitizer's instrumentation on its leg, which must see what the
# framework's code does with the tests' threads.

if(TARGET GTest::gtest)
  return()
endif()

set(KEL_GOOGLETEST_SOURCE_DIR "/usr/src/googletest" CACHE PATH
  "GoogleTest source tree (Debian package googletest)")
if(NOT EXISTS "${KEL_GOOGLETEST_SOURCE_DIR}/CMakeLists.txt")
  message(FATAL_ERROR
    "GoogleTest sources not found in ${KEL_GOOGLETEST_SOURCE_DIR}; "
    "install them with: apt-get install googletest")
endif()

set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_build_tests OFF CACHE BOOL "" FORCE)
set(gtest_build_samples OFF CACHE BOOL "" FORCE)
set(gmock_build_tests OFF CACHE BOOL "" FORCE)

add_subdirectory("${KEL_GOOGLETEST_SOURCE_DIR}"
  "${PROJECT_BINARY_DIR}/_deps/googletest" EXCLUDE_FROM_ALL SYSTEM)

# The source release names only some of its targets GTest::*.
foreach(lib IN ITEMS gtest gtest_main gmock gmock_main)
  if(NOT TARGET GTest::${lib})
    add_library(GTest::${lib} ALIAS ${lib})
  endif()
endforeach()

# The framework's own speed hardly shows in a test's time, and its compile
# is the one every test program waits for: it is built at -O1 with the test
# programs' debug information. AddressSanitizer and UndefinedBehaviorSanitizer
# look for faults in our code; GoogleTest's, uninstrumented, neither hides nor
# makes one of ours, and instrumented it is the slowest compile of the build.
foreach(lib IN ITEMS gtest gtest_main gmock gmock_main)
  target_compile_options(${lib} PRIVATE -O1 ${KEL_TEST_DEBUG_INFO})
  if(KEL_SANITIZE AND NOT KEL_SANITIZE MATCHES "thread")
    target_compile_options(${lib} PRIVATE -fno-sanitize=all)
  endif()
endforeach()
