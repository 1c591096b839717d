# SPDX-License-Identifier: Apache-2.0
# kelsim: the kernel simulated on POSIX threads, so that libkel, its tests
# and the examples run on a Linux host (natively, or as ARM code under qemu).
# It enters libkel's world only through the gate entry header.

include("${CMAKE_CURRENT_LIST_DIR}/KelDebugSources.cmake")

# Each room of sim/ is a folder of sources; the public headers are in sim/include.
file(GLOB KEL_SIM_SOURCES CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/sim/*/*.cpp")
if(NOT KEL_SIM_SOURCES)
  message(FATAL_ERROR "sim/ holds no sources (sim/*/*.cpp): the hosted builds need the hosted kernel")
endif()

find_package(Threads REQUIRED)

# The timeline names kernel calls: a table made from the numbering header.
set(kel_call_numbers "${PROJECT_SOURCE_DIR}/include/sys/kel_syscall.h")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${kel_call_numbers}")
file(STRINGS "${kel_call_numbers}" kel_call_lines REGEX "^ *_NRSYS_[A-Za-z0-9_]+ *= *[0-9]+")
set(kel_call_table "")
foreach(line IN LISTS kel_call_lines)
  string(REGEX REPLACE "^ *_NRSYS_([A-Za-z0-9_]+) *= *([0-9]+).*" "    {\\2, \"\\1\"},\n" entry "${line}")
  string(APPEND kel_call_table "${entry}")
endforeach()
file(CONFIGURE OUTPUT "${PROJECT_BINARY_DIR}/sim/sim_call_names.inc" CONTENT
"// Made by cmake/KelSim.cmake from include/sys/kel_syscall.h.
struct call_name_entry {
    long nr;
    const char *name;
};
const call_name_entry call_names[] = {
${kel_call_table}};
")

add_library(kelsim SHARED ${KEL_SIM_SOURCES})
target_include_directories(kelsim
  PUBLIC
    "$<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/sim/include;${KEL_PUBLIC_INCLUDE_DIRS}>"
    "$<INSTALL_INTERFACE:include>"
  PRIVATE
    "${PROJECT_SOURCE_DIR}/sim"
    "${PROJECT_SOURCE_DIR}/src"
    "${PROJECT_SOURCE_DIR}/qemu"
    "${PROJECT_BINARY_DIR}/sim")
target_compile_definitions(kelsim PRIVATE KEL_GATE_HOSTED)
# Thread-local state is read on every kernel call: the initial-exec model
# reads it straight from the thread pointer. libkelsim is always loaded with
# the program (linked, or preloaded by kel-run), never opened later.
target_compile_options(kelsim PRIVATE -Wall -Wextra -Wmissing-declarations -ftls-model=initial-exec)
set(kel_sim_map "${PROJECT_SOURCE_DIR}/sim/libkelsim.map")
kel_map_source_paths(kelsim)
target_link_options(kelsim PRIVATE "-Wl,--version-script=${kel_sim_map}")
set_property(TARGET kelsim APPEND PROPERTY LINK_DEPENDS "${kel_sim_map}")
target_link_libraries(kelsim PUBLIC Threads::Threads ${CMAKE_DL_LIBS})
