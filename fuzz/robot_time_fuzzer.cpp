// Drives the time library's values with arbitrary numbers: construction, normalisation,
// conversions, arithmetic, comparison, text output and rates. Every operation is checked
// against the exact value computed in 128-bit nanoseconds: it must either give that value,
// normalised, or throw a plain std::runtime_error with the one message the library documents
// for that input, leaving the object as documented. Anything else is a finding.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>
#include <typeinfo>

#include "fuzz_support.h"
#include "robot/time.h"

namespace {

using vorn_fuzz::anyDouble;
using vorn_fuzz::check;
using vorn_fuzz::finding;

using Nanos = __int128;

// The texts are compared whole with strcmp, so any rewording in the library has to be repeated
// here or the run reports a wrong message.
constexpr const char* kTimeNegative = "Time cannot be negative.";
constexpr const char* kTimeNotFinite = "Time has to be finite.";
constexpr const char* kTime64 = "Time is out of 64-bit integer range";
constexpr const char* kTimeDual = "Time is out of dual 32-bit range";
constexpr const char* kDurationNotFinite = "Duration has to be finite.";
constexpr const char* kDuration64 = "Duration is out of 64-bit integer range";
constexpr const char* kDurationDual = "Duration is out of dual 32-bit range";
constexpr const char* kRateInvalid =
    "Rate frequency must be positive and finite, with a cycle time within the duration range";

// Being 128-bit, this constant widens every product and quotient it takes part in, so the expected
// values cannot wrap where the library's 64-bit ones might.
constexpr Nanos kBillion = 1000000000;
// 2^63 is exact as a double while the largest int64_t is not, which is why the range tests below
// use >= against this value.
constexpr double kTwo63 = 9223372036854775808.0;
// The accepted ranges follow the library's own limits, so changing those limits moves the boundary
// between expected success and expected throw.
const Nanos kTimeMaxNanos = static_cast<Nanos>(robot::TIME_MAX.toNSec());
const Nanos kDurationMinNanos = robot::DURATION_MIN.toNSec();
const Nanos kDurationMaxNanos = robot::DURATION_MAX.toNSec();

bool timeInRange(Nanos n) { return n >= 0 && n <= kTimeMaxNanos; }
bool durationInRange(Nanos n) { return n >= kDurationMinNanos && n <= kDurationMaxNanos; }

// Runs `op`, which must throw exactly `expected` (null: must not throw). A throw must be a plain
// std::runtime_error, never a subclass or another type. Returns whether `op` threw.
bool expect(const char* expected, const std::function<void()>& op) {
  try {
    op();
  } catch (const std::runtime_error& e) {
    // The handler also catches subclasses such as std::range_error; typeid on the reference gives
    // the dynamic type and tells them apart.
    if (typeid(e) != typeid(std::runtime_error)) finding("exception of another type", e.what());
    // This test has to stay ahead of the strcmp, which cannot take a null `expected`.
    if (expected == nullptr) finding("unexpected throw", e.what());
    if (std::strcmp(e.what(), expected) != 0) finding("wrong message", e.what());
    return true;
  } catch (...) {
    finding("exception not derived from std::runtime_error");
  }
  if (expected != nullptr) finding("missing throw", expected);
  return false;
}

// The documented failure of Time fromSec for `t`, null when it succeeds.
const char* timeFromSecError(double t) {
  // The order of the tests decides the message. Minus infinity is below zero and counts as
  // negative, NaN fails that comparison and is reported as not finite, and -0.0 passes both.
  // Further on, 1e19 gives the 64-bit message and 5e9 the dual 32-bit one.
  if (t < 0) return kTimeNegative;
  if (!std::isfinite(t)) return kTimeNotFinite;
  if (t >= kTwo63) return kTime64;
  // The floor admits a fraction above the last second: 4294967295.5 is valid, 4294967296.0 is not.
  // Doubles just below 2^32 are about 477 ns apart, so rounding to nanoseconds cannot carry a
  // valid input past the limit.
  if (std::floor(t) > 4294967295.0) return kTimeDual;
  return nullptr;
}

// Durations may be negative, so both ends are tested. Floor matches the way a pair is stored:
// -2147483647.5 becomes second -2147483648 plus 500000000 ns and fits, while -2147483648.5 floors
// to -2147483649 and is refused.
const char* durationFromSecError(double d) {
  if (!std::isfinite(d)) return kDurationNotFinite;
  if (d <= -kTwo63 || d >= kTwo63) return kDuration64;
  if (std::floor(d) < -2147483648.0 || std::floor(d) > 2147483647.0) return kDurationDual;
  return nullptr;
}

template <class T>
void checkNormalisedTime(const T& t) {
  check(t.nsec < kBillion, "time not normalised");
}

// The sign lives in `sec` alone and `nsec` counts upwards from it, so -0.5 s is held as sec -1,
// nsec 500000000. As `nsec` is signed here, the lower bound needs its own test.
template <class D>
void checkNormalisedDuration(const D& d) {
  check(d.nsec >= 0 && d.nsec < kBillion, "duration not normalised");
}

// A value built from seconds lies within rounding of them: half a nanosecond plus the spacing
// of doubles at that size.
void checkNearSeconds(Nanos nanos, double seconds) {
  // The comparison is made in doubles, so the tolerance has a fixed part of 1 ns and a relative
  // part of four epsilons. Near 4e9 seconds the relative part dominates, at roughly 3.6
  // microseconds.
  const double error = std::fabs(static_cast<double>(nanos) * 1e-9 - seconds);
  check(error <= 1e-9 + 4 * std::fabs(seconds) * std::numeric_limits<double>::epsilon(),
        "value far from its seconds");
}

// The cast to a signed 128-bit value comes before any arithmetic, so the difference of two times
// can go below zero instead of wrapping.
Nanos nanosOf(const robot::Time& t) { return static_cast<Nanos>(t.toNSec()); }
Nanos nanosOf(const robot::Duration& d) { return d.toNSec(); }

// Compares the stored pairs and not the values: 1 s + 0 ns and 0 s + 1000000000 ns would count as
// different. It also keeps these checks independent of the library's own operator==.
bool sameValue(const robot::Time& a, const robot::Time& b) {
  return a.sec == b.sec && a.nsec == b.nsec;
}
bool sameValue(const robot::Duration& a, const robot::Duration& b) {
  return a.sec == b.sec && a.nsec == b.nsec;
}

// The text a value must print as, written independently of the library.
std::string expectedText(const robot::Time& t) {
  char text[32];
  std::snprintf(text, sizeof text, "%u.%09u", t.sec, t.nsec);
  return text;
}

std::string expectedText(const robot::Duration& d) {
  char text[40];
  // A negative value with a fraction is stored as the second below plus a positive remainder, so
  // both parts are converted back. For -1.25 s the pair (-2, 750000000) prints -1 and 250000000.
  // For -0.25 s the pair is (-1, 750000000); sec + 1 is 0, which prints no sign, so the minus is
  // added by hand.
  if (d.sec < 0 && d.nsec != 0) {
    std::snprintf(text, sizeof text, "%s%d.%09d", d.sec == -1 ? "-" : "", d.sec + 1,
                  static_cast<int>(kBillion - d.nsec));
  } else {
    std::snprintf(text, sizeof text, "%d.%09d", d.sec, d.nsec);
  }
  return text;
}

// Writes `value` to a stream carrying arbitrary formatting and checks the text and that the
// stream's flags, fill and width come back as they were.
template <class V>
void checkText(FuzzedDataProvider& in, const V& value) {
  std::ostringstream os;
  // The base flags are cleared, which leaves integers in decimal; every other flag in the low 16
  // bits may be set.
  os.flags(static_cast<std::ios_base::fmtflags>(in.ConsumeIntegral<uint16_t>()) &
           ~std::ios_base::basefield);
  os.fill(in.ConsumeIntegral<char>());
  const std::streamsize width = in.ConsumeIntegralInRange<int>(0, 3);
  // Standard inserters reset the width to 0 after use, so a non-zero width here shows whether the
  // library puts it back.
  os.width(width);
  const std::ios_base::fmtflags flags = os.flags();
  const char fill = os.fill();
  os << value;
  check(os.flags() == flags && os.fill() == fill && os.width() == width,
        "stream formatting not restored");
  // With a width, showpos or showbase set, only the restoring of the stream is checked, since
  // those settings may alter the text.
  if (width == 0 && (flags & (std::ios_base::showpos | std::ios_base::showbase)) == 0) {
    check(os.str() == expectedText(value), "wrong text", os.str().c_str());
  }
}

// The six comparisons of normalised values agree with their nanosecond order.
template <class V>
void checkOrder(const V& a, const V& b) {
  // Both values must be normalised. Otherwise two different pairs could stand for the same
  // nanoseconds, and a comparison field by field would disagree with the order expected here.
  const Nanos x = nanosOf(a);
  const Nanos y = nanosOf(b);
  check((a < b) == (x < y) && (a > b) == (x > y) && (a <= b) == (x <= y) && (a >= b) == (x >= y) &&
            (a == b) == (x == y) && (a != b) == (x != y),
        "comparison disagrees with the value");
}

// The values carried from one step to the next, so that operations also meet the results of
// earlier ones. There are two of each kind to give binary operations distinct operands. Times need
// no flag because their failed operations must leave them unchanged.
struct Registers {
  robot::Time time[2];
  robot::Duration duration[2];
  // A duration whose fromNSec threw may keep an unnormalised pair, as documented.
  bool normalised[2] = {true, true};
};

// Subtracting a duration is expected to go through its negation. For -2147483648 s the negation,
// 2147483648 s, does not fit, so the duration error is due whatever the time is, even where the
// final sum would be in range.
void checkTimeSum(const robot::Time& t, const robot::Duration& d, bool minus) {
  if (minus && !durationInRange(-nanosOf(d))) {
    expect(kDurationDual, [&] { (void)(t - d); });
    return;
  }
  const Nanos exact = nanosOf(t) + (minus ? -nanosOf(d) : nanosOf(d));
  robot::Time result;
  if (!expect(timeInRange(exact) ? nullptr : kTimeDual, [&] { result = minus ? t - d : t + d; })) {
    check(nanosOf(result) == exact, "wrong time sum");
    checkNormalisedTime(result);
  }
  // The compound forms give the same answer, or leave the time as it was.
  robot::Time compound = t;
  // Run on a copy, so a throw can be compared with the original `t` and a success with the result
  // of the plain operator.
  const bool threw = expect(timeInRange(exact) ? nullptr : kTimeDual, [&] {
    if (minus) {
      compound -= d;
    } else {
      compound += d;
    }
  });
  check(sameValue(compound, threw ? t : result), "compound time sum differs");
}

// Unlike the subtraction from a time, only the final difference has to fit: -1 s minus -2147483648
// s is 2147483647 s and must succeed, although the second operand cannot be negated.
void checkDurationSum(const robot::Duration& a, const robot::Duration& b, bool minus) {
  const Nanos exact = nanosOf(a) + (minus ? -nanosOf(b) : nanosOf(b));
  const char* error = durationInRange(exact) ? nullptr : kDurationDual;
  robot::Duration result;
  if (!expect(error, [&] { result = minus ? a - b : a + b; })) {
    check(nanosOf(result) == exact, "wrong duration sum");
    checkNormalisedDuration(result);
  }
  robot::Duration compound = a;
  const bool threw = expect(error, [&] {
    if (minus) {
      compound -= b;
    } else {
      compound += b;
    }
  });
  check(sameValue(compound, threw ? a : result), "compound duration sum differs");
}

// Scaling is held to the rules of fromSec applied to the double product, so the expected error
// comes from the same function. A NaN or infinite product must give the not-finite message. The
// result is compared within rounding, because the product itself is inexact.
void checkScale(const robot::Duration& d, double scale) {
  const double product = d.toSec() * scale;
  const char* error = durationFromSecError(product);
  robot::Duration result;
  if (!expect(error, [&] { result = d * scale; })) {
    checkNormalisedDuration(result);
    checkNearSeconds(nanosOf(result), product);
  }
  robot::Duration compound = d;
  const bool threw = expect(error, [&] { compound *= scale; });
  check(sameValue(compound, threw ? d : result), "compound scale differs");
}

// The free normalisers on arbitrary pairs: the exact value when it fits, otherwise the range
// error with the arguments untouched.
void checkNormalizers(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0: {
      uint64_t s = in.ConsumeIntegral<uint64_t>(), n = in.ConsumeIntegral<uint64_t>();
      const uint64_t s0 = s, n0 = n;
      // The carry can reach 18446744073 seconds, so the sum may pass 64 bits and is formed in 128.
      // For s = 4294967294 and n = 1500000000 it gives 4294967295 with 500000000 left; one more
      // second in `s` must throw.
      const Nanos sec = static_cast<Nanos>(s0) + n0 / kBillion;
      if (expect(sec <= 4294967295 ? nullptr : kTimeDual, [&] { robot::normalizeSecNSec(s, n); })) {
        check(s == s0 && n == n0, "normalizeSecNSec changed its arguments");
      } else {
        check(s == sec && n == n0 % kBillion, "normalizeSecNSec wrong");
      }
      break;
    }
    case 1: {
      uint32_t s = in.ConsumeIntegral<uint32_t>(), n = in.ConsumeIntegral<uint32_t>();
      const uint32_t s0 = s, n0 = n;
      const Nanos sec = static_cast<Nanos>(s0) + n0 / kBillion;
      if (!expect(sec <= 4294967295 ? nullptr : kTimeDual,
                  [&] { robot::normalizeSecNSec(s, n); })) {
        check(s == sec && n == n0 % kBillion, "normalizeSecNSec (32-bit) wrong");
      }
      break;
    }
    case 2: {
      const bool as_time = in.ConsumeBool();
      int64_t s = in.ConsumeIntegral<int64_t>(), n = in.ConsumeIntegral<int64_t>();
      const int64_t s0 = s, n0 = n;
      const Nanos total = static_cast<Nanos>(s0) * kBillion + n0;
      // The % operator truncates towards zero, so a billion is added and the remainder taken again
      // to make it non-negative. For a total of -1 ns the rest is 999999999 and the second is (-1
      // - 999999999) / 1000000000 = -1.
      const Nanos rest = ((total % kBillion) + kBillion) % kBillion;
      const Nanos sec = (total - rest) / kBillion;
      const bool fits =
          as_time ? sec >= 0 && sec <= 4294967295 : sec >= -2147483648LL && sec <= 2147483647;
      const char* error = fits ? nullptr : (as_time ? kTimeDual : kDurationDual);
      const bool threw = expect(error, [&] {
        if (as_time) {
          robot::normalizeSecNSecUnsigned(s, n);
        } else {
          robot::normalizeSecNSecSigned(s, n);
        }
      });
      if (threw) {
        check(s == s0 && n == n0, "normaliser changed its arguments");
      } else {
        check(s == sec && n == rest, "normaliser wrong");
      }
      break;
    }
    default: {
      int32_t s = in.ConsumeIntegral<int32_t>(), n = in.ConsumeIntegral<int32_t>();
      const Nanos total = static_cast<Nanos>(s) * kBillion + n;
      if (!expect(durationInRange(total) ? nullptr : kDurationDual,
                  [&] { robot::normalizeSecNSecSigned(s, n); })) {
        // Rebuilding the total and bounding `n` is enough, since only one pair with `n` below a
        // billion gives a particular total.
        check(static_cast<Nanos>(s) * kBillion + n == total && n >= 0 && n < kBillion,
              "normalizeSecNSecSigned (32-bit) wrong");
      }
      break;
    }
  }
}

