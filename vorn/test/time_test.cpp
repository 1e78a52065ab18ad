/*
 * Pins the exact fields that Time and Duration produce at their edges, and the starting values of
 * the message records. Time holds unsigned seconds and nanoseconds and keeps the pair it is given,
 * while Duration is signed and carries its nanoseconds into 0 to 999999999. The two meet in
 * subtraction, which turns two stamps into a span, and in addition, which moves a stamp by a span.
 * Field checks compare integers exactly, so a change in rounding or carry shows even when it is a
 * single nanosecond.
 */
#include "vorn/time.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "vorn/transform_msgs.h"

namespace {

using vorn::Duration;
using vorn::Time;

TEST(Time, ComparesFieldByFieldWithoutNormalising) {
  // The constructor stores 1500000000 as given, so this stamp amounts to 2.5 s yet sorts below (2,
  // 0): seconds decide first and nanoseconds only break a tie.
  const Time odd(1, 1500000000);
  EXPECT_EQ(odd.nsec, 1500000000u);
  EXPECT_TRUE(Time(1, 999999999) < odd);
  EXPECT_TRUE(odd < Time(2, 0));
  EXPECT_TRUE(odd > Time(1, 999999999));
  EXPECT_TRUE(odd <= odd);
  EXPECT_FALSE(Time(2, 0) <= odd);
}

TEST(Time, MaxIsOneObjectAboveEveryNormalisedStamp) {
  // No uint32_t exceeds 4294967295, so the seconds tie here and it is the nanosecond field of
  // TIME_MAX that puts it on top.
  EXPECT_TRUE(Time(4294967295u, 999999999u) < Time::TIME_MAX());
  EXPECT_EQ(Time::TIME_MAX().nsec, 4294967295u);
  EXPECT_EQ(&Time::TIME_MAX(), &Time::TIME_MAX());
}

TEST(Time, ZeroIsBothFieldsZero) {
  EXPECT_TRUE(Time().isZero());
  EXPECT_FALSE(Time(0, 1).isZero());
  EXPECT_FALSE(Time(1, 0).isZero());
}

TEST(Time, FromSecTruncatesTheNanoseconds) {
  struct Row {
    double seconds;
    uint32_t sec;
    uint32_t nsec;
  };
  // 4.35 has no exact double and is stored slightly low, so its fraction is cut to 349999999 where
  // rounding would give 350000000. 1.5 and 4294967295.5 are exact in binary and lose nothing.
  const std::vector<Row> rows = {
      {4.35, 4, 349999999}, {1.9, 1, 899999999}, {1.5, 1, 500000000},
      {2.0, 2, 0},          {0.0, 0, 0},         {4294967295.5, 4294967295u, 500000000},
  };
  for (const Row& row : rows) {
    const Time t = Time::fromSec(row.seconds);
    EXPECT_EQ(t.sec, row.sec) << "fromSec(" << row.seconds << ")";
    EXPECT_EQ(t.nsec, row.nsec) << "fromSec(" << row.seconds << ")";
  }
  EXPECT_EQ(Time::fromSec(1.0).toSec(), 1.0);
}

TEST(Duration, NormalisesIntoNonNegativeNanoseconds) {
  struct Row {
    const char* name;
    Duration d;
    int32_t sec;
    int32_t nsec;
  };
  // Seconds round down, so -0.5 becomes -1 s plus 500000000 ns. INT32_MIN ns is -3 * 1000000000 +
  // 852516352, while exactly -1000000000 borrows one second and leaves 0, not 1000000000.
  const std::vector<Row> rows = {
      {"-0.5", Duration(-0.5), -1, 500000000},
      {"10.0", Duration(10.0), 10, 0},
      {"(1, 1.5e9)", Duration(1, 1500000000), 2, 500000000},
      {"(0, -1)", Duration(0, -1), -1, 999999999},
      {"(0, -1e9)", Duration(0, -1000000000), -1, 0},
      {"(0, INT32_MIN)", Duration(0, INT32_MIN), -3, 852516352},
      {"(0, INT32_MAX)", Duration(0, INT32_MAX), 2, 147483647},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.d.sec, row.sec) << row.name;
    EXPECT_EQ(row.d.nsec, row.nsec) << row.name;
  }
  EXPECT_EQ(Duration(-0.5).toSec(), -0.5);
}

// Seconds outside the supported ranges mean no stamp or span at all, but they must never make a
// conversion undefined: each gives the nearest end of the range, NaN gives zero.
TEST(Time, FromSecOutsideTheStampRangeGivesTheNearestEnd) {
  const double kInf = std::numeric_limits<double>::infinity();
  // 4294967296.0 is the first whole second that no longer fits. The upper end is a normalised
  // stamp, so it stays below TIME_MAX.
  const struct {
    double seconds;
    uint32_t sec, nsec;
  } rows[] = {{std::nan(""), 0, 0},
              {-kInf, 0, 0},
              {-1e-9, 0, 0},
              {-1e300, 0, 0},
              {4294967295.5, 4294967295u, 500000000},
              {4294967296.0, 4294967295u, 999999999},
              {1e19, 4294967295u, 999999999},
              {kInf, 4294967295u, 999999999}};
  for (const auto& row : rows) {
    const Time t = Time::fromSec(row.seconds);
    EXPECT_EQ(t.sec, row.sec) << "row " << row.seconds;
    EXPECT_EQ(t.nsec, row.nsec) << "row " << row.seconds;
  }
}

