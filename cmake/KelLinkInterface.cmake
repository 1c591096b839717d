# SPDX-License-Identifier: Apache-2.0
# kel_link_interface: the link-only face of the shipping libkel.so, which
# applications link against (kel-link/libkel.so, installed as
# lib/kel-link/libkel.so).
#
# libkel.so leaves the thread start, __pthread_init_run, to the target's C
# library. A generic ARM Linux toolchain's C library has no such routine, and
# its linker refuses an executable whose shared libraries leave a name
# unresolved. Any stand-in that resolves the name from another shared object
# becomes that executable's dependency, so the stand-in is libkel's
# interface instead: the same soname and exactly the exported names of the
# version script, as functions that trap, needing nothing at all. An
# application records only "libkel.so"; on the target, and under kel-run, the
# real library is what is loaded. The interface is never meant to be loaded:
# if it is, the first call stops the program at once.

include("${CMAKE_CURRENT_LIST_DIR}/KelDebugSources.cmake")
include(KelExportList)
kel_read_export_list("${KEL_MAP_FILE}" kel_link_names)

set(kel_link_source "/* Generated from src/libkel.map: the link-only interface of libkel.so. */\n")
foreach(name IN LISTS kel_link_names)
  string(APPEND kel_link_source "void ${name}(void) { __builtin_trap(); }\n")
endforeach()
set(kel_link_file "${PROJECT_BINARY_DIR}/kel-link/kel_link_interface.c")
file(CONFIGURE OUTPUT "${kel_link_file}" CONTENT "${kel_link_source}" @ONLY)

add_library(kel_link_interface SHARED "${kel_link_file}")
set_target_properties(kel_link_interface PROPERTIES
  OUTPUT_NAME kel
  LIBRARY_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/kel-link"
  LINKER_LANGUAGE C)
# The prototypes are not the real ones, and need not be: only the names
# reach the linker.
target_compile_options(kel_link_interface PRIVATE
  -fno-builtin -fno-stack-protector -fno-unwind-tables -fno-asynchronous-unwind-tables)
kel_map_source_paths(kel_link_interface)
target_link_options(kel_link_interface PRIVATE
  -nostdlib "-Wl,--version-script=${KEL_MAP_FILE}")
set_property(TARGET kel_link_interface APPEND PROPERTY LINK_DEPENDS "${KEL_MAP_FILE}")
