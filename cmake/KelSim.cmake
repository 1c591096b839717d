# kelsim: the kernel simulated on POSIX threads, so that libkel, its tests
# and the examples run on a Linux host (natively, or as ARM code under qemu).
# It enters libkel's world only through the gate entry header.

file(GLOB KEL_SIM_SOURCES CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/sim/*.cpp")
if(NOT KEL_SIM_SOURCES)
  message(FATAL_ERROR "sim/ holds no sources (sim/*.cpp): the hosted builds need the hosted kernel")
endif()

find_package(Threads REQUIRED)

add_library(kelsim SHARED ${KEL_SIM_SOURCES})
target_include_directories(kelsim
  PUBLIC
    "${PROJECT_SOURCE_DIR}/sim"
    ${KEL_PUBLIC_INCLUDE_DIRS}
  PRIVATE
    "${PROJECT_SOURCE_DIR}/src")
target_compile_definitions(kelsim PRIVATE KEL_GATE_HOSTED)
target_compile_options(kelsim PRIVATE -Wall -Wextra)
target_link_libraries(kelsim PUBLIC Threads::Threads ${CMAKE_DL_LIBS})
