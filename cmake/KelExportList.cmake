# SPDX-License-Identifier: Apache-2.0
# Reads the names of the global: section of a linker version script.

include_guard(GLOBAL)

function(kel_read_export_list map_file out_var)
  if(NOT EXISTS "${map_file}")
    message(FATAL_ERROR "${map_file} is missing")
  endif()
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${map_file}")
  file(READ "${map_file}" text)
  string(REGEX REPLACE "/\\*([^*]|\\*+[^*/])*\\*+/" "" text "${text}")
  string(REGEX REPLACE "#[^\n]*" "" text "${text}")
  if(NOT text MATCHES "global:(.*)")
    message(FATAL_ERROR "${map_file} has no global: section")
  endif()
  set(text "${CMAKE_MATCH_1}")
  string(REGEX REPLACE "(local:|}).*" "" text "${text}")
  string(REGEX REPLACE "[ \t\r\n]" "" text "${text}")
  # What is left, "a;b;c;", is a list already; unquoted, it loses the
  # empty last item.
  set(names ${text})
  if(NOT names)
    message(FATAL_ERROR "${map_file} lists no names")
  endif()
  set(${out_var} ${names} PARENT_SCOPE)
endfunction()
