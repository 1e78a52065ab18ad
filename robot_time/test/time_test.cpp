// Time points: reading seconds and nanosecond counts, normalisation, arithmetic with durations
// and its range, ordering, the named constants and the printed form.
#include "robot/time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iomanip>
#include <iterator>
#include <limits>
#include <sstream>
#include <string>

#include "as_text.h"

namespace {

using robot::Duration;
using robot::SteadyTime;
using robot::Time;
using robot::WallDuration;
using robot::WallTime;

// Failure texts are compared for exact equality through thrownMessage, so a rewording in the
// library fails these tests. Only time points use this text; a difference out of range is reported
// by the duration type with wording of its own.
constexpr char kOutOfDualRange[] = "Time is out of dual 32-bit range";

// The fraction is rounded after the floor is taken, so rounding can still reach a full second:
// 0.9999999996 has floor 0 and 999999999.6 ns left, which rounds to 1000000000 and must become
// second 1 with 0 ns. The last row is 2^32 - 1, the largest value the unsigned seconds field
// holds.
TEST(Time, FromSecTakesTheFloorAndRoundsTheNanosecondsHalfAway) {
  struct Case {
    const char* name;
    double seconds;
    uint32_t sec;
    uint32_t nsec;
  };
  const Case cases[] = {
      {"zero", 0.0, 0, 0},
      {"one and a half", 1.5, 1, 500000000},
      {"half nanosecond rounds away from zero", 2.5e-9, 0, 3},
      {"rounding carries into seconds", 0.9999999996, 1, 0},
      {"last representable second", 4294967295.0, 4294967295u, 0},
  };
  for (const Case& c : cases) {
    const Time t(c.seconds);
    EXPECT_EQ(t.sec, c.sec) << "row " << c.name;
    EXPECT_EQ(t.nsec, c.nsec) << "row " << c.name;
  }
}

// The rows pin the order of the checks. Minus infinity is both negative and not finite, and the
// sign wins; NaN compares false with zero, so it passes the sign check and is caught as not
// finite. 2^32 fits a 64-bit integer, so only the narrower range check can refuse it.
TEST(Time, FromSecChecksSignThenFinitenessThenRangeAndKeepsTheOldValue) {
  struct Case {
    const char* name;
    double seconds;
    const char* message;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"minus one nanosecond", -1e-9, "Time cannot be negative."},
      {"minus infinity", -inf, "Time cannot be negative."},
      {"NaN", std::nan(""), "Time has to be finite."},
      {"plus infinity", inf, "Time has to be finite."},
      {"1e19", 1e19, "Time is out of 64-bit integer range"},
      {"2^63", 9223372036854775808.0, "Time is out of 64-bit integer range"},
      {"2^32", 4294967296.0, kOutOfDualRange},
  };
  for (const Case& c : cases) {
    // A non-zero start value makes a partial write visible: had fromSec stored the seconds before
    // throwing, the comparison with Time(3, 4) would fail.
    Time t(3, 4);
    EXPECT_EQ(thrownMessage([&] { t.fromSec(c.seconds); }), c.message) << "row " << c.name;
    EXPECT_EQ(t, Time(3, 4)) << "row " << c.name;
  }
  EXPECT_EQ(thrownMessage([] { Time(-1.0); }), "Time cannot be negative.");
}

TEST(Time, ConstructorCarriesNanosecondsIntoSeconds) {
  EXPECT_EQ(Time(0, 1500000000).sec, 1u);
  EXPECT_EQ(Time(0, 1500000000).nsec, 500000000u);
  // The carry lands exactly on the maximum: 4294967294 s plus 1999999999 ns is 4294967295 s and
  // 999999999 ns. The next two lines carry out of the last second instead, giving 2^32 seconds,
  // which must throw.
  EXPECT_EQ(Time(4294967294u, 1999999999u), robot::TIME_MAX);
  EXPECT_EQ(thrownMessage([] { Time(4294967295u, 1000000000u); }), kOutOfDualRange);
  EXPECT_EQ(thrownMessage([] { WallTime(4294967295u, 1000000000u); }), kOutOfDualRange);
}

