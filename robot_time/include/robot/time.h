// Points in time with nanosecond resolution, and the umbrella header of the time library.
//
// `TimeBase<T, D>` holds everything a time point does, written once for three concrete types:
//   * `Time`       the process's notion of now, real or simulated; spans are `Duration`s;
//   * `WallTime`   real time; spans are `WallDuration`s;
//   * `SteadyTime` a monotonic clock; spans are `WallDuration`s.
// A time point is `sec + nsec * 1e-9` seconds since its clock's epoch, with unsigned fields and
// `nsec` normalised to [0, 1e9). It is never negative; the largest is 4294967295.999999999 s.
// Leaving that range throws std::runtime_error "Time is out of dual 32-bit range". The difference
// of two points is a duration, a point plus a duration a point; all of it runs on 64-bit
// nanosecond counts.
//
// Each type has a clock: `WallTime::now()` reads the system clock, `SteadyTime::now()` the
// monotonic clock, and `Time::now()` the system clock too unless the process has switched to
// simulated time with `Time::setNow`; `Time::init()` switches back. Every clock can be slept on,
// for a duration or until a point; simulated-time sleeps poll the simulated clock with short real
// sleeps, and `Time::shutdown()` ends them early. The clock state is process-wide and safe to use
// from any thread.
//
//   robot::Time start(1.5);                               // 1 s 500000000 ns
//   robot::Time later = start + robot::Duration(0, 600000000);
//   std::cout << later - start << " " << later;           // 0.600000000 2.100000000

#ifndef ROBOT_TIME_H
#define ROBOT_TIME_H

#include <cstdint>
#include <iosfwd>
#include <limits>

#include "robot/duration.h"
#include "robot/exception.h"
#include "robot/robot_time_export.h"

namespace robot {

namespace detail {

inline constexpr uint64_t kMaxTimeSeconds = std::numeric_limits<uint32_t>::max();

[[noreturn]] ROBOT_TIME_EXPORT void throwTimeOutOfDualRange();

// Splits `seconds` into floor seconds and rounded nanoseconds; throws the time `fromSec` errors
// and writes `sec` and `nsec` only when it succeeds.
ROBOT_TIME_EXPORT void timeFromSec(double seconds, uint32_t& sec, uint32_t& nsec);

}  // namespace detail

// normalizeSecNSec
//
// Moves whole seconds out of an unsigned nsec into sec. Throws "Time is out of dual 32-bit range"
// when the seconds would pass 4294967295, leaving the arguments as they were.
//
//   uint64_t s = 0, n = 1500000000;
//   robot::normalizeSecNSec(s, n);  // s == 1, n == 500000000
constexpr void normalizeSecNSec(uint64_t& sec, uint64_t& nsec) {
  const uint64_t carry = nsec / detail::kNanosecondsPerSecond;
  if (carry > detail::kMaxTimeSeconds || sec > detail::kMaxTimeSeconds - carry) {
    detail::throwTimeOutOfDualRange();
  }
  sec += carry;
  nsec %= detail::kNanosecondsPerSecond;
}

// The same on 32-bit fields, computed in 64 bits so that the carry cannot overflow.
constexpr void normalizeSecNSec(uint32_t& sec, uint32_t& nsec) {
  uint64_t s = sec;
  uint64_t n = nsec;
  normalizeSecNSec(s, n);
  sec = static_cast<uint32_t>(s);
  nsec = static_cast<uint32_t>(n);
}

// normalizeSecNSecUnsigned
//
// Normalises a signed (sec, nsec) pair into a time point's range: nsec ends in [0, 1e9) by
// carrying and borrowing, and the seconds must land in 0..4294967295, otherwise it throws "Time
// is out of dual 32-bit range" and leaves the arguments as they were.
constexpr void normalizeSecNSecUnsigned(int64_t& sec, int64_t& nsec) {
  int64_t s = sec;
  int64_t n = nsec;
  if (!detail::carryIntoSeconds(s, n) || s < 0 ||
      s > static_cast<int64_t>(detail::kMaxTimeSeconds)) {
    detail::throwTimeOutOfDualRange();
  }
  sec = s;
  nsec = n;
}

// TimeBase
//
// The value and arithmetic shared by every time-point type; `T` is the concrete time type and
// `D` its duration type, so that points of different clocks never mix. Both fields are public
// so that record conversions can move them without normalising; everything else keeps them
// normalised. Comparison is lexicographic on the unsigned (sec, nsec) pair.
template <class T, class D>
class TimeBase {
 public:
  // Seconds since the clock's epoch and the nanoseconds above them.
  uint32_t sec;
  uint32_t nsec;

