# Runs the example pair as two processes at once, on a domain id and topic prefix drawn at
# random so that parallel runs on one machine never hear each other, and fails unless the
# receiver prints COUNT composed transforms, each at a later stamp than the one before.
#
#   cmake -DSENDER=<sender> -DRECEIVER=<receiver> -DCOUNT=<n> -P run_pair.cmake
#
# The two run as one pipeline, the only way a script starts them together; the sender's output
# goes into the receiver's ignored input, and the sender ends when the receiver has finished.
string(RANDOM LENGTH 3 ALPHABET 0123456789 draw)
math(EXPR domain "20 + ${draw} % 200")
string(RANDOM LENGTH 10 ALPHABET abcdefghijklmnopqrstuvwxyz prefix)
set(ENV{VORN_DOMAIN_ID} ${domain})
execute_process(COMMAND "${SENDER}" --prefix "${prefix}_" --rate 50 --count 1000
                COMMAND "${RECEIVER}" --prefix "${prefix}_" --count ${COUNT}
                OUTPUT_VARIABLE printed ERROR_VARIABLE errors RESULTS_VARIABLE statuses
                TIMEOUT 30)
list(GET statuses 1 receiver_status)
if(NOT receiver_status EQUAL 0)
  message(FATAL_ERROR "receiver exited with ${receiver_status}:\n${errors}\n${printed}")
endif()
string(REGEX MATCHALL "odom -> lidar at [0-9]+ s: translation \\([-0-9., ]+\\), rotation \\([-0-9., ]+\\)\n"
       lines "${printed}")
list(LENGTH lines found)
if(NOT found EQUAL COUNT)
  message(FATAL_ERROR "receiver printed ${found} composed transforms, not ${COUNT}:\n${printed}")
endif()
set(previous -1)
foreach(line IN LISTS lines)
  string(REGEX MATCH "at ([0-9]+) s" stamp "${line}")
  if(NOT CMAKE_MATCH_1 GREATER previous)
    message(FATAL_ERROR "stamps do not increase:\n${printed}")
  endif()
  set(previous ${CMAKE_MATCH_1})
endforeach()
