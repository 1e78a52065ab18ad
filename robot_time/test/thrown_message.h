// What an expression throws, as text, for comparing failure messages exactly.

#ifndef ROBOT_TIME_TEST_THROWN_MESSAGE_H
#define ROBOT_TIME_TEST_THROWN_MESSAGE_H

#include <stdexcept>
#include <string>

#include "robot/exception.h"

// The message of the plain std::runtime_error that `f` throws. Anything else is reported as a
// description that no expected message equals: the library's range errors are never
// robot::Exceptions.
template <class F>
std::string thrownMessage(F&& f) {
  try {
    f();
  } catch (const robot::Exception& e) {
    return std::string("robot::Exception: ") + e.what();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "no exception";
}

#endif  // ROBOT_TIME_TEST_THROWN_MESSAGE_H
