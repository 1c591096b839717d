# SPDX-License-Identifier: Apache-2.0
# What the shipped libraries say about their sources. Their debug information
# (and any __FILE__) names a source of the checkout by its path inside it,
# src/kel_thread.cpp, and a file made in the build by its path inside the
# build folder, sim/sim_call_names.inc; the compiler's working folder is ".".
# Every tree carries those files under share/kel/src/ by the same paths
# (KelInstall.cmake), so a debugger told `directory <tree>/share/kel/src`
# shows libkel's lines wherever the tree was unpacked, and no path of the
# machine that built the tree is left in it: two builds from checkouts in
# different folders give the same bytes.

include_guard(GLOBAL)

# kel_map_source_paths(<target>...)
function(kel_map_source_paths)
  # The compiler takes the last matching map first: the build folder may lie
  # inside the checkout. The maps without the slash name the folders
  # themselves, the compiler's working folder among them.
  foreach(target IN LISTS ARGN)
    target_compile_options(${target} PRIVATE
      "-ffile-prefix-map=${PROJECT_SOURCE_DIR}=."
      "-ffile-prefix-map=${PROJECT_SOURCE_DIR}/="
      "-ffile-prefix-map=${PROJECT_BINARY_DIR}=."
      "-ffile-prefix-map=${PROJECT_BINARY_DIR}/=")
  endforeach()
endfunction()
