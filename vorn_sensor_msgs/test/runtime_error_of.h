// The message of the std::runtime_error an action throws, for comparing error texts whole.
#ifndef VORN_SENSOR_MSGS_TEST_RUNTIME_ERROR_OF_H
#define VORN_SENSOR_MSGS_TEST_RUNTIME_ERROR_OF_H

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

// Runs `action` and returns the message of the std::runtime_error it must throw; a test failure
// and an empty text when it throws none.
template <typename Action>
std::string runtimeErrorOf(Action action) {
  try {
    action();
  } catch (const std::runtime_error& error) {
    return error.what();
  }
  ADD_FAILURE() << "no std::runtime_error thrown";
  return "";
}

#endif  // VORN_SENSOR_MSGS_TEST_RUNTIME_ERROR_OF_H
