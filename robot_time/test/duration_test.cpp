// Durations: reading seconds and nanosecond counts, normalisation, arithmetic and its range,
// ordering, the named constants and the printed form.
#include "robot/duration.h"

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
using robot::WallDuration;

// Compared as a whole with what thrownMessage returns. That helper puts a prefix on any
// robot::Exception, so a change of exception class fails these tests as well as a change of
// wording.
constexpr char kOutOfDualRange[] = "Duration is out of dual 32-bit range";

// The seconds are the floor, so -0.5 becomes -1 s plus 500000000 ns. For 0.9999999996 the fraction
// rounds to 1000000000 ns, which has to carry and give 1 s and 0 ns. The last row keeps a fraction
// above the highest whole second, which is still in range.
TEST(Duration, FromSecTakesTheFloorAndRoundsTheNanosecondsHalfAway) {
  struct Case {
    const char* name;
    double seconds;
    int32_t sec;
    int32_t nsec;
  };
  const Case cases[] = {
      {"half", 0.5, 0, 500000000},
      {"minus half", -0.5, -1, 500000000},
      {"minus one and a half", -1.5, -2, 500000000},
      {"half nanosecond rounds away from zero", 2.5e-9, 0, 3},
      {"minus one nanosecond", -1e-9, -1, 999999999},
      {"rounding carries into seconds", 0.9999999996, 1, 0},
      {"lowest", -2147483648.0, -2147483648, 0},
      {"near highest", 2147483647.5, 2147483647, 500000000},
  };
  for (const Case& c : cases) {
    const Duration d(c.seconds);
    EXPECT_EQ(d.sec, c.sec) << "row " << c.name;
    EXPECT_EQ(d.nsec, c.nsec) << "row " << c.name;
  }
  EXPECT_EQ(Duration(-2147483648.0), robot::DURATION_MIN);
}

// The rows separate three checks: finite, 64-bit, then 32-bit. -2147483648.5 fails the last
// because its floor is -2147483649. Minus infinity gets the finite message here, whereas for a
// Time the negative check comes first. The duration starts at 3 s 4 ns to show that a refused
// value changes neither field.
TEST(Duration, FromSecRefusesWhatItCannotRepresentAndKeepsTheOldValue) {
  struct Case {
    const char* name;
    double seconds;
    const char* message;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"NaN", std::nan(""), "Duration has to be finite."},
      {"plus infinity", inf, "Duration has to be finite."},
      {"minus infinity", -inf, "Duration has to be finite."},
      {"2^63", 9223372036854775808.0, "Duration is out of 64-bit integer range"},
      {"-2^63", -9223372036854775808.0, "Duration is out of 64-bit integer range"},
      {"2^31", 2147483648.0, kOutOfDualRange},
      {"just below the lowest", -2147483648.5, kOutOfDualRange},
  };
  for (const Case& c : cases) {
    Duration d(3, 4);
    EXPECT_EQ(thrownMessage([&] { d.fromSec(c.seconds); }), c.message) << "row " << c.name;
    EXPECT_EQ(d, Duration(3, 4)) << "row " << c.name;
  }
}

// One nanosecond below zero borrows a second: -1 s plus 999999999 ns. An exact multiple such as
// -2000000000 ns moves over whole, with no extra borrow, so -3 s becomes -5 s. The last two pairs
// start at the ends of the range, and the carry or borrow takes them one second past it.
TEST(Duration, ConstructorNormalisesWithTheNanosecondsNeverNegative) {
  EXPECT_EQ(Duration(0, -1).sec, -1);
  EXPECT_EQ(Duration(0, -1).nsec, 999999999);
  EXPECT_EQ(Duration(1, 2000000001), Duration(3, 1));
  EXPECT_EQ(Duration(-3, -2000000000), Duration(-5, 0));
  EXPECT_EQ(thrownMessage([] { Duration(2147483647, 1000000000); }), kOutOfDualRange);
  EXPECT_EQ(thrownMessage([] { Duration(-2147483648, -1); }), kOutOfDualRange);
}

