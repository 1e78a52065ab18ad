# Build helpers shared by every library, test and program of the project.

# Source file names that reach log lines (console_bridge's call sites) and assertion messages are
# written relative to the project, "vorn/src/buffer_core.cpp", not with the build machine's path.
add_compile_options(-fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)

# VORN_SANITIZERS: a comma-separated -fsanitize list (for example "address,undefined" or
# "thread") applied to every target. Any report aborts the program, so a test fails on it.
set(VORN_SANITIZERS "" CACHE STRING "Sanitizers to build every target with")
if(VORN_SANITIZERS)
  add_compile_options(-fsanitize=${VORN_SANITIZERS} -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=${VORN_SANITIZERS})
endif()

# VORN_BUILD_FUZZERS: every target gets libFuzzer's coverage instrumentation together with
# AddressSanitizer and UndefinedBehaviorSanitizer, so that the fuzz targets of fuzz/ see both
# their own code and the libraries they drive. Any report ends the run as a finding.
if(VORN_BUILD_FUZZERS)
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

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

# vorn_add_check(name LIBRARIES target...): the verification program `name`, registered with ctest
# like a test, built from the object library `name_main` that compiles name.cpp, so that other
# programs can link the same scenarios.
function(vorn_add_check name)
  cmake_parse_arguments(ARG "" "" "LIBRARIES" ${ARGN})
  add_library(${name}_main OBJECT ${name}.cpp)
  target_link_libraries(${name}_main PUBLIC ${ARG_LIBRARIES} GTest::gtest)
  vorn_set_warnings(${name}_main)
  vorn_add_test(${name} SOURCES $<TARGET_OBJECTS:${name}_main> LIBRARIES ${ARG_LIBRARIES})
endfunction()
