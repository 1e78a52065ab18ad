// Signed spans of time with nanosecond resolution.
//
// `DurationBase<D>` holds everything a duration type does, written once for two concrete types:
//   * `Duration`     goes with `Time`, the clock that may be simulated;
//   * `WallDuration` goes with `WallTime` and `SteadyTime`, the real clocks.
// A duration is `sec + nsec * 1e-9` seconds, normalised so that `nsec` lies in [0, 1e9) and
// `sec` is rounded towards minus infinity: -0.5 s is {sec -1, nsec 500000000}. The range is
// -2147483648 s to 2147483647.999999999 s; any operation leaving it throws std::runtime_error
// "Duration is out of dual 32-bit range". Arithmetic runs on 64-bit nanosecond counts and never
// allocates; floating point appears only in `fromSec`, `toSec` and scaling.
//
//   robot::Duration step(0.25);                          // 0 s 250000000 ns
//   robot::Duration back = -step * 2.0;                  // prints as -0.500000000
//   int64_t ns = (robot::Duration::SECOND + back).toNSec();  // 500000000

#ifndef ROBOT_DURATION_H
#define ROBOT_DURATION_H

#include <cstdint>
#include <iosfwd>
#include <limits>

#include "robot/robot_time_export.h"

namespace robot {

class Rate;

namespace detail {

inline constexpr int64_t kNanosecondsPerSecond = 1000000000;
// 2^63: the first double whose floor no longer fits a signed 64-bit integer.
inline constexpr double kInt64Limit = 9223372036854775808.0;

// The throwing paths live out of line so that the normalising constructors stay constexpr and
// the named constants are initialised at compile time.
[[noreturn]] ROBOT_TIME_EXPORT void throwDurationOutOfDualRange();

// Splits `seconds` into floor seconds and rounded nanoseconds; throws the duration `fromSec`
// errors and writes `sec` and `nsec` only when it succeeds.
ROBOT_TIME_EXPORT void durationFromSec(double seconds, int32_t& sec, int32_t& nsec);

// Moves whole seconds out of `nsec` into `sec`, then borrows one second if `nsec` is negative,
// so that `nsec` ends in [0, 1e9). Range checks are the caller's, but a pair whose seconds would
// leave the 64-bit range is refused here: it returns false and changes nothing. Such a value lies
// far outside every range a caller accepts.
constexpr bool carryIntoSeconds(int64_t& sec, int64_t& nsec) {
  const int64_t carry = nsec / kNanosecondsPerSecond;
  int64_t rest = nsec % kNanosecondsPerSecond;
  const int64_t borrow = rest < 0 ? 1 : 0;
  // carry - borrow cannot overflow: |carry| is below 1e10.
  const int64_t shift = carry - borrow;
  if (shift > 0 ? sec > std::numeric_limits<int64_t>::max() - shift
                : sec < std::numeric_limits<int64_t>::min() - shift) {
    return false;
  }
  if (borrow != 0) rest += kNanosecondsPerSecond;
  sec += shift;
  nsec = rest;
  return true;
}

}  // namespace detail

// normalizeSecNSecSigned
//
// Rewrites a signed (sec, nsec) pair so that nsec lies in [0, 1e9), borrowing from the seconds
// for a negative nsec. Throws "Duration is out of dual 32-bit range" when the seconds leave the
// 32-bit signed range; the arguments are then left as they were.
//
//   int64_t s = 0, n = -1;
//   robot::normalizeSecNSecSigned(s, n);  // s == -1, n == 999999999
constexpr void normalizeSecNSecSigned(int64_t& sec, int64_t& nsec) {
  int64_t s = sec;
  int64_t n = nsec;
  if (!detail::carryIntoSeconds(s, n) || s < std::numeric_limits<int32_t>::min() ||
      s > std::numeric_limits<int32_t>::max()) {
    detail::throwDurationOutOfDualRange();
  }
  sec = s;
  nsec = n;
}

// The same on 32-bit fields, computed in 64 bits so that the carry cannot overflow.
constexpr void normalizeSecNSecSigned(int32_t& sec, int32_t& nsec) {
  int64_t s = sec;
  int64_t n = nsec;
  normalizeSecNSecSigned(s, n);
  sec = static_cast<int32_t>(s);
  nsec = static_cast<int32_t>(n);
}

// DurationBase
//
// The value and arithmetic shared by every duration type; `D` is the concrete type, which every
// operation takes and returns so that durations of different clocks never mix. Both fields are
// public so that record conversions can move them without normalising; everything else keeps
// them normalised. Comparison is lexicographic on the signed (sec, nsec) pair.
template <class D>
class DurationBase {
 public:
  // Whole seconds, rounded towards minus infinity, and the nanoseconds above them.
  int32_t sec;
  int32_t nsec;

