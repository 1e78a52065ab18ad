// Reading the clocks, switching between real and simulated time, and waiting for a valid time.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "background_call.h"
#include "robot/time.h"

namespace {

using robot::SteadyTime;
using robot::Time;
using robot::WallDuration;
using robot::WallTime;

// Nanoseconds since the epoch of `Clock`, converted as the library's own readClock does it, so
// that the test's readings and the library's compare as plain integers.
template <class Clock>
int64_t clockNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// Nothing in this test touches the time mode, so in a process of its own it sees the state the
// process starts with.
TEST(Clock, ReadsTheSystemAndSteadyClocksFromTheStart) {
  EXPECT_FALSE(Time::isSimTime());
  EXPECT_TRUE(Time::isSystemTime());

  // Every library reading falls between two direct readings of the same clock, so the bounds need
  // no tolerance, however slow the machine is.
  const int64_t wall_before = clockNow<std::chrono::system_clock>();
  const Time now = Time::now();
  const WallTime wall = WallTime::now();
  uint32_t sec = 0;
  uint32_t nsec = 0;
  robot::robot_walltime(sec, nsec);
  const int64_t wall_after = clockNow<std::chrono::system_clock>();
  for (uint64_t reading : {now.toNSec(), wall.toNSec(), Time(sec, nsec).toNSec()}) {
    EXPECT_GE(static_cast<int64_t>(reading), wall_before);
    EXPECT_LE(static_cast<int64_t>(reading), wall_after);
  }

  const int64_t steady_before = clockNow<std::chrono::steady_clock>();
  const SteadyTime steady = SteadyTime::now();
  robot::robot_steadytime(sec, nsec);
  const int64_t steady_after = clockNow<std::chrono::steady_clock>();
  EXPECT_GE(static_cast<int64_t>(steady.toNSec()), steady_before);
  EXPECT_LE(SteadyTime(sec, nsec).toNSec(), static_cast<uint64_t>(steady_after));
  // The steady time was read before the pair, so it may equal the pair but not exceed it.
  EXPECT_LE(steady, SteadyTime(sec, nsec));
}

using SimulatedTime = RestoresRealTime;

TEST_F(SimulatedTime, SetNowHoldsTheClockUntilInitReturnsToRealTime) {
  Time::setNow(Time(5, 0));
  EXPECT_TRUE(Time::isSimTime());
  EXPECT_FALSE(Time::useSystemTime());
  EXPECT_FALSE(Time::isSystemTime());
  EXPECT_EQ(Time::now(), Time(5, 0));
  // A clock that merely started at 5 s and ran on would read about 5.002 s after this pause.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_EQ(Time::now(), Time(5, 0));
  // The real clocks are not affected by the mode.
  EXPECT_GT(WallTime::now(), WallTime(5, 0));

  Time::init();
  EXPECT_FALSE(Time::isSimTime());
  const int64_t before = clockNow<std::chrono::system_clock>();
  EXPECT_GE(static_cast<int64_t>(Time::now().toNSec()), before);
}

// The wait polls every 10 ms and gives up only once the elapsed time exceeds the timeout, so at
// least 50 ms must have passed when it returns.
TEST_F(SimulatedTime, ZeroTimeIsInvalidAndAWaitWithTimeoutGivesUp) {
  Time::setNow(Time());
  EXPECT_FALSE(Time::isValid());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(Time::waitForValid(WallDuration(0.05)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
}

// Without an argument the timeout is zero, which means no limit: only a non-zero time or a
// shutdown ends this wait. It runs in the background so that a hang yields an empty result, which
// differs from true.
TEST_F(SimulatedTime, PendingWaitForValidReturnsOnceAnotherThreadSetsTheTime) {
  Time::setNow(Time());
  BackgroundCall wait([] { return Time::waitForValid(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  EXPECT_FALSE(wait.done());
  Time::setNow(Time(1, 0));
  EXPECT_TRUE(Time::isValid());
  EXPECT_EQ(wait.result(), true);
}

TEST_F(SimulatedTime, RealTimeIsAlwaysValid) {
  EXPECT_TRUE(Time::isValid());
  EXPECT_EQ(BackgroundCall([] { return Time::waitForValid(); }).result(), true);
}

// waitForValid looks at the stop flag before the validity, so it fails in valid real time as well
// as at simulated zero. setNow leaves the flag set; only init clears it.
TEST_F(SimulatedTime, ShutdownMakesWaitForValidFailWhetherOrNotTimeIsValid) {
  Time::shutdown();
  EXPECT_EQ(BackgroundCall([] { return Time::waitForValid(); }).result(), false);
  Time::setNow(Time());
  EXPECT_EQ(BackgroundCall([] { return Time::waitForValid(); }).result(), false);
  // The stop flag ends waits only; the clock itself keeps answering.
  Time::setNow(Time(3, 0));
  EXPECT_EQ(Time::now(), Time(3, 0));

  Time::init();
  EXPECT_TRUE(Time::waitForValid());
}

// Each write stores the same number in both fields, so a reading that mixed two writes, say 7 s
// with 6 ns, would show unequal fields. The first setNow must come before the loop, since a
// real-time reading would not have equal fields.
TEST_F(SimulatedTime, ReadersNeverSeeAHalfWrittenTime) {
  Time::setNow(Time(1, 1));
  BackgroundCall writer([] {
    for (uint32_t i = 2; i < 20000; ++i) {
      Time::setNow(Time(i, i));
    }
    return true;
  });
  while (!writer.done()) {
    const Time t = Time::now();
    ASSERT_EQ(t.sec, t.nsec);
  }
  EXPECT_EQ(writer.result(), true);
}

}  // namespace
