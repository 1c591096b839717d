# SPDX-License-Identifier: Apache-2.0
# Runs one program (or one test of a program) in virtual time under the
# single-CPU scheduler with its timeline and its gate calls recorded, and
# compares what is deterministic in them with the copy kept in
# tests/sched/golden/ (golden.py says what is compared). A change to the run
# that is meant is recorded again, visibly in the diff of the copies, with
#   KEL_GOLDEN_RECORD=1 ctest --test-dir <build> -R sched_golden
# The carrier (-DCARRIER=thread, else the default) must not change the run.
#   cmake -DNAME=... -DPROGRAM=... [-DFILTER=gtest-filter] [-DREPEAT=1] [-DCARRIER=...]
#         -DOUT=dir -DSOURCE=repo [-DEMULATOR=...] -P golden.cmake
cmake_minimum_required(VERSION 3.25)
find_program(PYTHON python3 REQUIRED)
if(CARRIER)
  # Its files apart from the default carrier's, which may run at the same time.
  set(OUT "${OUT}/carrier_${CARRIER}")
  file(MAKE_DIRECTORY "${OUT}")
endif()
set(json "${OUT}/golden_${NAME}.json")
set(calls "${OUT}/golden_${NAME}.calls")
set(output "${OUT}/golden_${NAME}.out")
file(REMOVE "${json}" "${calls}" "${output}")

set(args "")
if(FILTER)
  set(args "--gtest_filter=${FILTER}")
endif()
# The run must be this one: no seed or scheduler from the caller's environment.
set(environment --unset=KELSIM_SEED)
if(CARRIER)
  list(APPEND environment "KELSIM_CARRIER=${CARRIER}")
else()
  list(APPEND environment --unset=KELSIM_CARRIER)
endif()
set(files "")
if(REPEAT)
  # The repeat test's children write their own timelines and traces; one
  # run's text comes back through the test (which chooses its scheduler
  # itself: virtual time's own, the single CPU).
  list(APPEND environment --unset=KELSIM_SCHED "KEL_TEST_REPEAT_OUT=${output}")
  list(APPEND files --repeat "${output}")
else()
  list(APPEND environment "KELSIM_SCHED=single" --unset=KEL_TEST_REPEAT_OUT "KELSIM_TRACE=${json}" "KEL_TEST_CALL_TRACE=${calls}")
  list(APPEND files --timeline "${json}" --calls "${calls}")
endif()
execute_process(COMMAND ${CMAKE_COMMAND} -E env ${environment} ${EMULATOR} ${PROGRAM} ${args}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0 OR out MATCHES "SKIPPED|Running 0 tests")
  message(FATAL_ERROR "the run of ${NAME} failed (${status}):\n${out}\n${err}")
endif()
if(NOT FILTER)
  # A program's own output is part of its run (a test's is the test
  # framework's, with wall-clock times).
  file(WRITE "${output}" "${out}")
  list(APPEND files --stdout "${output}")
endif()

set(record "")
if("$ENV{KEL_GOLDEN_RECORD}")
  set(record --record)
endif()
execute_process(COMMAND ${PYTHON} "${SOURCE}/tests/sched/golden.py" "${NAME}"
    --golden "${SOURCE}/tests/sched/golden" --out "${OUT}" ${record} ${files}
  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "${out}${err}")
endif()
message(STATUS "${out}")
