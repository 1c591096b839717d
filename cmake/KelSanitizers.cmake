# SPDX-License-Identifier: Apache-2.0
# Instruments every target of the build with the sanitizers named in
# KEL_SANITIZE. A finding stops the process, so a test that trips one fails.

if(KEL_SANITIZE STREQUAL "")
  return()
endif()

if(CMAKE_CROSSCOMPILING)
  message(FATAL_ERROR "KEL_SANITIZE is meant for host builds; the ARM legs run under qemu without it")
endif()

add_compile_options(
  "-fsanitize=${KEL_SANITIZE}"
  -fno-omit-frame-pointer
  -fno-sanitize-recover=all)
add_link_options("-fsanitize=${KEL_SANITIZE}")
