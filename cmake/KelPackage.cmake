# SPDX-License-Identifier: Apache-2.0
# The installed tree as one relocatable archive, kel-<version>-<tree>.tar.gz,
# named after the preset that builds it (KEL_TREE of KelInstall.cmake): host,
# arm (the hosted ARM tree) or arm-rtos (the shipping tree). `cpack --config <build>/CPackConfig.cmake`
# packs what `cmake --install` would install; scripts/sdk.sh makes all three.

set(CPACK_GENERATOR TGZ)
set(CPACK_PACKAGE_NAME kel)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "${PROJECT_DESCRIPTION}")
set(CPACK_PACKAGE_FILE_NAME "kel-${PROJECT_VERSION}-${KEL_TREE}")
set(CPACK_RESOURCE_FILE_LICENSE "${PROJECT_SOURCE_DIR}/LICENSE")
# One top folder, kel-<version>-<tree>/, so that an archive unpacked beside
# another keeps to itself.
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
set(CPACK_PACKAGE_DIRECTORY "${PROJECT_BINARY_DIR}/package")
# Packed again so that the same tree always gives the same bytes
# (KelReproducibleArchive.cmake), its time that of the last commit here.
set(CPACK_POST_BUILD_SCRIPTS "${PROJECT_SOURCE_DIR}/cmake/KelReproducibleArchive.cmake")
set(CPACK_KEL_SOURCE_DIR "${PROJECT_SOURCE_DIR}")
include(CPack)
