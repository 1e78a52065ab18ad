// Reading seconds as a double into whole seconds and nanoseconds, shared by the time points and
// durations: the seconds are the floor, the nanoseconds the rest rounded half away from zero.

#ifndef ROBOT_TIME_SRC_SECONDS_SPLIT_H
#define ROBOT_TIME_SRC_SECONDS_SPLIT_H

#include <cmath>
#include <cstdint>

#include "robot/duration.h"

namespace robot {
namespace detail {

struct SplitSeconds {
  int64_t sec;
  int64_t nsec;
};

// Splits `seconds` at `whole`, its floor, which the caller has already checked against its range.
// The floor leaves a fraction in [0, 1), so the rounded nanoseconds lie in [0, 1e9]; a rounding
// up to exactly 1e9 carries into the seconds. Near the range limits a double has too little
// precision for that carry to happen, so it never takes a checked floor out of range.
inline SplitSeconds splitAtFloor(double seconds, int64_t whole) {
  const int64_t fraction = std::llround((seconds - static_cast<double>(whole)) * 1e9);
  return {whole + fraction / kNanosecondsPerSecond, fraction % kNanosecondsPerSecond};
}

}  // namespace detail
}  // namespace robot

#endif  // ROBOT_TIME_SRC_SECONDS_SPLIT_H
