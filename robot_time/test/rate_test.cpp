// Rates: the cycle time a frequency implies and the durations built from it.
#include "robot/rate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "as_text.h"

namespace {

using robot::Duration;
using robot::Rate;
using robot::WallDuration;

TEST(Rate, FrequencyGivesTheReciprocalCycleTime) {
  EXPECT_EQ(Rate(10.0).expectedCycleTime(), Duration(0, 100000000));
  EXPECT_EQ(Rate(0.5).expectedCycleTime(), Duration(2, 0));
  EXPECT_EQ(Rate(3.0).expectedCycleTime(), Duration(0, 333333333));
}

TEST(Rate, CycleTimeIsKeptAsGiven) {
  EXPECT_EQ(Rate(Duration(1, 250)).expectedCycleTime(), Duration(1, 250));
}

TEST(Rate, DurationsBuiltFromARateHoldItsCycleTime) {
  const Rate rate(Duration(0, 40000000));
  EXPECT_EQ(Duration(rate), Duration(0, 40000000));
  const WallDuration wall(rate);
  EXPECT_EQ(wall.sec, 0);
  EXPECT_EQ(wall.nsec, 40000000);
}

// Every frequency without a cycle time in the duration range gets the same text: the last
// three rows reach 1e10 s, past 64-bit nanoseconds and an infinite cycle time.
TEST(Rate, RefusesEveryFrequencyWithoutACycleTimeWithOneText) {
  const double inf = std::numeric_limits<double>::infinity();
  const double frequencies[] = {0.0, -0.0, -5.0, std::nan(""), inf, -inf, 1e-10, 1e-20, 5e-324};
  for (double f : frequencies) {
    EXPECT_EQ(thrownMessage([&] { Rate{f}; }),
              "Rate frequency must be positive and finite, with a cycle time within the duration "
              "range")
        << "row " << f;
  }
}

}  // namespace