// 5 s less 1.5 s is 3.5 s, held as 3 s and 500000000 ns. The arguments are both input and output,
// so the failing call must not leave a half-normalised pair behind.
TEST(Duration, NormalizeSecNSecSignedBorrowsAndLeavesArgumentsAloneOnError) {
  int64_t sec = 5;
  int64_t nsec = -1500000000;
  robot::normalizeSecNSecSigned(sec, nsec);
  EXPECT_EQ(sec, 3);
  EXPECT_EQ(nsec, 500000000);

  sec = -2147483648;
  nsec = -1;
  EXPECT_EQ(thrownMessage([&] { robot::normalizeSecNSecSigned(sec, nsec); }), kOutOfDualRange);
  EXPECT_EQ(sec, -2147483648);
  EXPECT_EQ(nsec, -1);
}

// In these rows the seconds would leave even 64 bits, and the range error must come instead of a
// wrapped sum. In the last row -1000000001 ns takes one whole second, which still fits at the
// minimum, and then borrows another for the leftover nanosecond, which does not.
TEST(Duration, NormalizeSecNSecSignedRefusesPairsWhoseCarryWouldOverflow) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const struct {
    int64_t sec;
    int64_t nsec;
  } rows[] = {{kMax, 1000000000}, {kMax, kMax}, {kMin, -1}, {kMin, kMin}, {kMin + 1, -1000000001}};
  for (const auto& row : rows) {
    int64_t sec = row.sec;
    int64_t nsec = row.nsec;
    EXPECT_EQ(thrownMessage([&] { robot::normalizeSecNSecSigned(sec, nsec); }), kOutOfDualRange)
        << "row " << row.sec << ", " << row.nsec;
    EXPECT_EQ(sec, row.sec);
    EXPECT_EQ(nsec, row.nsec);
  }
  // Seconds beyond the 32-bit range are fine while the nanoseconds bring them back into it.
  int64_t sec = 5000000000;
  // -4e18 ns is -4000000000 s, which brings 5000000000 s down to 1000000000 s. Checking the
  // seconds on their own before the carry would wrongly refuse this pair.
  int64_t nsec = -4000000000000000000;
  robot::normalizeSecNSecSigned(sec, nsec);
  EXPECT_EQ(sec, 1000000000);
  EXPECT_EQ(nsec, 0);
}

// The counts sit on both sides of zero and of a whole second, where the borrow changes, and at the
// two ends of the range. -1000000001, for instance, is held as -2 s plus 999999999 ns and must
// come back unchanged.
TEST(Duration, NanosecondCountsRoundTripAcrossTheWholeRange) {
  const int64_t counts[] = {0,
                            1,
                            -1,
                            999999999,
                            -999999999,
                            1000000000,
                            -1000000001,
                            robot::DURATION_MAX.toNSec(),
                            robot::DURATION_MIN.toNSec()};
  for (int64_t n : counts) {
    EXPECT_EQ(Duration().fromNSec(n).toNSec(), n) << "row " << n;
  }
  EXPECT_EQ(Duration().fromNSec(-1500000000), Duration(-2, 500000000));
  EXPECT_EQ(robot::DURATION_MAX.toNSec(), 2147483647999999999);
}

// One nanosecond above the maximum is 2147483648 s, just past the signed 32-bit limit.
TEST(Duration, FromNSecOutsideTheRangeThrows) {
  Duration d(7, 0);
  EXPECT_EQ(thrownMessage([&] { d.fromNSec(robot::DURATION_MAX.toNSec() + 1); }), kOutOfDualRange);
  EXPECT_EQ(d, Duration(7, 0));
  // The truncated seconds fit, but the borrow that makes the nanoseconds positive does not.
  EXPECT_EQ(thrownMessage([&] { d.fromNSec(robot::DURATION_MIN.toNSec() - 1); }), kOutOfDualRange);
}

