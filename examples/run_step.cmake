# run(<step> COMMAND...): runs the command and fails the script, with the command's output,
# unless it succeeds. Included by the scripts of the installed-package tests.
function(run step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${step} failed (${status}):\n${out}")
  endif()
endfunction()