TEST(Time, NormalisationFunctionsCheckTheTimeRange) {
  uint64_t sec = 4294967294u;
  uint64_t nsec = 1000000001;
  robot::normalizeSecNSec(sec, nsec);
  EXPECT_EQ(sec, 4294967295u);
  EXPECT_EQ(nsec, 1u);
  // The addition runs inside the call and turns the 1 ns left by the previous step into
  // 1000000000, a whole second on top of the last representable one.
  EXPECT_EQ(thrownMessage([&] { robot::normalizeSecNSec(sec, nsec += 999999999); }),
            kOutOfDualRange);
  // A carry too large for the sum to be formed without wrapping is refused, not wrapped.
  sec = std::numeric_limits<uint64_t>::max();
  nsec = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(thrownMessage([&] { robot::normalizeSecNSec(sec, nsec); }), kOutOfDualRange);

  // A negative count borrows whole seconds until the nanoseconds are non-negative: -1500000000
  // needs two, leaving 2 - 2 = 0 s and 500000000 ns.
  int64_t s = 2;
  int64_t n = -1500000000;
  robot::normalizeSecNSecUnsigned(s, n);
  EXPECT_EQ(s, 0);
  EXPECT_EQ(n, 500000000);
  // Borrowing here would give -1 s and 999999999 ns, below the range. Both arguments must keep
  // their values, because the function works on them in place and a caller may go on using them
  // after the throw.
  s = 0;
  n = -1;
  EXPECT_EQ(thrownMessage([&] { robot::normalizeSecNSecUnsigned(s, n); }), kOutOfDualRange);
  EXPECT_EQ(s, 0);
  EXPECT_EQ(n, -1);
  s = 4294967296;
  n = 0;
  EXPECT_EQ(thrownMessage([&] { robot::normalizeSecNSecUnsigned(s, n); }), kOutOfDualRange);
  // Pairs whose carry would leave the 64-bit range are refused before it is formed.
  s = std::numeric_limits<int64_t>::max();
  n = std::numeric_limits<int64_t>::max();
  EXPECT_EQ(thrownMessage([&] { robot::normalizeSecNSecUnsigned(s, n); }), kOutOfDualRange);
  EXPECT_EQ(s, std::numeric_limits<int64_t>::max());
  // This is the borrowing counterpart of the pair above: one second less than the smallest 64-bit
  // value cannot be represented.
  s = std::numeric_limits<int64_t>::min();
  n = -1;
  EXPECT_EQ(thrownMessage([&] { robot::normalizeSecNSecUnsigned(s, n); }), kOutOfDualRange);
  EXPECT_EQ(n, -1);
}

TEST(Time, NanosecondCountsRoundTripUpToTheMaximum) {
  EXPECT_EQ(robot::TIME_MAX.toNSec(), 4294967295999999999u);
  EXPECT_EQ(Time().fromNSec(4294967295999999999u), robot::TIME_MAX);
  EXPECT_EQ(Time().fromNSec(1500000000), Time(1, 500000000));
  Time t(7, 0);
  // This is one nanosecond past TIME_MAX, and the first count whose seconds, 4294967296, no longer
  // fit 32 bits.
  EXPECT_EQ(thrownMessage([&] { t.fromNSec(4294967296000000000u); }), kOutOfDualRange);
  EXPECT_EQ(t, Time(7, 0));
  EXPECT_DOUBLE_EQ(Time(2, 250000000).toSec(), 2.25);
}

TEST(Time, DifferenceOfTwoPointsIsASignedDuration) {
  EXPECT_EQ(Time(1, 0) - Time(2, 0), Duration(-1, 0));
  // Seconds and nanoseconds are subtracted separately and then normalised: 1 s and -100 ns become
  // 0 s and 999999900 ns. In the next line the same rule writes minus one nanosecond as -1 s plus
  // 999999999 ns.
  EXPECT_EQ(Time(2, 100) - Time(1, 200), Duration(0, 999999900));
  EXPECT_EQ(WallTime(0, 0) - WallTime(0, 1), WallDuration(-1, 999999999));
  // The span of 4294967295 s is valid for a time but exceeds the signed 32-bit seconds of a
  // duration, which end at 2147483647.
  EXPECT_EQ(thrownMessage([] { robot::TIME_MAX - Time(); }),
            "Duration is out of dual 32-bit range");
}

TEST(Time, AddingADurationStaysInsideTheTimeRange) {
  EXPECT_EQ(Time(1, 600000000) + Duration(0, 600000000), Time(2, 200000000));
  EXPECT_EQ(Time(1, 0) + Duration(-0.5), Time(0, 500000000));
  EXPECT_EQ(Time(1, 0) - Duration(0, 1), Time(0, 999999999));
  EXPECT_EQ(SteadyTime(5, 0) - WallDuration(-1, 0), SteadyTime(6, 0));
  EXPECT_EQ(thrownMessage([] { Time(0, 0) - Duration(0, 1); }), kOutOfDualRange);
  EXPECT_EQ(thrownMessage([] { robot::TIME_MAX + Duration(0, 1); }), kOutOfDualRange);

  Time t(10, 0);
  EXPECT_EQ(t += Duration(1, 0), Time(11, 0));
  EXPECT_EQ(t -= Duration(0, 500000000), Time(10, 500000000));
  // 10.5 s minus 11 s falls below zero, so the compound operator must throw before it changes t.
  EXPECT_EQ(thrownMessage([&] { t -= Duration(11, 0); }), kOutOfDualRange);
  EXPECT_EQ(t, Time(10, 500000000));
}