  static const D MAX;          // DURATION_MAX
  static const D MIN;          // DURATION_MIN
  static const D ZERO;         // 0 s
  static const D NANOSECOND;   // 1 ns
  static const D MICROSECOND;  // 1,000 ns
  static const D MILLISECOND;  // 1,000,000 ns
  static const D SECOND;       // 1 s
  static const D MINUTE;       // 60 s
  static const D HOUR;         // 3,600 s
  static const D DAY;          // 86,400 s

  // Sum and difference; a result out of range throws "Duration is out of dual 32-bit range".
  D operator+(const D& rhs) const { return fromNanoseconds(toNSec() + rhs.toNSec()); }
  D operator-(const D& rhs) const { return fromNanoseconds(toNSec() - rhs.toNSec()); }
  // Negating DURATION_MIN throws: its positive counterpart is out of range.
  D operator-() const { return fromNanoseconds(-toNSec()); }
  // Scales through seconds as a double, so the product is rounded to the nearest nanosecond
  // and raises the `fromSec` errors.
  D operator*(double scale) const { return D(toSec() * scale); }

  // The compound forms of +, - and *.
  D& operator+=(const D& rhs) { return self() = *this + rhs; }
  D& operator-=(const D& rhs) { return self() = *this - rhs; }
  D& operator*=(double scale) { return fromSec(toSec() * scale); }

  // Comparisons on (sec, nsec), seconds first.
  bool operator==(const D& rhs) const { return sec == rhs.sec && nsec == rhs.nsec; }
  bool operator<(const D& rhs) const {
    return sec < rhs.sec || (sec == rhs.sec && nsec < rhs.nsec);
  }
  bool operator!=(const D& rhs) const { return !(*this == rhs); }
  bool operator>(const D& rhs) const { return rhs < self(); }
  bool operator<=(const D& rhs) const { return !(rhs < self()); }
  bool operator>=(const D& rhs) const { return !(*this < rhs); }

  // toSec
  //
  // The value in seconds, sec + nsec * 1e-9 in double precision.
  double toSec() const { return static_cast<double>(sec) + static_cast<double>(nsec) * 1e-9; }

  // fromSec
  //
  // Sets the value from seconds: the seconds are the floor, the nanoseconds the rest rounded to
  // the nearest integer with halves away from zero, and a rounding that reaches a whole second
  // carries into the seconds. Throws "Duration has to be finite." for NaN and infinities,
  // "Duration is out of 64-bit integer range" beyond +-2^63 and "Duration is out of dual 32-bit
  // range" when the floor leaves the 32-bit range; the value is unchanged when it throws.
  //
  //   robot::Duration().fromSec(-0.5);  // sec -1, nsec 500000000
  D& fromSec(double seconds) {
    detail::durationFromSec(seconds, sec, nsec);
    return self();
  }

  // toNSec
  //
  // The value as a signed 64-bit count of nanoseconds.
  constexpr int64_t toNSec() const {
    return static_cast<int64_t>(sec) * detail::kNanosecondsPerSecond + nsec;
  }

  // fromNSec
  //
  // Sets the value from a signed count of nanoseconds. Seconds are first taken truncated towards
  // zero; when they leave the 32-bit range it throws "Duration is out of dual 32-bit range" and
  // changes nothing. Otherwise it stores them with the signed remainder and normalises; if the
  // borrow of that normalisation leaves the range, it throws the same message and the object
  // keeps the stored, unnormalised pair.
  constexpr D& fromNSec(int64_t nanoseconds) {
    const int64_t s = nanoseconds / detail::kNanosecondsPerSecond;
    if (s < std::numeric_limits<int32_t>::min() || s > std::numeric_limits<int32_t>::max()) {
      detail::throwDurationOutOfDualRange();
    }
    sec = static_cast<int32_t>(s);
    nsec = static_cast<int32_t>(nanoseconds % detail::kNanosecondsPerSecond);
    normalizeSecNSecSigned(sec, nsec);
    return self();
  }

  // True for the zero span.
  bool isZero() const { return sec == 0 && nsec == 0; }

