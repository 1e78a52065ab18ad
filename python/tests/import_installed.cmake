# Installs the build tree into a prefix of its own, then imports the package from there the way
# the README tells, in an interpreter that sees nothing of the build tree.
#
#   cmake -DVORN_BUILD_DIR=... -DPREFIX=... -DPYTHON=... -DPACKAGE_DIR=lib/python3.X/dist-packages
#         [-DPRELOAD=LD_PRELOAD=<sanitizer runtime>] -P import_installed.cmake
#
# PRELOAD reaches the interpreter alone: CMake itself is not run under a sanitizer's runtime.
file(REMOVE_RECURSE "${PREFIX}")
# The installed module finds the libraries through its own run path alone.
unset(ENV{LD_LIBRARY_PATH})
execute_process(COMMAND ${CMAKE_COMMAND} --install "${VORN_BUILD_DIR}" --prefix "${PREFIX}"
                OUTPUT_QUIET RESULT_VARIABLE installed)
if(NOT installed EQUAL 0)
  message(FATAL_ERROR "installing into ${PREFIX} failed")
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env "PYTHONPATH=${PREFIX}/${PACKAGE_DIR}" ${PRELOAD}
          ${PYTHON} -c "import vorn; assert vorn.__file__.startswith('${PREFIX}'), vorn.__file__; b = vorn.Buffer(); assert b.set_transform('a', 'b', 1.0, [1, 2, 3], [0, 0, 0, 1]); print(b.lookup_transform('a', 'b').translation)"
  WORKING_DIRECTORY "${PREFIX}"
  RESULT_VARIABLE imported)
if(NOT imported EQUAL 0)
  message(FATAL_ERROR "import vorn from ${PREFIX}/${PACKAGE_DIR} failed")
endif()
