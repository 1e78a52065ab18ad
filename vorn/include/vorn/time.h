// Time stamps and durations of the transform library.
//
// `vorn::Time` is a light stamp: unsigned seconds and nanoseconds, stored exactly as built. The
// two-value constructor does not normalise, so comparisons work field by field; every stamp made
// by `fromSec` or by adding a duration keeps its nanoseconds below one second. A zero stamp has a
// special meaning throughout the library: it asks for the latest available data.
//
// `vorn::Duration` is a signed span kept normalised: `nsec` always lies in [0, 999999999], so a
// negative span has negative seconds and non-negative nanoseconds (-0.5 s is {-1, 500000000}).
//
//   vorn::Time t = vorn::Time::fromSec(1.5);        // {1, 500000000}
//   vorn::Time later = t + vorn::Duration(10.0);     // {11, 500000000}
//   double gap = (later - t).toSec();               // 10.0
//   double far = vorn::secondsBetween(later, t);     // 10.0, and never wraps
//
// This type is independent of the separate `robot` time library; conversions between the two
// live with the message conversions.
#ifndef VORN_TIME_H
#define VORN_TIME_H

#include <cmath>
#include <cstdint>
#include <iosfwd>

#include "vorn/vorn_export.h"

namespace vorn {

// A signed span of time, normalised so that 0 <= nsec < 1e9.
class Duration {
 public:
  // Whole seconds, rounded towards minus infinity, and the nanoseconds above them.
  int32_t sec;
  int32_t nsec;

  // Duration(d): seconds from a double. The seconds are floor(d) and the nanoseconds the
  // remainder truncated toward zero, so Duration(-0.5) is {-1, 500000000}. Values outside the
  // signed 32-bit second range are not supported; they give the nearest end of that range, and
  // NaN gives zero, so that no input makes the conversion undefined.
  explicit Duration(double d) : sec(0), nsec(0) {
    if (std::isnan(d)) return;
    if (d < -2147483648.0) {
      sec = INT32_MIN;
    } else if (d >= 2147483648.0) {
      sec = INT32_MAX;
      nsec = 999999999;
    } else {
      sec = static_cast<int32_t>(std::floor(d));
      nsec = static_cast<int32_t>((d - sec) * 1e9);
      normalize();
    }
  }

  // Duration(sec, nsec): any pair, normalised: Duration(0, -1) is {-1, 999999999}.
  Duration(int32_t s, int32_t ns) : sec(s), nsec(ns) { normalize(); }

  // Carries whole seconds out of `nsec`, or borrows them when `nsec` is negative, until `nsec`
  // lies in [0, 999999999]. An exact negative multiple such as {0, -1000000000} becomes {-1, 0}.
  // The carry is computed in 64 bits, so it never overflows; seconds carried past the 32-bit
  // range wrap around, as the difference of two stamps more than 68 years apart does.
  void normalize() {
    constexpr int64_t kBillion = 1000000000;
    int64_t s = sec;
    int64_t ns = nsec;
    if (ns > kBillion - 1) {
      s += ns / kBillion;
      ns %= kBillion;
    } else if (ns < 0) {
      const int64_t borrow = (kBillion - 1 - ns) / kBillion;
      s -= borrow;
      ns += borrow * kBillion;
    }
    sec = static_cast<int32_t>(s);
    nsec = static_cast<int32_t>(ns);
  }

  // The span in seconds.
  double toSec() const { return nsec * 1e-9 + sec; }
};

// A time stamp: unsigned seconds and nanoseconds, compared field by field.
class Time {
 public:
  // Seconds and nanoseconds, kept as built.
  uint32_t sec;
  uint32_t nsec;

  // The zero stamp, which asks for the latest available data.
  Time() : sec(0), nsec(0) {}

  // Stores both values unchanged, without normalising: Time(1, 1500000000) keeps its
  // nanoseconds and sorts between Time(1, 999999999) and Time(2, 0).
  Time(uint32_t s, uint32_t ns) : sec(s), nsec(ns) {}

