// A loop frequency, held as the cycle time it implies.
//
// `Rate` answers one question, `expectedCycleTime()`: how long one turn of a loop running at
// that rate should take. A `Duration` or `WallDuration` built from a Rate holds that cycle time.
//
//   robot::Rate ten_hertz(10.0);
//   robot::WallDuration period(ten_hertz);  // 0 s 100000000 ns

#ifndef ROBOT_RATE_H
#define ROBOT_RATE_H

#include "robot/duration.h"
#include "robot/robot_time_export.h"

namespace robot {

// Rate
//
// A plain value: the expected cycle time, nothing else.
class ROBOT_TIME_EXPORT Rate {
 public:
  // Rate(frequency)
  //
  // A cycle time of 1 / frequency seconds, rounded to the nearest nanosecond. A frequency
  // without such a cycle time (zero, negative, NaN, infinite, or so low that its cycle time
  // exceeds the duration range) throws std::runtime_error "Rate frequency must be positive and
  // finite, with a cycle time within the duration range", one text for all of them.
  explicit Rate(double frequency);

  // Rate(cycle_time)
  //
  // The cycle time as given.
  explicit Rate(const Duration& cycle_time) : expected_cycle_time_(cycle_time) {}

  // The time one turn of the loop should take.
  Duration expectedCycleTime() const { return expected_cycle_time_; }

 private:
  Duration expected_cycle_time_;
};

}  // namespace robot

#endif  // ROBOT_RATE_H
