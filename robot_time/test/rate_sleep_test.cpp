// Pacing a loop with Rate::sleep on the simulated clock: the phase is kept across the loop's own
// work, an overrun skips the sleep, a whole missed cycle restarts the phase, and reset restarts
// it on demand.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "background_call.h"
#include "robot/rate.h"
#include "robot/time.h"

namespace {

using robot::Duration;
using robot::Rate;
using robot::Time;

// Long enough for a sleeper that should still be sleeping to have noticed a clock past its end;
// the simulated sleeps poll every millisecond.
constexpr std::chrono::milliseconds kSettle(30);

class RateSleep : public RestoresRealTime {
 protected:
  void SetUp() override { Time::setNow(Time(100, 0)); }

  // Starts rate.sleep(), moves the simulated clock to `almost` and checks that it still sleeps,
  // then to `boundary` and returns its result.
  static bool sleepsUntil(Rate& rate, const Time& almost, const Time& boundary) {
    BackgroundCall sleeper([&rate] { return rate.sleep(); });
    Time::setNow(almost);
    std::this_thread::sleep_for(kSettle);
    EXPECT_FALSE(sleeper.done()) << "woke before " << boundary;
    Time::setNow(boundary);
    const auto result = sleeper.result();
    EXPECT_TRUE(result.has_value()) << "never woke at " << boundary;
    return result.value_or(false);
  }
};

TEST_F(RateSleep, KeepsThePhaseAcrossTheLoopsWork) {
  Rate rate(10.0);
  EXPECT_TRUE(sleepsUntil(rate, Time(100, 99000000), Time(100, 100000000)));
  // The loop's body takes 30 ms; the next boundary is still 100.2, not 100.23.
  Time::setNow(Time(100, 130000000));
  EXPECT_TRUE(sleepsUntil(rate, Time(100, 199000000), Time(100, 200000000)));
}

TEST_F(RateSleep, AnOverrunSkipsTheSleepAndAWholeMissedCycleRestartsThePhase) {
  Rate rate(10.0);
  // 50 ms late: no sleep, and the phase stays: the next boundary is 100.2.
  Time::setNow(Time(100, 150000000));
  EXPECT_FALSE(rate.sleep());
  EXPECT_EQ(rate.cycleTime(), Duration(0, 150000000));
  EXPECT_TRUE(sleepsUntil(rate, Time(100, 199000000), Time(100, 200000000)));
  // More than a whole cycle late (boundary 100.3, now 100.45): the phase restarts at now.
  Time::setNow(Time(100, 450000000));
  EXPECT_FALSE(rate.sleep());
  EXPECT_TRUE(sleepsUntil(rate, Time(100, 549000000), Time(100, 550000000)));
}

TEST_F(RateSleep, ResetStartsThePhaseAtNow) {
  Rate rate(Duration(1, 0));
  Time::setNow(Time(250, 0));
  rate.reset();
  EXPECT_TRUE(sleepsUntil(rate, Time(250, 999000000), Time(251, 0)));
}

}  // namespace