// The array is strictly ascending, so the order of the indices predicts each operator's answer for
// every pair, equal ones included. 2147483648 is 2^31: compared as signed seconds it would turn
// negative and sort before zero.
TEST(Time, ComparesUnsignedSecondsThenNanoseconds) {
  const Time ordered[] = {Time(),     robot::TIME_MIN,      Time(0, 999999999),
                          Time(1, 0), Time(2147483648u, 0), robot::TIME_MAX};
  for (size_t i = 0; i < std::size(ordered); ++i) {
    for (size_t j = 0; j < std::size(ordered); ++j) {
      const Time& a = ordered[i];
      const Time& b = ordered[j];
      SCOPED_TRACE(testing::Message() << "rows " << i << " and " << j);
      EXPECT_EQ(a == b, i == j);
      EXPECT_EQ(a != b, i != j);
      EXPECT_EQ(a < b, i < j);
      EXPECT_EQ(a > b, i > j);
      EXPECT_EQ(a <= b, i <= j);
      EXPECT_EQ(a >= b, i >= j);
    }
  }
  EXPECT_TRUE(Time().isZero());
  EXPECT_TRUE(Time().is_zero());
  // The smallest named time is one nanosecond, not zero, because the zero value doubles as
  // UNINITIALIZED.
  EXPECT_FALSE(robot::TIME_MIN.isZero());
}

TEST(Time, NamedConstantsHoldTheirValuesInAllThreeTypes) {
  EXPECT_EQ(robot::TIME_MAX.sec, 4294967295u);
  EXPECT_EQ(robot::TIME_MAX.nsec, 999999999u);
  EXPECT_EQ(robot::TIME_MIN.sec, 0u);
  EXPECT_EQ(robot::TIME_MIN.nsec, 1u);
  EXPECT_EQ(Time::MAX, robot::TIME_MAX);
  EXPECT_EQ(Time::MIN, robot::TIME_MIN);
  EXPECT_EQ(Time::UNINITIALIZED, Time::ZERO);
  EXPECT_TRUE(Time::ZERO.isZero());
  // The constants belong to different types, so their nanosecond counts are compared instead of
  // the objects.
  EXPECT_EQ(WallTime::MAX.toNSec(), robot::TIME_MAX.toNSec());
  EXPECT_EQ(SteadyTime::MIN.toNSec(), 1u);
  EXPECT_TRUE(SteadyTime::UNINITIALIZED.isZero());
}

// The zero padding carries meaning: without it, 1 s and 5 ns would print as 1.5 and read as one
// and a half seconds.
TEST(Time, PrintsSecondsAndNineDigitNanoseconds) {
  EXPECT_EQ(printed(Time(1, 5)), "1.000000005");
  EXPECT_EQ(printed(Time(5, 0)), "5.000000000");
  EXPECT_EQ(printed(robot::TIME_MAX), "4294967295.999999999");
  EXPECT_EQ(printed(WallTime(12, 340000000)), "12.340000000");
  EXPECT_EQ(printed(SteadyTime(0, 1)), "0.000000001");
}

TEST(Time, PrintingRestoresTheStreamsFlagsFillAndWidth) {
  // Left alignment reaches the seconds only; the nanoseconds stay a right-aligned fraction.
  std::ostringstream os;
  // The width of 3 applies to the seconds, so 1 is padded to 1## before the fraction follows.
  os << std::left << std::setfill('#') << std::setw(3);
  const std::ios_base::fmtflags flags = os.flags();
  os << Time(1, 5);
  EXPECT_EQ(os.flags(), flags);
  EXPECT_EQ(os.fill(), '#');
  EXPECT_EQ(os.width(), 3);
  // The width is still 3 at this point, so it has to be cleared or the space would be padded too.
  // The 42 shows that later output is formatted normally.
  os << std::setw(0) << ' ' << 42;
  EXPECT_EQ(os.str(), "1##.000000005 42");
}

}  // namespace
