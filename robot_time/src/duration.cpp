// Durations: the out-of-line conversions and errors, text output and the Rate.

#include "robot/duration.h"

#include <cmath>
#include <ostream>
#include <stdexcept>
#include <type_traits>

#include "robot/rate.h"
#include "robot/time.h"
#include "seconds_split.h"
#include "stream_format.h"

namespace robot {

static_assert(std::is_trivially_copyable_v<Duration> && sizeof(Duration) == 8);
static_assert(std::is_trivially_copyable_v<WallDuration> && sizeof(WallDuration) == 8);
static_assert(std::is_trivially_copyable_v<Rate>);

namespace detail {

void throwDurationOutOfDualRange() {
  throw std::runtime_error("Duration is out of dual 32-bit range");
}

void durationFromSec(double seconds, int32_t& sec, int32_t& nsec) {
  if (!std::isfinite(seconds)) {
    throw std::runtime_error("Duration has to be finite.");
  }
  if (seconds <= -kInt64Limit || seconds >= kInt64Limit) {
    throw std::runtime_error("Duration is out of 64-bit integer range");
  }
  const auto whole = static_cast<int64_t>(std::floor(seconds));
  if (whole < std::numeric_limits<int32_t>::min() || whole > std::numeric_limits<int32_t>::max()) {
    throwDurationOutOfDualRange();
  }
  const SplitSeconds split = splitAtFloor(seconds, whole);
  sec = static_cast<int32_t>(split.sec);
  nsec = static_cast<int32_t>(split.nsec);
}

namespace {

template <class D>
std::ostream& writeDuration(std::ostream& os, const DurationBase<D>& d) {
  const StreamFormatGuard guard(os);
  if (d.sec < 0 && d.nsec != 0) {
    // {-1, 999999999} is -0.000000001 s: its whole part is "-0", which no integer prints.
    if (d.sec == -1) {
      os << '-';
    }
    os << d.sec + 1;
    writeNanoseconds(os, static_cast<uint32_t>(kNanosecondsPerSecond - d.nsec));
  } else {
    os << d.sec;
    writeNanoseconds(os, static_cast<uint32_t>(d.nsec));
  }
  return os;
}

}  // namespace
}  // namespace detail

std::ostream& operator<<(std::ostream& os, const Duration& d) {
  return detail::writeDuration(os, d);
}

std::ostream& operator<<(std::ostream& os, const WallDuration& d) {
  return detail::writeDuration(os, d);
}

Duration::Duration(const Rate& rate) : Duration(rate.expectedCycleTime()) {}

WallDuration::WallDuration(const Rate& rate)
    : WallDuration(rate.expectedCycleTime().sec, rate.expectedCycleTime().nsec) {}

bool Rate::sleep() {
  const Time now = Time::now();
  if (now < start_) {
    // The clock went back past the last boundary: the phase restarts from now.
    start_ = now;
  }
  const Time boundary = start_ + expected_cycle_time_;
  actual_cycle_time_ = now - start_;
  if (boundary <= now) {
    // Overran: no sleep. Keep the phase after a small overrun; after a whole missed cycle, start
    // afresh from now rather than rushing through the cycles missed.
    start_ = now - boundary > expected_cycle_time_ ? now : boundary;
    return false;
  }
  start_ = boundary;
  // Sleep until the boundary itself rather than for the span just computed: the clock (the
  // simulated one above all) may move between this reading and the sleep's own, and a span would
  // then end past the boundary.
  return Time::sleepUntil(boundary);
}

Rate::Rate(double frequency) {
  // One text for every frequency without a cycle time, whichever check would refuse it: a cycle
  // time too long for a duration, or too long for a double to hold at all, fails the same way.
  static constexpr char kNoCycleTime[] =
      "Rate frequency must be positive and finite, with a cycle time within the duration range";
  if (!(frequency > 0.0) || !std::isfinite(frequency)) throw std::runtime_error(kNoCycleTime);
  try {
    expected_cycle_time_.fromSec(1.0 / frequency);
  } catch (const std::runtime_error&) {
    throw std::runtime_error(kNoCycleTime);
  }
}

}  // namespace robot
