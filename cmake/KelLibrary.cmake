# SPDX-License-Identifier: Apache-2.0
# libkel: one set of objects, linked twice.
#   kel         the shared library applications link against (libkel.so)
#   kel_static  the same objects as an archive, for unit tests that replace
#               the gate and the allocator at link time

include("${CMAKE_CURRENT_LIST_DIR}/KelDebugSources.cmake")

set(KEL_PUBLIC_INCLUDE_DIRS
  "${PROJECT_SOURCE_DIR}/include"
  "${PROJECT_SOURCE_DIR}/components/drivers")
set(KEL_MAP_FILE "${PROJECT_SOURCE_DIR}/src/libkel.map")
if(NOT EXISTS "${KEL_MAP_FILE}")
  message(FATAL_ERROR "src/libkel.map is missing: it lists every name libkel.so exports")
endif()

file(GLOB KEL_SOURCES CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/src/*.cpp")
if(NOT KEL_SOURCES)
  message(FATAL_ERROR "src/ holds no library sources (src/*.cpp)")
endif()

if(KEL_GATE STREQUAL "RTOS")
  set(KEL_GATE_DEFINITION KEL_GATE_RTOS)
else()
  set(KEL_GATE_DEFINITION KEL_GATE_HOSTED)
endif()

add_library(kel_objects OBJECT ${KEL_SOURCES})
set_target_properties(kel_objects PROPERTIES
  POSITION_INDEPENDENT_CODE ON
  CXX_STANDARD 17
  CXX_STANDARD_REQUIRED ON
  CXX_EXTENSIONS OFF)
target_include_directories(kel_objects PRIVATE
  ${KEL_PUBLIC_INCLUDE_DIRS}
  "${PROJECT_SOURCE_DIR}/src")
target_compile_definitions(kel_objects PRIVATE ${KEL_GATE_DEFINITION})
target_compile_options(kel_objects PRIVATE
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fvisibility-inlines-hidden>
  -fvisibility=hidden
  # Without unwind tables an ARM object refers to no personality routine,
  # so the library needs no unwinder at load time.
  -fno-unwind-tables -fno-asynchronous-unwind-tables
  -Wall -Wextra -Wmissing-declarations)
# On ARM the library is Thumb-2 code, about two thirds the size of ARM code;
# the EABI's interworking makes the state invisible to its callers. The one
# function the kernel enters directly, the thread trampoline, is marked ARM
# in its source, and so is the timer index's search, for ARM's conditional
# instructions. Functions start on any 2-byte boundary, as Thumb code may,
# rather than padded to 4 at -O2: the same instructions, about 90 bytes less.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  target_compile_options(kel_objects PRIVATE -mthumb -falign-functions=2)
endif()
# The timer module is most of the library's code. On the target it is
# compiled for size: its instruction counts (bench/target) stay within about
# 5% of -O2's, some lower, some higher, and its code is close to a third
# smaller. So is the list of thread start contexts, which runs once per
# thread creation, start and delete, none of them a fast path. The thin
# wrappers stay at -O2, which makes their calls tail calls, and so does
# socketpair (at -Os its creation runs 250 instructions, not 229).
# kel_size_for_target(<target>) does the same for another object library of
# these sources.
function(kel_size_for_target target)
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
    set_property(SOURCE "${PROJECT_SOURCE_DIR}/src/kel_timer.cpp" "${PROJECT_SOURCE_DIR}/src/kel_thread_context.cpp"
      TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_OPTIONS -Os)
  endif()
endfunction()
kel_size_for_target(kel_objects)
kel_map_source_paths(kel_objects)

# libkel.so is linked by the C driver so that it needs nothing of the C++
# runtime. Seeing C++ objects, CMake would still append the C++ runtime
# libraries to that link; the list is emptied. Targets that link by the C++
# driver, as every other C++ target here does, get the runtime from the
# driver itself.
set(CMAKE_CXX_IMPLICIT_LINK_LIBRARIES "")

add_library(kel SHARED $<TARGET_OBJECTS:kel_objects>)
target_include_directories(kel INTERFACE
  "$<BUILD_INTERFACE:${KEL_PUBLIC_INCLUDE_DIRS}>"
  "$<INSTALL_INTERFACE:include>")
set_target_properties(kel PROPERTIES
  OUTPUT_NAME kel
  LINKER_LANGUAGE C)
target_link_options(kel PRIVATE -static-libgcc)
# On ARM the C run-time's start-up files are left out: their code (the
# transactional-memory clone tables, frame registration, the destructor
# pass of an unloaded object) serves what the library never has, statics
# with dynamic initialisation and unwind tables. Should a static with a
# destructor come in, its registration names __dso_handle, which only those
# files define, and the link fails rather than the library growing quietly.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^arm")
  target_link_options(kel PRIVATE -nostartfiles)
endif()
# The library's calls of its own exported functions (the timer module's tick
# reads and lock calls) go straight to them, not through its PLT: three
# instructions fewer a call on the target, and nothing outside the library
# can take them over.
target_link_options(kel PRIVATE "-Wl,--version-script=${KEL_MAP_FILE}" -Wl,-Bsymbolic-functions)
set_property(TARGET kel APPEND PROPERTY LINK_DEPENDS "${KEL_MAP_FILE}")

add_library(kel_static STATIC $<TARGET_OBJECTS:kel_objects>)
# Unit tests reach into the library's internals (the gate), so the archive
# also carries the private include directory and the gate selection.
target_include_directories(kel_static INTERFACE
  ${KEL_PUBLIC_INCLUDE_DIRS}
  "${PROJECT_SOURCE_DIR}/src")
target_compile_definitions(kel_static INTERFACE ${KEL_GATE_DEFINITION})
set_target_properties(kel_static PROPERTIES OUTPUT_NAME kel_static)
