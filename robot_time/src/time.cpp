// Time points: the out-of-line conversions and errors, text output and the exception classes;
// then the clocks, the process-wide time mode and sleeping on every clock.

#include "robot/time.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <type_traits>

#include "seconds_split.h"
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
  const SplitSeconds split = splitAtFloor(seconds, whole);
  sec = static_cast<uint32_t>(split.sec);
  nsec = static_cast<uint32_t>(split.nsec);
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

// Clocks and sleeping.
//
// The time mode is process-wide. Sleepers poll the three flags without a lock, so each is an
// atomic of its own; the simulated time is copied in and out under its mutex, which is never held
// across a sleep or a clock read. All of it is constant-initialised: the process starts
// initialised, in real time and not stopped before any code runs.
namespace {

std::atomic<bool> g_initialized{true};
std::atomic<bool> g_use_sim_time{false};
std::atomic<bool> g_stopped{false};
Time g_sim_time;
std::mutex g_sim_time_mutex;

// How often simulated-time waits look at the simulated clock, in real time.
constexpr uint32_t kSimPollNanoseconds = 1000000;
constexpr WallDuration kValidityPollPeriod(0, 10000000);

template <class Clock>
void readClock(uint32_t& sec, uint32_t& nsec) {
  const auto since_epoch =
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch());
  const WallTime reading = WallTime().fromNSec(static_cast<uint64_t>(since_epoch.count()));
  sec = reading.sec;
  nsec = reading.nsec;
}

Time simulatedTime() {
  const std::lock_guard<std::mutex> lock(g_sim_time_mutex);
  return g_sim_time;
}

// A real-time sleep for a span of either duration type. The platform takes unsigned fields, in
// which a negative span would become a request of decades; it is slept as zero instead, so it
// returns what a zero sleep returns.
template <class D>
bool sleepRealTime(const DurationBase<D>& d) {
  if (d.toNSec() < 0) {
    return robot_wallsleep(0, 0);
  }
  return robot_wallsleep(static_cast<uint32_t>(d.sec), static_cast<uint32_t>(d.nsec));
}

// Sleeps on the clock of `T` until it reads `end`, through the duration type's own sleep; only
// a remaining span greater than zero is slept.
template <class T>
bool sleepUntilOnClock(const T& end) {
  const auto remaining = end - T::now();
  using D = std::remove_const_t<decltype(remaining)>;
  if (remaining > D::ZERO) {
    return remaining.sleep();
  }
  return true;
}

}  // namespace

void robot_walltime(uint32_t& sec, uint32_t& nsec) {
  readClock<std::chrono::system_clock>(sec, nsec);
}

void robot_steadytime(uint32_t& sec, uint32_t& nsec) {
  readClock<std::chrono::steady_clock>(sec, nsec);
}

int robot_nanosleep(const uint32_t& sec, const uint32_t& nsec) {
  const timespec request{static_cast<time_t>(sec), static_cast<long>(nsec)};
  return nanosleep(&request, nullptr);
}

bool robot_wallsleep(uint32_t sec, uint32_t nsec) {
  // Whole seconds carried out of the nanoseconds: the platform refuses a request of a second or
  // more in nanoseconds, and the call would return at once as if it had slept.
  constexpr uint32_t kBillion = 1000000000;
  timespec request{static_cast<time_t>(sec) + static_cast<time_t>(nsec / kBillion),
                   static_cast<long>(nsec % kBillion)};
  timespec remainder{0, 0};
  while (nanosleep(&request, &remainder) != 0 && !g_stopped) {
    request = remainder;
  }
  return !g_stopped;
}

Time Time::now() {
  if (!g_initialized) {
    throw TimeNotInitializedException();
  }
  if (g_use_sim_time) {
    return simulatedTime();
  }
  Time t;
  robot_walltime(t.sec, t.nsec);
  return t;
}

void Time::setNow(const Time& new_now) {
  const std::lock_guard<std::mutex> lock(g_sim_time_mutex);
  g_sim_time = new_now;
  g_use_sim_time = true;
}

void Time::init() {
  g_stopped = false;
  g_use_sim_time = false;
  g_initialized = true;
}

void Time::shutdown() { g_stopped = true; }

bool Time::useSystemTime() { return !g_use_sim_time; }
bool Time::isSystemTime() { return useSystemTime(); }
bool Time::isSimTime() { return g_use_sim_time; }

bool Time::isValid() { return !g_use_sim_time || !simulatedTime().isZero(); }

bool Time::waitForValid() { return waitForValid(WallDuration()); }

bool Time::waitForValid(const WallDuration& timeout) {
  const WallTime start = WallTime::now();
  for (;;) {
    const bool stopped = g_stopped;
    if (stopped || isValid()) {
      return !stopped;
    }
    kValidityPollPeriod.sleep();
    if (timeout > WallDuration::ZERO && WallTime::now() - start > timeout) {
      return false;
    }
  }
}

bool Time::sleepUntil(const Time& end) {
  if (useSystemTime()) {
    return sleepUntilOnClock(end);
  }
  const Time start = now();
  while (!g_stopped && now() < end) {
    // A failed poll is simply the next poll a little sooner.
    robot_nanosleep(0, kSimPollNanoseconds);
    if (now() < start) {
      return false;
    }
  }
  return true;
}

WallTime WallTime::now() {
  WallTime t;
  robot_walltime(t.sec, t.nsec);
  return t;
}

bool WallTime::sleepUntil(const WallTime& end) { return sleepUntilOnClock(end); }

SteadyTime SteadyTime::now() {
  SteadyTime t;
  robot_steadytime(t.sec, t.nsec);
  return t;
}

bool SteadyTime::sleepUntil(const SteadyTime& end) { return sleepUntilOnClock(end); }

bool WallDuration::sleep() const { return sleepRealTime(*this); }

bool Duration::sleep() const {
  if (Time::useSystemTime()) {
    return sleepRealTime(*this);
  }
  // A simulated clock still at zero has not started: wait for it to move, then count the span
  // from the first time it shows. The end is only ever derived from a non-zero start, so a
  // clock set from zero to a later time never ends the sleep before that time plus the span.
  const auto endFrom = [this](const Time& start) {
    return start.isZero() ? TIME_MAX : start + *this;
  };
  Time start = Time::now();
  Time end = endFrom(start);
  // Short spans poll at a tenth of their length, so that 1 to 9 ns poll without sleeping.
  const auto step = static_cast<uint32_t>(
      sec == 0 ? std::clamp<int32_t>(nsec / 10, 0, kSimPollNanoseconds) : kSimPollNanoseconds);
  bool slept = false;
  while (!g_stopped && Time::now() < end) {
    robot_wallsleep(0, step);
    slept = true;
    if (start.isZero()) {
      start = Time::now();
      end = endFrom(start);
    }
    if (Time::now() < start) {
      return false;
    }
  }
  return slept && !g_stopped;
}

}  // namespace robot