  static const T MAX;            // TIME_MAX
  static const T MIN;            // TIME_MIN, one nanosecond after zero
  static const T ZERO;           // 0 s
  static const T UNINITIALIZED;  // ZERO

  // The signed span from `rhs` to this point. Throws "Duration is out of dual 32-bit range" when
  // the points lie more than about 68 years apart.
  D operator-(const T& rhs) const {
    return D().fromNSec(static_cast<int64_t>(toNSec() - rhs.toNSec()));
  }
  // Throws "Time is out of dual 32-bit range" for a result before 0 s or after TIME_MAX.
  T operator+(const D& rhs) const {
    int64_t s = static_cast<int64_t>(sec) + rhs.sec;
    int64_t n = static_cast<int64_t>(nsec) + rhs.nsec;
    normalizeSecNSecUnsigned(s, n);
    return T(static_cast<uint32_t>(s), static_cast<uint32_t>(n));
  }
  // The point a span earlier, and the compound forms; the same range rule as `+`.
  T operator-(const D& rhs) const { return *this + (-rhs); }
  T& operator+=(const D& rhs) { return self() = *this + rhs; }
  T& operator-=(const D& rhs) { return self() = *this - rhs; }

  // Comparisons on (sec, nsec), seconds first.
  bool operator==(const T& rhs) const { return sec == rhs.sec && nsec == rhs.nsec; }
  bool operator<(const T& rhs) const {
    return sec < rhs.sec || (sec == rhs.sec && nsec < rhs.nsec);
  }
  bool operator!=(const T& rhs) const { return !(*this == rhs); }
  bool operator>(const T& rhs) const { return rhs < self(); }
  bool operator<=(const T& rhs) const { return !(rhs < self()); }
  bool operator>=(const T& rhs) const { return !(*this < rhs); }

  // toSec
  //
  // The value in seconds, sec + nsec * 1e-9 in double precision.
  double toSec() const { return static_cast<double>(sec) + static_cast<double>(nsec) * 1e-9; }

  // fromSec
  //
  // Sets the value from seconds: the seconds are the floor, the nanoseconds the rest rounded to
  // the nearest integer with halves away from zero, and a rounding that reaches a whole second
  // carries into the seconds. Checks, in order: "Time cannot be negative." (minus infinity
  // included), "Time has to be finite." (NaN, plus infinity), "Time is out of 64-bit integer
  // range" from 2^63 on, "Time is out of dual 32-bit range" past 4294967295 s. The value is
  // unchanged when it throws.
  //
  //   robot::Time().fromSec(0.9999999996);  // 1 s 0 ns
  T& fromSec(double seconds) {
    detail::timeFromSec(seconds, sec, nsec);
    return self();
  }

  // toNSec
  //
  // The value as an unsigned 64-bit count of nanoseconds.
  constexpr uint64_t toNSec() const {
    return static_cast<uint64_t>(sec) * detail::kNanosecondsPerSecond + nsec;
  }

