// A loop frequency, held as the cycle time it implies, and the loop's phase.
//
// `expectedCycleTime()` says how long one turn of a loop running at that rate should take; a
// `Duration` or `WallDuration` built from a Rate holds that cycle time. `sleep()` paces the loop:
// it sleeps until the next cycle boundary, counted from the previous boundary and not from the
// moment it is called, so the time spent in the loop's body does not add up into drift. A cycle
// that overran its boundary does not sleep; one that overran by more than a whole cycle also
// moves the phase to now, so the loop does not race through the cycles it missed.
//
// The clock is `robot::Time`'s: real time, or the simulated clock once `Time::setNow` switched to
// it, and sleeping is `Duration::sleep`, which follows the simulated clock too.
//
//   robot::Rate rate(100.0);      // the phase starts now
//   while (running) {
//     step();
//     rate.sleep();               // wakes at start + 10 ms, + 20 ms, ...
//   }
//   robot::WallDuration period(rate);  // 0 s 10000000 ns

#ifndef ROBOT_RATE_H
#define ROBOT_RATE_H

#include "robot/duration.h"
#include "robot/robot_time_export.h"
#include "robot/time.h"

namespace robot {

// Rate
//
// A plain value: the expected cycle time and the time of the last cycle boundary.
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

  // sleep
  //
  // Sleeps until one cycle time after the last boundary (the construction, the last `reset` or
  // the boundary the previous `sleep` woke at) and makes that the last boundary. Returns the
  // sleep's own result (false when the time library is stopped, or when a simulated clock went
  // back) or, without sleeping, false when that boundary has passed already: then the next
  // boundary follows it by one cycle, unless now is more than a cycle past it, when the phase
  // restarts at now. A clock that went back before the last boundary restarts the phase too.
  bool sleep();

  // reset
  //
  // Makes now the last boundary, for a loop that pauses between runs.
  void reset() { start_ = Time::now(); }

  // The time the last cycle took, from one boundary to the call of `sleep` that ended it.
  Duration cycleTime() const { return actual_cycle_time_; }

 private:
  Duration expected_cycle_time_;
  Time start_ = Time::now();
  Duration actual_cycle_time_;
};

}  // namespace robot

#endif  // ROBOT_RATE_H
