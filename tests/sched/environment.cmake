# SPDX-License-Identifier: Apache-2.0
# Runs PROGRAM (under EMULATOR, if any) with settings in its environment:
# every bad one must stop it at start-up with exit status 2 and one line on
# stderr that names the variable; good ones must be taken.
#   cmake -DPROGRAM=... -DEXPLORE_PROGRAM=... [-DEMULATOR=...] -P environment.cmake
cmake_minimum_required(VERSION 3.25)
set(run ${EMULATOR} ${PROGRAM})

# variable | value
set(bad_settings
  "KELSIM_SCHED|fast"
  "KELSIM_SCHED|Single"
  "KELSIM_SCHED|"
  "KELSIM_SEED|abc"
  "KELSIM_SEED|12abc"
  "KELSIM_SEED|-1"
  "KELSIM_SEED| 7"
  "KELSIM_SEED|18446744073709551616"
  "KELSIM_SEED|"
  "KELSIM_TRACE|no-such-directory/timeline.json"
  "KELSIM_TRACE|")
foreach(setting IN LISTS bad_settings)
  string(REPLACE "|" ";" parts "${setting}")
  list(GET parts 0 variable)
  list(LENGTH parts n)
  set(value "")
  if(n GREATER 1)
    list(GET parts 1 value)
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env "${variable}=${value}" ${run} --gtest_list_tests
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(REGEX MATCHALL "\n" newlines "${err}")
  list(LENGTH newlines lines)
  if(NOT status EQUAL 2 OR NOT lines EQUAL 1 OR NOT err MATCHES "^kelsim: ${variable}=" OR NOT out STREQUAL "")
    message(FATAL_ERROR "${variable}='${value}': exit status ${status}, stderr:\n${err}\nstdout:\n${out}")
  endif()
endforeach()

# variable | value | test that checks it was taken
set(good_settings
  "KELSIM_SCHED|parallel|SchedulerMode.IsWhatTheEnvironmentSaysEvenInVirtualTime"
  "KELSIM_SCHED|single|SchedulerMode.IsWhatTheEnvironmentSaysEvenInVirtualTime"
  "KELSIM_SEED|0x2a|SchedulerMode.IsWhatTheEnvironmentSaysEvenInVirtualTime"
  "KELSIM_SEED|18446744073709551615|SchedulerMode.IsWhatTheEnvironmentSaysEvenInVirtualTime"
  "KELSIM_SEED|7|Seeds.ExplorerReplaysTheSeedFromTheEnvironmentInThisProcess")
foreach(setting IN LISTS good_settings)
  string(REPLACE "|" ";" parts "${setting}")
  list(GET parts 0 variable)
  list(GET parts 1 value)
  list(GET parts 2 test)
  set(program ${PROGRAM})
  if(test MATCHES "^Seeds[.]")
    set(program ${EXPLORE_PROGRAM})
  endif()
  execute_process(COMMAND ${CMAKE_COMMAND} -E env "${variable}=${value}" ${EMULATOR} ${program} --gtest_filter=${test}
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0 OR NOT out MATCHES "1 test")
    message(FATAL_ERROR "${variable}='${value}': exit status ${status}\n${out}\n${err}")
  endif()
endforeach()