// Performs one operation on the registers, chosen by the input. Each draw consumes input, so
// adding, removing or reordering draws or cases changes what saved inputs do.
void step(FuzzedDataProvider& in, Registers& r) {
  const int i = in.ConsumeBool() ? 1 : 0;
  robot::Time& t = r.time[i];
  robot::Duration& d = r.duration[i];
  switch (in.ConsumeIntegralInRange<int>(0, 13)) {
    case 0: {
      const uint32_t s = in.ConsumeIntegral<uint32_t>(), n = in.ConsumeIntegral<uint32_t>();
      const Nanos exact = static_cast<Nanos>(s) * kBillion + n;
      robot::Time built;
      // Built in a local value and copied to the register only on success, so a refused pair
      // leaves the register usable.
      if (!expect(timeInRange(exact) ? nullptr : kTimeDual, [&] { built = robot::Time(s, n); })) {
        check(nanosOf(built) == exact, "Time(sec, nsec) wrong");
        checkNormalisedTime(built);
        t = built;
      }
      break;
    }
    case 1: {
      const double seconds = anyDouble(in);
      const robot::Time before = t;
      const bool by_constructor = in.ConsumeBool();
      // Both routes must fail alike and keep the old value: a throwing constructor never reaches
      // the assignment, while fromSec has to leave the object alone by itself.
      if (expect(timeFromSecError(seconds), [&] {
            if (by_constructor) {
              t = robot::Time(seconds);
            } else {
              t.fromSec(seconds);
            }
          })) {
        check(sameValue(t, before), "failed Time fromSec changed the time");
      } else {
        checkNormalisedTime(t);
        checkNearSeconds(nanosOf(t), seconds);
      }
      break;
    }
    case 2: {
      const uint64_t n = in.ConsumeIntegral<uint64_t>();
      const robot::Time before = t;
      if (expect(timeInRange(n) ? nullptr : kTimeDual, [&] { t.fromNSec(n); })) {
        check(sameValue(t, before), "failed Time fromNSec changed the time");
      } else {
        check(nanosOf(t) == static_cast<Nanos>(n), "Time fromNSec wrong");
        checkNormalisedTime(t);
      }
      break;
    }
    case 3: {
      const int32_t s = in.ConsumeIntegral<int32_t>(), n = in.ConsumeIntegral<int32_t>();
      const Nanos exact = static_cast<Nanos>(s) * kBillion + n;
      robot::Duration built;
      if (!expect(durationInRange(exact) ? nullptr : kDurationDual,
                  [&] { built = robot::Duration(s, n); })) {
        check(nanosOf(built) == exact, "Duration(sec, nsec) wrong");
        checkNormalisedDuration(built);
        d = built;
        r.normalised[i] = true;
      }
      break;
    }
    case 4: {
      const double seconds = anyDouble(in);
      const robot::Duration before = d;
      const bool by_constructor = in.ConsumeBool();
      if (expect(durationFromSecError(seconds), [&] {
            if (by_constructor) {
              d = robot::Duration(seconds);
            } else {
              d.fromSec(seconds);
            }
          })) {
        check(sameValue(d, before), "failed Duration fromSec changed the duration");
      } else {
        checkNormalisedDuration(d);
        checkNearSeconds(nanosOf(d), seconds);
        r.normalised[i] = true;
      }
      break;
    }
    case 5: {
      const int64_t n = in.ConsumeIntegral<int64_t>();
      if (!expect(durationInRange(n) ? nullptr : kDurationDual, [&] { d.fromNSec(n); })) {
        check(nanosOf(d) == n, "Duration fromNSec wrong");
        checkNormalisedDuration(d);
        r.normalised[i] = true;
      } else {
        // A failed fromNSec may have altered the pair, so the old value is not compared and the
        // flag is worked out again from what is stored. Cases 11 and 12 rely on it to skip
        // durations whose order or text is not defined by the value alone.
        r.normalised[i] = d.nsec >= 0 && d.nsec < kBillion;
      }
      break;
    }
    case 6:
      checkTimeSum(t, r.duration[in.ConsumeBool()], in.ConsumeBool());
      break;
    case 7: {
      const robot::Time& other = r.time[1 - i];
      const Nanos exact = nanosOf(t) - nanosOf(other);
      robot::Duration result;
      // Two valid times can lie up to about 4294967295 s apart, twice what a duration holds, so a
      // throw is a normal outcome here.
      if (!expect(durationInRange(exact) ? nullptr : kDurationDual, [&] { result = t - other; })) {
        check(nanosOf(result) == exact, "wrong time difference");
        checkNormalisedDuration(result);
      }
      break;
    }
    case 8:
      checkDurationSum(d, r.duration[in.ConsumeBool()], in.ConsumeBool());
      break;
    case 9: {
      const Nanos exact = -nanosOf(d);
      robot::Duration result;
      // The range is not symmetric: the negation of -2147483648 s exceeds the largest duration and
      // must throw.
      if (!expect(durationInRange(exact) ? nullptr : kDurationDual, [&] { result = -d; })) {
        check(nanosOf(result) == exact, "wrong negation");
      }
      break;
    }
    case 10:
      checkScale(d, anyDouble(in));
      break;
    case 11:
      checkOrder(r.time[0], r.time[1]);
      if (r.normalised[0] && r.normalised[1]) checkOrder(r.duration[0], r.duration[1]);
      check(t.isZero() == (nanosOf(t) == 0) && t.is_zero() == t.isZero(), "isZero wrong");
      checkNearSeconds(nanosOf(t), t.toSec());
      checkNearSeconds(nanosOf(d), d.toSec());
      break;
    case 12:
      checkText(in, t);
      if (r.normalised[i]) checkText(in, d);
      break;
    default: {
      const double frequency = anyDouble(in);
      // Written as !(frequency > 0) so that NaN is refused along with zero and negative numbers.
      if (!(frequency > 0) || !std::isfinite(frequency)) {
        expect(kRateInvalid, [&] { robot::Rate rate(frequency); });
      } else {
        const double period = 1.0 / frequency;
        // The period must fit a duration, but the failure carries the rate's own message. A
        // frequency of 1e-10 gives 1e10 s and is refused; a huge one gives a period that rounds to
        // zero and is accepted.
        expect(durationFromSecError(period) ? kRateInvalid : nullptr, [&] {
          const robot::Rate rate(frequency);
          const robot::Duration cycle(rate);
          checkNormalisedDuration(cycle);
          checkNearSeconds(nanosOf(cycle), period);
          check(sameValue(
                    robot::Duration(robot::WallDuration(rate).sec, robot::WallDuration(rate).nsec),
                    cycle),
                "rate durations differ");
        });
      }
      break;
    }
  }
  // Runs after roughly one step in eight for evenly spread input, and touches no register.
  if (in.ConsumeIntegralInRange<int>(0, 7) == 0) checkNormalizers(in);
}

}  // namespace

// Every input starts with fresh registers, so a finding depends on that input alone. The loop ends
// because each step draws at least one byte while any remain.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  Registers registers;
  while (in.remaining_bytes() > 0) step(in, registers);
  return 0;
}
