# Proves the installed package: installs the vorn build tree VORN_BUILD_DIR into WORK_DIR/prefix,
# configures and builds the consumer project against it with find_package, runs it, then builds
# the same program a second time from the pkg-config files alone and runs that too. Both must
# print exactly vorn_consumer.expected.
#
#   cmake -DVORN_BUILD_DIR=<dir> -DCONSUMER_SOURCE_DIR=<dir> -DWORK_DIR=<dir> -DGENERATOR=<name>
#         -DCXX_COMPILER=<path> -DLIBDIR=<lib dir relative to the prefix> [-DBUILD_TYPE=<type>]
#         [-DCXX_FLAGS=<flags>] [-DLINK_FLAGS=<flags>]
#         [-DCONSUMER=<program name, vorn_consumer>] [-DPC_MODULE=<module, vorn_sensor_msgs>]
#         -P consumer_against_install.cmake
#
# The consumer project builds the program CONSUMER from main.cpp and prints CONSUMER.expected;
# PC_MODULE is the pkg-config module whose flags build it.

include("${CMAKE_CURRENT_LIST_DIR}/run_step.cmake")

if(NOT CONSUMER)
  set(CONSUMER vorn_consumer)
endif()
if(NOT PC_MODULE)
  set(PC_MODULE vorn_sensor_msgs)
endif()
set(prefix "${WORK_DIR}/prefix")
set(consumer_build "${WORK_DIR}/build")
file(REMOVE_RECURSE "${WORK_DIR}")
# The outer make's job-server settings mean nothing to the builds started here, and the programs
# built find the installed libraries through their own run paths alone.
unset(ENV{MAKEFLAGS})
unset(ENV{LD_LIBRARY_PATH})

run("install" "${CMAKE_COMMAND}" --install "${VORN_BUILD_DIR}" --prefix "${prefix}")

run("configure consumer" "${CMAKE_COMMAND}" -S "${CONSUMER_SOURCE_DIR}" -B "${consumer_build}"
    -G "${GENERATOR}" "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}" "-DCMAKE_BUILD_TYPE=${BUILD_TYPE}"
    "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${LINK_FLAGS}"
    "-DCMAKE_PREFIX_PATH=${prefix}")
# Only the prefix just installed may have answered find_package, not some other vorn.
file(STRINGS "${consumer_build}/CMakeCache.txt" vorn_dir REGEX "^vorn_DIR:")
if(NOT vorn_dir MATCHES "^vorn_DIR:PATH=${prefix}/")
  message(FATAL_ERROR "find_package found vorn elsewhere: ${vorn_dir}")
endif()
run("build consumer" "${CMAKE_COMMAND}" --build "${consumer_build}")

set(EXPECTED "${CONSUMER_SOURCE_DIR}/${CONSUMER}.expected")
set(PROGRAM "${consumer_build}/${CONSUMER}")
include("${CMAKE_CURRENT_LIST_DIR}/compare_output.cmake")

# The same program from the pkg-config files: the flags of PC_MODULE bring those of the libraries
# it requires.
find_program(PKG_CONFIG pkg-config REQUIRED)
set(ENV{PKG_CONFIG_PATH} "${prefix}/${LIBDIR}/pkgconfig")
execute_process(COMMAND "${PKG_CONFIG}" --cflags --libs ${PC_MODULE} RESULT_VARIABLE status
                OUTPUT_VARIABLE pc_flags ERROR_VARIABLE pc_error OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "pkg-config cannot use ${PC_MODULE}.pc:\n${pc_error}")
endif()
separate_arguments(pc_flags UNIX_COMMAND "${pc_flags}")
separate_arguments(cxx_flags UNIX_COMMAND "${CXX_FLAGS} ${LINK_FLAGS}")
set(PROGRAM "${WORK_DIR}/${CONSUMER}_pkg_config")
run("build with pkg-config" "${CXX_COMPILER}" -std=c++17 ${cxx_flags}
    "${CONSUMER_SOURCE_DIR}/main.cpp" -o "${PROGRAM}" ${pc_flags} "-Wl,-rpath,${prefix}/${LIBDIR}")
include("${CMAKE_CURRENT_LIST_DIR}/compare_output.cmake")