TEST(Duration, SecondsOutsideTheSpanRangeGiveTheNearestEnd) {
  const double kInf = std::numeric_limits<double>::infinity();
  // The lower end has nsec 0 because nanoseconds only add to the seconds: INT32_MIN with 0 is the
  // smallest span there is.
  const struct {
    double seconds;
    int32_t sec, nsec;
  } rows[] = {{std::nan(""), 0, 0},
              {-kInf, INT32_MIN, 0},
              {-1e10, INT32_MIN, 0},
              {-2147483648.0, INT32_MIN, 0},
              {2147483647.5, INT32_MAX, 500000000},
              {2147483648.0, INT32_MAX, 999999999},
              {kInf, INT32_MAX, 999999999}};
  for (const auto& row : rows) {
    const Duration d(row.seconds);
    EXPECT_EQ(d.sec, row.sec) << "row " << row.seconds;
    EXPECT_EQ(d.nsec, row.nsec) << "row " << row.seconds;
  }
}

// Unnormalised stamps can be nearly 2^32 nanoseconds apart in their nanosecond fields; the carry
// out of such a difference must not overflow the seconds.
TEST(Duration, NormalisingNearTheSecondsLimitStaysDefined) {
  // Only the nanoseconds are checked: one carry leaves 500000000, and what becomes of the second
  // that INT32_MAX cannot take is left open.
  EXPECT_EQ(Duration(INT32_MAX, 1500000000).nsec, 500000000);
  EXPECT_EQ(Duration(INT32_MIN, -1).nsec, 999999999);
  EXPECT_EQ((Time(INT32_MAX, 2000000000u) - Time(0, 0)).nsec, 0);
}

TEST(Time, AdditionStopsAtTheEndsOfTimeInsteadOfWrapping) {
  EXPECT_EQ(Time(4294967295u, 999999999u) + Duration(10.0), Time::TIME_MAX());
  // The sum of 4000000001 ns carries four seconds, and 4294967292 + 4 is one too many, so the
  // limit must be checked after the carry.
  EXPECT_EQ(Time(4294967292u, 4000000000u) + Duration(0, 1), Time::TIME_MAX());
  // Landing exactly on the last second is still an ordinary result and must not be replaced by
  // TIME_MAX.
  EXPECT_EQ(Time(4294967285u, 0) + Duration(10.0), Time(4294967295u, 0));
  EXPECT_EQ(Time(1, 0) + Duration(-5.0), Time());
}

TEST(Time, SubtractionBorrowsAtMostOneSecond) {
  // The fields differ by 1 s and -800000000 ns; borrowing that second gives 0 s and 200000000 ns.
  const Duration a = Time(2, 100000000) - Time(1, 900000000);
  EXPECT_EQ(a.sec, 0);
  EXPECT_EQ(a.nsec, 200000000);
  const Duration b = Time(1, 0) - Time(2, 0);
  EXPECT_EQ(b.sec, -1);
  EXPECT_EQ(b.nsec, 0);
  EXPECT_EQ(b.toSec(), -1.0);
}

TEST(Time, AdditionCarriesIntoSeconds) {
  const Time a = Time(1, 500000000) + Duration(10.0);
  EXPECT_EQ(a, Time(11, 500000000));
  const Time b = Time(1, 700000000) + Duration(0, 600000000);
  EXPECT_EQ(b, Time(2, 300000000));
  // The span is held as (-1, 500000000), so the fields simply add up to (2, 500000000) with no
  // borrow.
  const Time c = Time(3, 0) + Duration(-0.5);
  EXPECT_EQ(c, Time(2, 500000000));
}

TEST(TransformMsgs, DefaultsAndIdentity) {
  vorn::TransformStampedMsg msg;
  EXPECT_TRUE(msg.header.stamp.isZero());
  EXPECT_TRUE(msg.header.frame_id.empty());
  EXPECT_TRUE(msg.child_frame_id.empty());

  vorn::TransformMsg t;
  vorn::setIdentity(t);
  EXPECT_EQ(t.translation.x, 0.0);
  EXPECT_EQ(t.translation.y, 0.0);
  EXPECT_EQ(t.translation.z, 0.0);
  EXPECT_EQ(t.rotation.x, 0.0);
  EXPECT_EQ(t.rotation.y, 0.0);
  EXPECT_EQ(t.rotation.z, 0.0);
  EXPECT_EQ(t.rotation.w, 1.0);
}

}  // namespace
