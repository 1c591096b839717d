# SPDX-License-Identifier: Apache-2.0
# Each folder of examples/ is one application on libkel and the hosted
# kernel; a folder with a CMakeLists.txt of its own builds itself. The
# programs land in <build>/examples/. Each one also runs as a test, so that
# the demo of the README keeps working on every hosted leg. A folder whose
# CMakeLists.txt starts a project is an application of its own, built only
# from an installed tree (tests/sdk builds it that way), never from here.

file(GLOB KEL_EXAMPLE_ENTRIES CONFIGURE_DEPENDS
  "${PROJECT_SOURCE_DIR}/examples/*/*.c"
  "${PROJECT_SOURCE_DIR}/examples/*/*.cpp"
  "${PROJECT_SOURCE_DIR}/examples/*/CMakeLists.txt")
if(NOT KEL_EXAMPLE_ENTRIES)
  message(FATAL_ERROR "examples/ holds no application (examples/<name>/*.c, *.cpp or CMakeLists.txt)")
endif()

set(KEL_EXAMPLE_DIRS "")
foreach(entry IN LISTS KEL_EXAMPLE_ENTRIES)
  get_filename_component(dir "${entry}" DIRECTORY)
  list(APPEND KEL_EXAMPLE_DIRS "${dir}")
endforeach()
list(REMOVE_DUPLICATES KEL_EXAMPLE_DIRS)

foreach(dir IN LISTS KEL_EXAMPLE_DIRS)
  get_filename_component(name "${dir}" NAME)
  if(EXISTS "${dir}/CMakeLists.txt")
    file(STRINGS "${dir}/CMakeLists.txt" starts_project REGEX "^[ \t]*project[ \t]*\\(")
    if(starts_project)
      continue()
    endif()
    add_subdirectory("${dir}" "${PROJECT_BINARY_DIR}/examples/${name}.build")
    continue()
  endif()
  file(GLOB sources CONFIGURE_DEPENDS "${dir}/*.c" "${dir}/*.cpp")
  add_executable(example_${name} ${sources})
  set_target_properties(example_${name} PROPERTIES
    OUTPUT_NAME ${name}
    RUNTIME_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/examples")
  target_compile_options(example_${name} PRIVATE -Wall -Wextra)
  target_link_libraries(example_${name} PRIVATE kel kelsim)
  if(KEL_BUILD_TESTS)
    add_test(NAME example_${name} COMMAND example_${name})
    set_tests_properties(example_${name} PROPERTIES LABELS example TIMEOUT 120)
  endif()
endforeach()
