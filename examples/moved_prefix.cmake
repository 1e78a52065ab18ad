# Proves that an installed tree works from wherever it ends up: installs the vorn build tree
# VORN_BUILD_DIR into WORK_DIR/prefix, moves that directory to WORK_DIR/moved, and there, with no
# LD_LIBRARY_PATH, checks that every installed shared library, extension module and program
# finds every library it needs, and that the installed `vorn` program starts.
#
#   cmake -DVORN_BUILD_DIR=<dir> -DWORK_DIR=<dir> -P moved_prefix.cmake
#
# Each file is asked on its own (ldd), so a library that finds its dependencies only through the
# run path of the program that loads it fails here, as it fails for a program that links that
# library alone.

include("${CMAKE_CURRENT_LIST_DIR}/run_step.cmake")

set(prefix "${WORK_DIR}/prefix")
set(moved "${WORK_DIR}/moved")
file(REMOVE_RECURSE "${WORK_DIR}")
unset(ENV{LD_LIBRARY_PATH})

run("install" "${CMAKE_COMMAND}" --install "${VORN_BUILD_DIR}" --prefix "${prefix}")
file(RENAME "${prefix}" "${moved}")

file(GLOB_RECURSE shared_objects LIST_DIRECTORIES false "${moved}/*.so" "${moved}/*.so.*")
file(GLOB programs LIST_DIRECTORIES false "${moved}/bin/*")
if(NOT shared_objects)
  message(FATAL_ERROR "no shared library was installed into ${prefix}")
endif()
find_program(LDD ldd REQUIRED)
foreach(file IN LISTS shared_objects programs)
  execute_process(COMMAND "${LDD}" "${file}" RESULT_VARIABLE status OUTPUT_VARIABLE needs
                  ERROR_VARIABLE needs)
  if(NOT status EQUAL 0 OR needs MATCHES "not found")
    message(FATAL_ERROR "${file}, moved from ${prefix}, does not find what it needs:\n${needs}")
  endif()
endforeach()

if(EXISTS "${moved}/bin/vorn")
  run("the moved vorn program" "${moved}/bin/vorn" --version)
endif()