// The nanoseconds count upwards even below zero, so -2 s and 500000000 ns read as -2 + 0.5 = -1.5.
TEST(Duration, ToSecMultipliesTheNanosecondsIn) {
  EXPECT_DOUBLE_EQ(Duration(-2, 500000000).toSec(), -1.5);
  EXPECT_EQ(Duration(1, 1).toSec(), 1.0 + 1 * 1e-9);
}

// The results are normalised again: 0.6 s + 0.7 s carries to 1.3 s, and negating 1.5 s gives -2 s
// plus 500000000 ns. Negating the maximum stays in range, one nanosecond above the minimum.
TEST(Duration, ArithmeticGoesThroughNanoseconds) {
  EXPECT_EQ(Duration(0, 600000000) + Duration(0, 700000000), Duration(1, 300000000));
  EXPECT_EQ(Duration(1, 0) - Duration(0, 500000000), Duration(0, 500000000));
  EXPECT_EQ(Duration(0, 0) - Duration(0, 1), Duration(-1, 999999999));
  EXPECT_EQ(-Duration(1, 500000000), Duration(-2, 500000000));
  EXPECT_EQ(-robot::DURATION_MAX, Duration(-2147483648, 1));

  Duration d(1, 0);
  // The compound forms are compared through their returned value; the last line then checks that
  // the object itself holds the result.
  EXPECT_EQ(d += Duration(0, 250000000), Duration(1, 250000000));
  EXPECT_EQ(d -= Duration(2, 0), Duration(-1, 250000000));
  EXPECT_EQ(d, Duration(-1, 250000000));
}

// The range is not symmetric: negating the minimum would need 2147483648 s, one more than the
// highest second. A sum that throws must leave the left operand as it was.
TEST(Duration, ArithmeticPastTheRangeThrows) {
  EXPECT_EQ(thrownMessage([] { -robot::DURATION_MIN; }), kOutOfDualRange);
  EXPECT_EQ(thrownMessage([] { robot::DURATION_MAX + Duration(0, 1); }), kOutOfDualRange);
  EXPECT_EQ(thrownMessage([] { robot::DURATION_MIN - Duration(0, 1); }), kOutOfDualRange);
  Duration d = robot::DURATION_MAX;
  EXPECT_EQ(thrownMessage([&] { d += Duration(1, 0); }), kOutOfDualRange);
  EXPECT_EQ(d, robot::DURATION_MAX);
}

// The product is taken in seconds as a double, so its size decides which error appears: 1e19 is
// past 2^63, while 6 s times 1e9 passes only the 32-bit limit. The failed scaling leaves 6 s in
// place.
TEST(Duration, ScalingRoundsThroughSecondsAndRaisesTheFromSecErrors) {
  EXPECT_EQ(Duration(1, 0) * 0.5, Duration(0, 500000000));
  EXPECT_EQ(Duration(1, 0) * -1.5, Duration(-2, 500000000));
  EXPECT_EQ(thrownMessage([] { Duration(1, 0) * std::nan(""); }), "Duration has to be finite.");
  EXPECT_EQ(thrownMessage([] { Duration(1, 0) * 1e19; }),
            "Duration is out of 64-bit integer range");

  Duration d(3, 0);
  EXPECT_EQ(d *= 2.0, Duration(6, 0));
  EXPECT_EQ(thrownMessage([&] { d *= 1e9; }), kOutOfDualRange);
  EXPECT_EQ(d, Duration(6, 0));
}

// The array is strictly ascending, so comparing two indexes predicts the result of all six
// operators. Keep that order when adding a row. Note that -1 s with 500000000 ns is -0.5 s and so
// comes after -1 s.
TEST(Duration, ComparesSignedSecondsThenNanoseconds) {
  const Duration ordered[] = {robot::DURATION_MIN, Duration(-1, 0), Duration(-1, 500000000),
                              Duration(0, 0),      Duration(0, 1),  robot::DURATION_MAX};
  for (size_t i = 0; i < std::size(ordered); ++i) {
    for (size_t j = 0; j < std::size(ordered); ++j) {
      const Duration& a = ordered[i];
      const Duration& b = ordered[j];
      SCOPED_TRACE(testing::Message() << "rows " << i << " and " << j);
      EXPECT_EQ(a == b, i == j);
      EXPECT_EQ(a != b, i != j);
      EXPECT_EQ(a < b, i < j);
      EXPECT_EQ(a > b, i > j);
      EXPECT_EQ(a <= b, i <= j);
      EXPECT_EQ(a >= b, i >= j);
    }
  }
  EXPECT_TRUE(Duration().isZero());
  EXPECT_FALSE(Duration(0, -1).isZero());
}

