# SPDX-License-Identifier: Apache-2.0
# Run by CPack after it has made the archive (CPACK_POST_BUILD_SCRIPTS,
# KelPackage.cmake): packs the same staged tree again so that its bytes
# depend on the tree's contents alone. CPack's own archive takes its entries
# in the order the file system lists them (which differs between file
# systems), with the modes the umask left, and, unless SOURCE_DATE_EPOCH is
# set, with their file times and the time of packing in its gzip header.
#
# Every entry gets the same time, SOURCE_DATE_EPOCH from the environment or
# else the time of the checkout's last commit; owner root; modes readable by
# all and writable by the owner alone, whatever the umask; names in byte
# order. gzip writes no name and no time. This needs GNU tar and gzip.

set(epoch "$ENV{SOURCE_DATE_EPOCH}")
if(epoch STREQUAL "")
  execute_process(COMMAND git -C "${CPACK_KEL_SOURCE_DIR}" log -1 --format=%ct
    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE git_failed)
  if(git_failed OR NOT epoch MATCHES "^[0-9]+$")
    string(TIMESTAMP epoch "%s" UTC)
    message(STATUS "kel: no SOURCE_DATE_EPOCH and no commit in ${CPACK_KEL_SOURCE_DIR}: the archive's entries take the time of packing")
  endif()
endif()
if(NOT epoch MATCHES "^[0-9]+$")
  message(FATAL_ERROR "SOURCE_DATE_EPOCH='${epoch}' is not a count of seconds")
endif()

get_filename_component(tree "${CPACK_TEMPORARY_DIRECTORY}" NAME)
foreach(archive IN LISTS CPACK_PACKAGE_FILES)
  if(NOT archive MATCHES "\\.tar\\.gz$")
    continue()
  endif()
  execute_process(
    COMMAND tar --sort=name --format=gnu --owner=root:0 --group=root:0 "--mtime=@${epoch}"
            "--mode=a+rX,u+w,go-w" -C "${CPACK_TOPLEVEL_DIRECTORY}" -cf - "${tree}"
    COMMAND gzip -n -9
    OUTPUT_FILE "${archive}.repacked"
    RESULTS_VARIABLE results
    ERROR_VARIABLE errors)
  if(NOT results MATCHES "^0;0$")
    file(REMOVE "${archive}.repacked")
    message(FATAL_ERROR "kel: packing ${tree} again with GNU tar and gzip failed (${results}): ${errors}")
  endif()
  file(RENAME "${archive}.repacked" "${archive}")
endforeach()