 protected:
  // Bases are built only as part of a concrete duration, which their operations cast to: the zero
  // span, any (sec, nsec) pair normalised, or seconds as `fromSec` reads them.
  constexpr DurationBase() : sec(0), nsec(0) {}
  constexpr DurationBase(int32_t seconds, int32_t nanoseconds) : sec(seconds), nsec(nanoseconds) {
    normalizeSecNSecSigned(sec, nsec);
  }
  explicit DurationBase(double seconds) : sec(0), nsec(0) { fromSec(seconds); }

 private:
  constexpr D& self() { return static_cast<D&>(*this); }
  constexpr const D& self() const { return static_cast<const D&>(*this); }
  static constexpr D fromNanoseconds(int64_t nanoseconds) {
    D result;
    result.fromNSec(nanoseconds);
    return result;
  }
};

// Duration
//
// A span of `Time`, the clock that may be simulated.
class ROBOT_TIME_EXPORT Duration : public DurationBase<Duration> {
 public:
  // The zero span, any (sec, nsec) pair normalised, or seconds as `fromSec` reads them.
  constexpr Duration() = default;
  constexpr Duration(int32_t seconds, int32_t nanoseconds) : DurationBase(seconds, nanoseconds) {}
  explicit Duration(double seconds) : DurationBase(seconds) {}
  // The rate's expected cycle time.
  explicit Duration(const Rate& rate);

  // sleep
  //
  // Sleeps for this span of `Time`. With real time in use this is a real-time sleep, as for
  // `WallDuration::sleep`. With simulated time it polls the simulated clock with short real
  // sleeps (a tenth of the span, at most 1 ms) until the clock has advanced by the span, counted
  // from the first non-zero simulated time when the clock still reads zero. Returns false when
  // `Time::shutdown` stops it, when the simulated time goes back before the start, or when it
  // had nothing to wait for (a zero or negative span); true otherwise. May throw "Time is out of
  // dual 32-bit range" when the end of the span lies past TIME_MAX.
  bool sleep() const;
};

// WallDuration
//
// A span of real time, for `WallTime` and `SteadyTime`.
class ROBOT_TIME_EXPORT WallDuration : public DurationBase<WallDuration> {
 public:
  // The zero span, any (sec, nsec) pair normalised, or seconds as `fromSec` reads them.
  constexpr WallDuration() = default;
  constexpr WallDuration(int32_t seconds, int32_t nanoseconds)
      : DurationBase(seconds, nanoseconds) {}
  explicit WallDuration(double seconds) : DurationBase(seconds) {}
  // The rate's expected cycle time.
  explicit WallDuration(const Rate& rate);

  // sleep
  //
  // Sleeps for this span of real time, whatever the time mode, resuming after signals for the
  // time that remains. A zero or negative span does not sleep. Returns false when
  // `Time::shutdown` has been called by the time it finishes, true otherwise; a sleeper notices
  // the shutdown only when its sleep ends or a signal interrupts it.
  bool sleep() const;
};

// The longest and the most negative span.
inline constexpr Duration DURATION_MAX(std::numeric_limits<int32_t>::max(), 999999999);
inline constexpr Duration DURATION_MIN(std::numeric_limits<int32_t>::min(), 0);

// Constant initialisers: every constant is fixed at compile time, before any code runs, so it is
// safe to read from other static initialisers.
template <class D>
constexpr D DurationBase<D>::MAX = D(DURATION_MAX.sec, DURATION_MAX.nsec);
template <class D>
constexpr D DurationBase<D>::MIN = D(DURATION_MIN.sec, DURATION_MIN.nsec);
template <class D>
constexpr D DurationBase<D>::ZERO = D(0, 0);
template <class D>
constexpr D DurationBase<D>::NANOSECOND = D(0, 1);
template <class D>
constexpr D DurationBase<D>::MICROSECOND = D(0, 1000);
template <class D>
constexpr D DurationBase<D>::MILLISECOND = D(0, 1000000);
template <class D>
constexpr D DurationBase<D>::SECOND = D(1, 0);
template <class D>
constexpr D DurationBase<D>::MINUTE = D(60, 0);
template <class D>
constexpr D DurationBase<D>::HOUR = D(3600, 0);
template <class D>
constexpr D DurationBase<D>::DAY = D(86400, 0);

// Writes "<sec>.<nsec as nine digits>". A negative value with a fraction is written the way a
// person reads it, -1.5 s as "-1.500000000" although it is stored as {-2, 500000000}. The
// stream's flags, fill and width are restored afterwards.
ROBOT_TIME_EXPORT std::ostream& operator<<(std::ostream& os, const Duration& d);
ROBOT_TIME_EXPORT std::ostream& operator<<(std::ostream& os, const WallDuration& d);

}  // namespace robot

#endif  // ROBOT_DURATION_H