  // fromNSec
  //
  // Sets the value from a count of nanoseconds; throws "Time is out of dual 32-bit range", and
  // changes nothing, for counts past TIME_MAX.
  constexpr T& fromNSec(uint64_t nanoseconds) {
    uint64_t s = 0;
    uint64_t n = nanoseconds;
    normalizeSecNSec(s, n);
    sec = static_cast<uint32_t>(s);
    nsec = static_cast<uint32_t>(n);
    return self();
  }

  // True for the zero time, which many callers read as "no time"; the two names are synonyms.
  bool isZero() const { return sec == 0 && nsec == 0; }
  bool is_zero() const { return isZero(); }

 protected:
  // Bases are built only as part of a concrete time type, which their operations cast to: the
  // zero time, any (sec, nsec) pair normalised, or seconds as `fromSec` reads them.
  constexpr TimeBase() : sec(0), nsec(0) {}
  constexpr TimeBase(uint32_t seconds, uint32_t nanoseconds) : sec(seconds), nsec(nanoseconds) {
    normalizeSecNSec(sec, nsec);
  }
  explicit TimeBase(double seconds) : sec(0), nsec(0) { fromSec(seconds); }

 private:
  constexpr T& self() { return static_cast<T&>(*this); }
  constexpr const T& self() const { return static_cast<const T&>(*this); }
};

// Time
//
// The process's notion of now: real time, unless the process has switched to simulated time.
// The process starts initialised, in real time and not stopped. `setNow` switches it to
// simulated time, which it keeps until `init()`; `shutdown()` sets a stop flag, also until
// `init()`, that ends simulated-time waits.
class ROBOT_TIME_EXPORT Time : public TimeBase<Time, Duration> {
 public:
  // The zero time, any (sec, nsec) pair normalised, or seconds as `fromSec` reads them.
  constexpr Time() = default;
  constexpr Time(uint32_t seconds, uint32_t nanoseconds) : TimeBase(seconds, nanoseconds) {}
  explicit Time(double seconds) : TimeBase(seconds) {}

  // now
  //
  // The simulated time while it is in use, otherwise the system clock. Throws
  // `TimeNotInitializedException` while time is not initialised, and "Time is out of dual
  // 32-bit range" for a system clock past TIME_MAX.
  static Time now();

  // setNow
  //
  // Sets the simulated time and switches the process to it. A zero time is accepted and makes
  // the time invalid until a non-zero one is set.
  static void setNow(const Time& new_now);

  // init
  //
  // Clears the stop flag, switches back to real time and marks time initialised. The simulated
  // time is kept, for a later `setNow` to replace.
  static void init();

  // shutdown
  //
  // Sets the stop flag: simulated-time waits end at their next poll and interrupted real-time
  // sleeps give up. The clocks keep working.
  static void shutdown();

  // True while real time is in use; the two names are synonyms that only read the mode.
  static bool useSystemTime();
  static bool isSystemTime();
  // True while simulated time is in use.
  static bool isSimTime();

  // isValid
  //
  // True when real time is in use or the simulated time is not zero.
  static bool isValid();

  // waitForValid
  //
  // Waits, polling every 10 ms of real time, until the time is valid, and returns true; returns
  // false once `shutdown` has been called, or when a positive `timeout` of real time has passed.
  // A zero or negative timeout waits without limit.
  static bool waitForValid();
  static bool waitForValid(const WallDuration& timeout);

  // sleepUntil
  //
  // Sleeps until `now()` reaches `end` and returns true; a time already reached returns at once.
  // With real time this is a real-time sleep of the remaining span, which returns false when
  // stopped and throws "Duration is out of dual 32-bit range" when `end` lies more than about 68
  // years ahead. With simulated time it polls the simulated clock every 1 ms of real time,
  // returns true also when `shutdown` ends the wait, and false if the simulated time goes back
  // before the start.
  static bool sleepUntil(const Time& end);
};

// WallTime
//
// Real time, read from the system clock; it may jump when the system clock is set.
class ROBOT_TIME_EXPORT WallTime : public TimeBase<WallTime, WallDuration> {
 public:
  // The zero time, or any (sec, nsec) pair normalised.
  constexpr WallTime() = default;
  constexpr WallTime(uint32_t seconds, uint32_t nanoseconds) : TimeBase(seconds, nanoseconds) {}

