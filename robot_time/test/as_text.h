// Values and failures as text, for comparing printed forms and failure messages exactly.

#ifndef ROBOT_TIME_TEST_AS_TEXT_H
#define ROBOT_TIME_TEST_AS_TEXT_H

#include <sstream>
#include <stdexcept>
#include <string>

#include "robot/exception.h"

// What `value` writes to an output stream.
template <class T>
std::string printed(const T& value) {
  std::ostringstream os;
  os << value;
  return os.str();
}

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

#endif  // ROBOT_TIME_TEST_AS_TEXT_H