TEST(Duration, NamedConstantsHoldTheirValuesInBothTypes) {
  EXPECT_EQ(Duration::MAX, robot::DURATION_MAX);
  EXPECT_EQ(Duration::MIN, robot::DURATION_MIN);
  EXPECT_EQ(robot::DURATION_MAX.sec, 2147483647);
  EXPECT_EQ(robot::DURATION_MAX.nsec, 999999999);
  EXPECT_EQ(robot::DURATION_MIN.sec, -2147483648);
  EXPECT_EQ(robot::DURATION_MIN.nsec, 0);
  // The two duration types are compared through their nanosecond counts here.
  EXPECT_EQ(WallDuration::MAX.toNSec(), robot::DURATION_MAX.toNSec());
  EXPECT_EQ(WallDuration::MIN.toNSec(), robot::DURATION_MIN.toNSec());
  EXPECT_TRUE(WallDuration::ZERO.isZero());
  EXPECT_EQ(WallDuration::NANOSECOND.toNSec(), 1);
  EXPECT_EQ(WallDuration::MICROSECOND.toNSec(), 1000);
  EXPECT_EQ(WallDuration::MILLISECOND.toNSec(), 1000000);
  EXPECT_EQ(Duration::SECOND, Duration(1, 0));
  EXPECT_EQ(Duration::MINUTE, Duration(60, 0));
  EXPECT_EQ(Duration::HOUR, Duration(3600, 0));
  EXPECT_EQ(WallDuration::DAY, WallDuration(86400, 0));
}

// Read during static initialisation of this unit: a constant built at run time by the library
// could still be zero here.
const int64_t kMinuteSeenBeforeMain = Duration::MINUTE.toNSec();

TEST(Duration, NamedConstantsAreReadyBeforeMain) { EXPECT_EQ(kMinuteSeenBeforeMain, 60000000000); }

// The text shows the value, not the stored fields: -0.5 is held as -1 s and 500000000 ns but must
// not print as -1.5. Between -1 and 0 the whole part is zero, so the minus sign has to be written
// separately.
TEST(Duration, PrintsNegativeValuesWithTheirReadableFraction) {
  struct Case {
    Duration d;
    const char* text;
  };
  const Case cases[] = {
      {Duration(0, 0), "0.000000000"},
      {Duration(1, 5), "1.000000005"},
      {Duration(-0.5), "-0.500000000"},
      {Duration(0, -1), "-0.000000001"},
      {Duration(-2, 500000000), "-1.500000000"},
      {Duration(-2, 0), "-2.000000000"},
      {robot::DURATION_MIN, "-2147483648.000000000"},
      {robot::DURATION_MAX, "2147483647.999999999"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(printed(c.d), c.text) << "row " << c.text;
    EXPECT_EQ(printed(WallDuration(c.d.sec, c.d.nsec)), c.text) << "row " << c.text;
  }
}

// The final number checks what the caller sees afterwards: 10 is still written in hexadecimal as
// "a" and padded to three characters with the caller's '*'.
TEST(Duration, PrintingRestoresTheStreamsFlagsFillAndWidth) {
  std::ostringstream os;
  os << std::hex << std::setfill('*');
  const std::ios_base::fmtflags flags = os.flags();
  os << Duration(0, -10);
  EXPECT_EQ(os.flags(), flags);
  EXPECT_EQ(os.fill(), '*');
  os << std::setw(3) << 10;
  // The fraction is nine decimal digits whatever the stream's base; the base itself survives.
  EXPECT_EQ(os.str(), "-0.000000010**a");
}

}  // namespace
