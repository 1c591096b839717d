# SPDX-License-Identifier: Apache-2.0
# Runs PROGRAM (under EMULATOR, if any) with settings in its environment:
# every bad one must stop it at start-up with exit status 2 and one line on
# stderr that names the variable; good ones must be taken.
#   cmake -DPROGRAM=... -DEXPLORE_PROGRAM=... -DOUT=dir [-DEMULATOR=...] -P environment.cmake
cmake_minimum_required(VERSION 3.25)
set(run ${EMULATOR} ${PROGRAM})

# variable | value
set(bad_settings
  "KELSIM_SCHED|fast"
  "KELSIM_CARRIER|fibre"
  "KELSIM_CARRIER|"
  "KELSIM_SCHED|Single"
  "KELSIM_SCHED|"
  "KELSIM_SEED|abc"
  "KELSIM_SEED|12abc"
  "KELSIM_SEED|-1"
  "KELSIM_SEED| 7"
  "KELSIM_SEED|18446744073709551616"
  "KELSIM_SEED|0x10000000000000000"
  "KELSIM_SEED|0x"
  "KELSIM_SEED|0x-1"
  "KELSIM_SEED|0xg"
  "KELSIM_SEED|08x"
  "KELSIM_SEED|7 "
  "KELSIM_SEED|"
  "KELSIM_TIME|fast"
  "KELSIM_TIME|"
  "KELSIM_UNTIL|0"
  "KELSIM_UNTIL|-1"
  "KELSIM_UNTIL|4294967296"
  "KELSIM_UNTIL|10s"
  "KELSIM_UNTIL|"
  "KELSIM_TRACE_LIMIT|0"
  "KELSIM_TRACE_LIMIT|1M"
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

# A refused value is quoted and escaped, so that the message stays one line
# and nothing of the value reaches the terminal as a command, and a long one
# is shortened. (Each case is variable, value, the message's middle; no
# brackets, inside which a CMake list is not split.)
string(ASCII 27 escape)
string(ASCII 195 169 e_acute)   # é, printed as it is
string(ASCII 194 155 c1_csi)    # U+009B, a terminal's command introducer
string(ASCII 255 not_utf8)
string(REPEAT "1" 120000 long)
string(REPEAT "1" 160 long_shown)
set(cases
  KELSIM_SCHED "two\nlines" "\"two\\nlines\": unknown scheduler"
  KELSIM_TIME "${escape}cleared" "\"\\x1bcleared\": unknown clock"
  KELSIM_SCHED "say \"x\" \\ tab\t" "\"say \\\"x\\\" \\\\ tab\\t\": unknown scheduler"
  KELSIM_SCHED "caf${e_acute} ${c1_csi} ${not_utf8}" "\"caf${e_acute} \\xc2\\x9b \\xff\": unknown scheduler"
  KELSIM_SEED "${long}x" "\"${long_shown}\"... (120001 bytes): not a number")
list(LENGTH cases n)
math(EXPR last "${n} - 1")
foreach(i RANGE 0 ${last} 3)
  math(EXPR j "${i} + 1")
  math(EXPR k "${i} + 2")
  list(GET cases ${i} variable)
  list(GET cases ${j} value)
  list(GET cases ${k} middle)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env "${variable}=${value}" ${run} --gtest_list_tests
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  string(FIND "${err}" "kelsim: ${variable}=${middle}" at)
  string(REGEX MATCHALL "\n" newlines "${err}")
  list(LENGTH newlines lines)
  string(LENGTH "${err}" length)
  string(FIND "${err}" "${escape}" raw_escape)
  if(NOT status EQUAL 2 OR NOT at EQUAL 0 OR NOT lines EQUAL 1 OR length GREATER 300 OR NOT raw_escape EQUAL -1)
    message(FATAL_ERROR "${variable} refused as:\n${err}\n(wanted: kelsim: ${variable}=${middle}...)")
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

# A seed is decimal or 0x hexadecimal, whatever its leading zeros: 010 is ten.
# value | the seed a replay names
set(seeds "010|10" "08|8" "0|0" "0x2a|42" "0X2A|42" "0x0010|16" "18446744073709551615|18446744073709551615")
foreach(setting IN LISTS seeds)
  string(REPLACE "|" ";" parts "${setting}")
  list(GET parts 0 value)
  list(GET parts 1 want)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env "KELSIM_SEED=${value}" ${EMULATOR} ${EXPLORE_PROGRAM}
      --gtest_filter=Seeds.ReplayNamesTheSeedTheEnvironmentGave
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0 OR NOT out MATCHES "seed from the environment: ${want}\n")
    message(FATAL_ERROR "KELSIM_SEED='${value}' is not read as ${want}: exit status ${status}\n${out}\n${err}")
  endif()
endforeach()

# KELSIM_TRACE: %p is the process id, %% one %; two runs keep two files.
file(GLOB old "${OUT}/environment_trace_*")
if(old)
  file(REMOVE ${old})
endif()
foreach(attempt IN ITEMS 1 2)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env "KELSIM_TRACE=${OUT}/environment_trace_%p_100%%_%x.json"
      ${run} --gtest_filter=SchedulerMode.IsWhatTheEnvironmentSaysEvenInVirtualTime
    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "KELSIM_TRACE with %p: exit status ${status}\n${out}\n${err}")
  endif()
endforeach()
file(GLOB written RELATIVE "${OUT}" "${OUT}/environment_trace_*")
list(LENGTH written count)
set(named_well TRUE)
foreach(name IN LISTS written)
  if(NOT name MATCHES "^environment_trace_[0-9]+_100%_%x[.]json$")
    set(named_well FALSE)
  endif()
endforeach()
if(NOT count EQUAL 2 OR NOT named_well)
  message(FATAL_ERROR "KELSIM_TRACE=.../environment_trace_%p_100%%_%x.json wrote: ${written}")
endif()
