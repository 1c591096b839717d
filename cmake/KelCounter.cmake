# SPDX-License-Identifier: Apache-2.0
# kel-run's instruction counter (qemu/icount_plugin.c): a qemu plugin, so a
# library for the host that runs qemu-arm, built with the host's compiler
# beside the ARM tree and installed with it, as lib/kel-run/icount.so.
find_program(KEL_HOST_CC NAMES cc gcc REQUIRED)
set(KEL_COUNTER_PLUGIN "${PROJECT_BINARY_DIR}/qemu/icount.so")
add_custom_command(OUTPUT "${KEL_COUNTER_PLUGIN}"
  COMMAND ${CMAKE_COMMAND} -E make_directory "${PROJECT_BINARY_DIR}/qemu"
  # The same bytes wherever the checkout is (scripts/sdk.sh).
  COMMAND "${KEL_HOST_CC}" -shared -fPIC -O2 -Wall -Wextra -Werror "-ffile-prefix-map=${PROJECT_SOURCE_DIR}=."
          -I "${PROJECT_SOURCE_DIR}/qemu" -o "${KEL_COUNTER_PLUGIN}" "${PROJECT_SOURCE_DIR}/qemu/icount_plugin.c"
  DEPENDS "${PROJECT_SOURCE_DIR}/qemu/icount_plugin.c" "${PROJECT_SOURCE_DIR}/qemu/icount.h"
          "${PROJECT_SOURCE_DIR}/qemu/qemu_plugin_abi.h"
  COMMENT "Building kel-run's instruction counter (a qemu plugin, for the host)")
add_custom_target(kel_counter_plugin ALL DEPENDS "${KEL_COUNTER_PLUGIN}")
install(PROGRAMS "${KEL_COUNTER_PLUGIN}" DESTINATION "${KEL_INSTALL_LIBDIR}/kel-run")
