# Build helpers shared by every library, test and program of the project.

# vorn_set_warnings(target): the project's warning set, as errors when VORN_WARNINGS_AS_ERRORS is on.
function(vorn_set_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic)
  if(VORN_WARNINGS_AS_ERRORS)
    target_compile_options(${target} PRIVATE -Werror)
  endif()
endfunction()

# vorn_add_test(name SOURCES file... LIBRARIES target...): a googletest program whose tests are
# registered with ctest one by one.
function(vorn_add_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBRARIES" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} GTest::gtest GTest::gtest_main)
  vorn_set_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60)
endfunction()