  // The system clock, whatever the time mode.
  static WallTime now();
  // Sleeps until the system clock reaches `end`, as `WallDuration::sleep` of the remaining span;
  // a time already reached returns true at once.
  static bool sleepUntil(const WallTime& end);
};

// SteadyTime
//
// A monotonic clock with an arbitrary epoch, for measuring intervals.
class ROBOT_TIME_EXPORT SteadyTime : public TimeBase<SteadyTime, WallDuration> {
 public:
  // The zero time, or any (sec, nsec) pair normalised.
  constexpr SteadyTime() = default;
  constexpr SteadyTime(uint32_t seconds, uint32_t nanoseconds) : TimeBase(seconds, nanoseconds) {}

  // The monotonic clock, whatever the time mode.
  static SteadyTime now();
  // Sleeps until the monotonic clock reaches `end`, as `WallDuration::sleep` of the remaining
  // span; a time already reached returns true at once.
  static bool sleepUntil(const SteadyTime& end);
};

// The largest time point, 4294967295.999999999 s.
inline constexpr Time TIME_MAX(std::numeric_limits<uint32_t>::max(), 999999999);
// The smallest time that is not zero: zero means "no time" to many callers.
inline constexpr Time TIME_MIN(0, 1);

// Constant initialisers: every constant is fixed at compile time, before any code runs, so it is
// safe to read from other static initialisers.
template <class T, class D>
constexpr T TimeBase<T, D>::MAX = T(TIME_MAX.sec, TIME_MAX.nsec);
template <class T, class D>
constexpr T TimeBase<T, D>::MIN = T(TIME_MIN.sec, TIME_MIN.nsec);
template <class T, class D>
constexpr T TimeBase<T, D>::ZERO = T(0, 0);
template <class T, class D>
constexpr T TimeBase<T, D>::UNINITIALIZED = T(0, 0);

// Writes "<sec>.<nsec as nine digits>", Time(1, 5) as "1.000000005". The stream's flags, fill and
// width are restored afterwards.
ROBOT_TIME_EXPORT std::ostream& operator<<(std::ostream& os, const Time& t);
ROBOT_TIME_EXPORT std::ostream& operator<<(std::ostream& os, const WallTime& t);
ROBOT_TIME_EXPORT std::ostream& operator<<(std::ostream& os, const SteadyTime& t);

// Fill `sec` and `nsec` with the system clock (`robot_walltime`) or the monotonic clock
// (`robot_steadytime`), read as nanoseconds since the clock's epoch. Throw "Time is out of dual
// 32-bit range" for a reading past TIME_MAX.
ROBOT_TIME_EXPORT void robot_walltime(uint32_t& sec, uint32_t& nsec);
ROBOT_TIME_EXPORT void robot_steadytime(uint32_t& sec, uint32_t& nsec);

// robot_nanosleep
//
// One platform sleep of the request, not resumed after a signal. Returns the platform's result:
// 0 when the whole time was slept, -1 otherwise.
ROBOT_TIME_EXPORT int robot_nanosleep(const uint32_t& sec, const uint32_t& nsec);

// robot_wallsleep
//
// A real-time sleep of the request, resumed after each signal for the time that remains until
// it is complete or `Time::shutdown` has been called. Returns true unless the stop flag is set
// when it finishes. Long requests go to the platform whole. Nanoseconds of a second or more are
// normalised first: robot_wallsleep(0, 2000000000) sleeps two seconds.
ROBOT_TIME_EXPORT bool robot_wallsleep(uint32_t sec, uint32_t nsec);

}  // namespace robot

// The Rate paces loops on this clock, so it comes with it; it needs `Time` complete first.
#include "robot/rate.h"

#endif  // ROBOT_TIME_H
