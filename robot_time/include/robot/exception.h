// The time library's exception classes.
//
// `robot::Exception` is the root of the errors this library reports about its own state;
// `robot::TimeNotInitializedException` is the one it throws today, from `Time::now()` when time
// has not been initialised. Range and domain errors of the time arithmetic are deliberately not
// part of this family: they are plain `std::runtime_error`s, so callers catching arithmetic
// failures need not know this header.

#ifndef ROBOT_EXCEPTION_H
#define ROBOT_EXCEPTION_H

#include <stdexcept>
#include <string>

#include "robot/robot_time_export.h"

namespace robot {

// Base of the library's state errors; carries a readable message through `what()`.
class ROBOT_TIME_EXPORT Exception : public std::runtime_error {
 public:
  // An error whose what() is `what`.
  explicit Exception(const std::string& what);
  ~Exception() override;
};

// Thrown by `Time::now()` while time is not initialised. Its message is fixed and tells the
// caller how to initialise time.
class ROBOT_TIME_EXPORT TimeNotInitializedException : public Exception {
 public:
  TimeNotInitializedException();
  ~TimeNotInitializedException() override;
};

}  // namespace robot

#endif  // ROBOT_EXCEPTION_H
