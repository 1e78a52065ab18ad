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

TEST(Rate, RefusesAFrequencyWithoutACycleTime) {
  const double inf = std::numeric_limits<double>::infinity();
  const double frequencies[] = {0.0, -0.0, -5.0, std::nan(""), inf, -inf};
  for (double f : frequencies) {
    EXPECT_EQ(thrownMessage([&] { Rate{f}; }), "Rate frequency must be positive and finite")
        << "row " << f;
  }
  EXPECT_EQ(thrownMessage([] { Rate{1e-10}; }), "Duration is out of dual 32-bit range");
}

}  // namespace