  // fromSec(t): the stamp of t seconds, defined for 0 <= t < 2^32. The nanoseconds are truncated,
  // not rounded: fromSec(4.35) is {4, 349999999} while fromSec(1.5) is {1, 500000000}. Outside
  // that range, where no stamp is meant, negative values and NaN give zero and larger values
  // {4294967295, 999999999}, so that no input makes the conversion undefined.
  static Time fromSec(double t) {
    if (!(t >= 0.0)) return Time();
    if (t >= 4294967296.0) return Time(UINT32_MAX, 999999999);
    const auto whole = static_cast<uint32_t>(std::floor(t));
    return Time(whole, static_cast<uint32_t>((t - static_cast<double>(whole)) * 1e9));
  }

  // The stamp in seconds.
  double toSec() const { return static_cast<double>(sec) + static_cast<double>(nsec) * 1e-9; }

  // True for the zero stamp, which asks for the latest data.
  bool isZero() const { return sec == 0 && nsec == 0; }

  // Comparisons on (sec, nsec), seconds first.
  bool operator==(const Time& other) const { return sec == other.sec && nsec == other.nsec; }
  bool operator<(const Time& other) const {
    return sec < other.sec || (sec == other.sec && nsec < other.nsec);
  }
  bool operator>(const Time& other) const { return other < *this; }
  bool operator<=(const Time& other) const { return !(*this > other); }

  // TIME_MAX(): the largest stamp, with both fields at 4294967295 (the nanoseconds too, so it
  // sorts after every normalised stamp). One process-wide object, built on first use; concurrent
  // first calls are safe.
  static const Time& TIME_MAX() {
    static const Time max_time(UINT32_MAX, UINT32_MAX);
    return max_time;
  }
};

// t + d: exact while the sum stays non-negative and below 2^32 seconds. A sum past the last
// stamp is TIME_MAX() and one before zero is zero, never a stamp wrapped around: a history's
// window reaching beyond the end of time must keep the entries it holds, not drop them.
inline Time operator+(const Time& t, const Duration& d) {
  constexpr int64_t kBillion = 1000000000;
  const int64_t total = static_cast<int64_t>(t.sec) * kBillion + static_cast<int64_t>(t.nsec) +
                        static_cast<int64_t>(d.sec) * kBillion + static_cast<int64_t>(d.nsec);
  if (total < 0) return Time();
  if (total / kBillion > UINT32_MAX) return Time::TIME_MAX();
  return Time(static_cast<uint32_t>(total / kBillion), static_cast<uint32_t>(total % kBillion));
}

// a - b: the normalised span between two stamps. Each field difference is taken in unsigned
// 32-bit arithmetic and read back as signed, so stamps up to 68 years apart subtract exactly.
inline Duration operator-(const Time& a, const Time& b) {
  return Duration(static_cast<int32_t>(a.sec - b.sec), static_cast<int32_t>(a.nsec - b.nsec));
}

// secondsBetween(a, b): a - b in seconds, taken from the stamps' 64-bit nanosecond counts
// (seconds × 1e9 + nanoseconds), so that any two stamps give their real distance where `a - b`,
// a 32-bit span, wraps: secondsBetween(Time(4294967290, 0), Time(1, 0)) is 4294967289.0. Where the
// span does not wrap the value is exactly (a - b).toSec(). Texts and interpolation ratios use this.
inline double secondsBetween(const Time& a, const Time& b) {
  constexpr int64_t kBillion = 1000000000;
  const int64_t count = (static_cast<int64_t>(a.sec) - static_cast<int64_t>(b.sec)) * kBillion +
                        (static_cast<int64_t>(a.nsec) - static_cast<int64_t>(b.nsec));
  // Split as a normalised span is, seconds rounded down, so that the sum below is the very one
  // Duration::toSec computes.
  int64_t sec = count / kBillion;
  int64_t nsec = count % kBillion;
  if (nsec < 0) {
    nsec += kBillion;
    --sec;
  }
  return static_cast<double>(nsec) * 1e-9 + static_cast<double>(sec);
}

// Writes the stamp as "<seconds>.<nanoseconds as nine digits>", the time library's form:
// Time(1, 5) is "1.000000005". Nanoseconds of a stamp built unnormalised are written as stored.
// The stream's formatting is left as it was.
VORN_EXPORT std::ostream& operator<<(std::ostream& os, const Time& t);

// Writes the span in the same form, with a minus sign for a negative one: Duration(-0.5) is
// "-0.500000000".
VORN_EXPORT std::ostream& operator<<(std::ostream& os, const Duration& d);

}  // namespace vorn

#endif  // VORN_TIME_H
