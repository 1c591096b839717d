# The installed tree is flat and fixed, whatever the platform's conventions:
#   include/{keldef,kel,kelservice,keldevice}.h  include/kel.hpp  include/sys/kel_syscall.h
#   lib/libkel.so  lib/pkgconfig/kel.pc  lib/cmake/kel/
# Every file in it is relocatable, so `cmake --install --prefix` may put it
# anywhere.

include(CMakePackageConfigHelpers)

set(KEL_INSTALL_INCLUDEDIR include)
set(KEL_INSTALL_LIBDIR lib)
set(KEL_INSTALL_CMAKEDIR "${KEL_INSTALL_LIBDIR}/cmake/kel")

install(TARGETS kel
  EXPORT kelTargets
  LIBRARY DESTINATION "${KEL_INSTALL_LIBDIR}"
  INCLUDES DESTINATION "${KEL_INSTALL_INCLUDEDIR}")

install(FILES
    "${PROJECT_SOURCE_DIR}/include/keldef.h"
    "${PROJECT_SOURCE_DIR}/include/kel.h"
    "${PROJECT_SOURCE_DIR}/include/kelservice.h"
    "${PROJECT_SOURCE_DIR}/include/kel.hpp"
    "${PROJECT_SOURCE_DIR}/components/drivers/keldevice.h"
  DESTINATION "${KEL_INSTALL_INCLUDEDIR}")
install(FILES "${PROJECT_SOURCE_DIR}/include/sys/kel_syscall.h"
  DESTINATION "${KEL_INSTALL_INCLUDEDIR}/sys")

install(EXPORT kelTargets
  NAMESPACE kel::
  DESTINATION "${KEL_INSTALL_CMAKEDIR}")

configure_package_config_file(
  "${PROJECT_SOURCE_DIR}/cmake/kelConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/kelConfig.cmake"
  INSTALL_DESTINATION "${KEL_INSTALL_CMAKEDIR}")
write_basic_package_version_file(
  "${PROJECT_BINARY_DIR}/kelConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}"
  COMPATIBILITY SameMajorVersion)
install(FILES
    "${PROJECT_BINARY_DIR}/kelConfig.cmake"
    "${PROJECT_BINARY_DIR}/kelConfigVersion.cmake"
  DESTINATION "${KEL_INSTALL_CMAKEDIR}")

configure_file("${PROJECT_SOURCE_DIR}/cmake/kel.pc.in"
  "${PROJECT_BINARY_DIR}/kel.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/kel.pc"
  DESTINATION "${KEL_INSTALL_LIBDIR}/pkgconfig")
