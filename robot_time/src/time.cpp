// Time points: the out-of-line conversions and errors, text output and the exception classes.

#include "robot/time.h"

#include <cmath>
#include <ostream>
#include <stdexcept>
#include <type_traits>

#include "stream_format.h"

namespace robot {

static_assert(std::is_trivially_copyable_v<Time> && sizeof(Time) == 8);
static_assert(std::is_trivially_copyable_v<WallTime> && sizeof(WallTime) == 8);
static_assert(std::is_trivially_copyable_v<SteadyTime> && sizeof(SteadyTime) == 8);

Exception::Exception(const std::string& what) : std::runtime_error(what) {}
Exception::~Exception() = default;

TimeNotInitializedException::TimeNotInitializedException()
    : Exception(
          "Cannot use robot::Time::now() before the first node has been created or "
          "robot::start() has been called.  If this is a standalone app or test that just uses "
          "robot::Time and does not communicate over ROBOT, you may also call "
          "robot::Time::init()") {}
TimeNotInitializedException::~TimeNotInitializedException() = default;

namespace detail {

void throwTimeOutOfDualRange() { throw std::runtime_error("Time is out of dual 32-bit range"); }

void timeFromSec(double seconds, uint32_t& sec, uint32_t& nsec) {
  // Negative first, so that minus infinity reports its sign rather than its infinity.
  if (seconds < 0.0) {
    throw std::runtime_error("Time cannot be negative.");
  }
  if (!std::isfinite(seconds)) {
    throw std::runtime_error("Time has to be finite.");
  }
  if (seconds >= kInt64Limit) {
    throw std::runtime_error("Time is out of 64-bit integer range");
  }
  const auto whole = static_cast<int64_t>(std::floor(seconds));
  if (whole > static_cast<int64_t>(kMaxTimeSeconds)) {
    throwTimeOutOfDualRange();
  }
  // As for durations, a carry of the rounding is possible only far below the range limit.
  const auto fraction =
      static_cast<uint32_t>(std::llround((seconds - static_cast<double>(whole)) * 1e9));
  sec = static_cast<uint32_t>(whole + fraction / kNanosecondsPerSecond);
  nsec = static_cast<uint32_t>(fraction % kNanosecondsPerSecond);
}

namespace {

template <class T, class D>
std::ostream& writeTime(std::ostream& os, const TimeBase<T, D>& t) {
  const StreamFormatGuard guard(os);
  os << t.sec;
  writeNanoseconds(os, t.nsec);
  return os;
}

}  // namespace
}  // namespace detail

std::ostream& operator<<(std::ostream& os, const Time& t) { return detail::writeTime(os, t); }
std::ostream& operator<<(std::ostream& os, const WallTime& t) { return detail::writeTime(os, t); }
std::ostream& operator<<(std::ostream& os, const SteadyTime& t) { return detail::writeTime(os, t); }

}  // namespace robot
