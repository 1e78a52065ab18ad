// Sleeping on every clock: real-time sleeps, their resumption after signals, and waits on the
// simulated clock, with what shutdown does to each.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "background_call.h"
#include "robot/time.h"

namespace {

using robot::Duration;
using robot::SteadyTime;
using robot::Time;
using robot::WallDuration;
using robot::WallTime;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

struct NamedSleep {
  const char* name;
  std::function<bool()> sleep;
};

using RealTimeSleep = RestoresRealTime;

TEST_F(RealTimeSleep, EverySleepLastsAtLeastItsRequest) {
  const NamedSleep sleeps[] = {
      {"Duration", [] { return Duration(0.02).sleep(); }},
      {"WallDuration", [] { return WallDuration(0.02).sleep(); }},
      {"robot_wallsleep", [] { return robot::robot_wallsleep(0, 20000000); }},
      {"robot_nanosleep", [] { return robot::robot_nanosleep(0, 20000000) == 0; }},
      {"Time::sleepUntil", [] { return Time::sleepUntil(Time::now() + Duration(0.02)); }},
      {"WallTime::sleepUntil",
       [] { return WallTime::sleepUntil(WallTime::now() + WallDuration(0.02)); }},
      {"SteadyTime::sleepUntil",
       [] { return SteadyTime::sleepUntil(SteadyTime::now() + WallDuration(0.02)); }},
  };
  for (const NamedSleep& s : sleeps) {
    const auto start = steady_clock::now();
    EXPECT_TRUE(s.sleep()) << "row " << s.name;
    // The sleepUntil rows measure their span on the system clock, which may be slewed against
    // the steady clock by a few parts in ten thousand; a millisecond covers that.
    EXPECT_GE(steady_clock::now() - start, milliseconds(19)) << "row " << s.name;
  }
}

// The platform refuses nanoseconds of a second or more; the request is normalised, not dropped.
TEST_F(RealTimeSleep, RobotWallsleepCarriesWholeSecondsOutOfTheNanoseconds) {
  const auto start = steady_clock::now();
  EXPECT_TRUE(robot::robot_wallsleep(0, 1000000000));
  EXPECT_GE(steady_clock::now() - start, milliseconds(999));
}

// Sleeps that must not sleep at all: run once with the stop flag clear and once with it set, a
// real sleep would report the stop by returning false.
const NamedSleep kInstantSleeps[] = {
    {"zero Duration", [] { return Duration().sleep(); }},
    {"zero WallDuration", [] { return WallDuration().sleep(); }},
    {"negative Duration", [] { return Duration(-5, 0).sleep(); }},
    {"negative WallDuration", [] { return WallDuration(0, -1).sleep(); }},
    {"most negative Duration", [] { return robot::DURATION_MIN.sleep(); }},
};

TEST_F(RealTimeSleep, ZeroAndNegativeSpansReturnWhatAZeroSleepReturns) {
  for (bool stopped : {false, true}) {
    if (stopped) {
      Time::shutdown();
    }
    for (const NamedSleep& s : kInstantSleeps) {
      // A negative span passed on as unsigned fields would sleep for decades.
      EXPECT_EQ(BackgroundCall(s.sleep).result(), !stopped)
          << "row " << s.name << (stopped ? " after shutdown" : "");
    }
  }
}

TEST_F(RealTimeSleep, SleepUntilATimeAlreadyPastReturnsTrueWithoutSleeping) {
  // Stopped, any actual sleep would return false.
  Time::shutdown();
  EXPECT_TRUE(WallTime::sleepUntil(WallTime::now() - WallDuration(1, 0)));
  EXPECT_TRUE(WallTime::sleepUntil(WallTime()));
  EXPECT_TRUE(SteadyTime::sleepUntil(SteadyTime::now()));
  EXPECT_TRUE(SteadyTime::sleepUntil(SteadyTime()));
  EXPECT_TRUE(Time::sleepUntil(Time(1, 0)));
  EXPECT_FALSE(WallTime::sleepUntil(WallTime::now() + WallDuration(0.001)));
  EXPECT_FALSE(SteadyTime::sleepUntil(SteadyTime::now() + WallDuration(0.001)));
  EXPECT_FALSE(Time::sleepUntil(Time::now() + Duration(0.001)));
}

TEST_F(RealTimeSleep, WallDurationSleepsInRealTimeEvenWhileTimeIsSimulated) {
  Time::setNow(Time(1, 0));
  const auto start = steady_clock::now();
  EXPECT_TRUE(WallDuration(0.02).sleep());
  EXPECT_GE(steady_clock::now() - start, milliseconds(20));
}

std::atomic<int> g_signals_seen{0};
void countSignal(int) { ++g_signals_seen; }

// A sleeper on its own thread, pelted with a harmless signal until it returns: every one of
// them interrupts the platform sleep that happens to be running.
class InterruptedSleep : public RestoresRealTime {
 protected:
  void SetUp() override {
    struct sigaction action {};
    action.sa_handler = countSignal;
    sigemptyset(&action.sa_mask);
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous_), 0);
  }
  void TearDown() override {
    sigaction(SIGUSR1, &previous_, nullptr);
    RestoresRealTime::TearDown();
  }

  // Runs `sleep` on a new thread; calls `before_signals` once the thread runs, then signals it
  // every few milliseconds until it returns. A signal that lands just before the platform sleep
  // starts is harmless: the next one interrupts it.
  bool interrupt(const std::function<bool()>& sleep, const std::function<void()>& before_signals) {
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    bool result = false;
    std::thread sleeper([&] {
      started = true;
      result = sleep();
      finished = true;
    });
    while (!started) {
      std::this_thread::yield();
    }
    before_signals();
    while (!finished) {
      pthread_kill(sleeper.native_handle(), SIGUSR1);
      std::this_thread::sleep_for(milliseconds(10));
    }
    sleeper.join();
    return result;
  }

 private:
  struct sigaction previous_ {};
};

TEST_F(InterruptedSleep, RealTimeSleepResumesForTheRemainingTime) {
  const auto start = steady_clock::now();
  EXPECT_TRUE(interrupt([] { return WallDuration(0.3).sleep(); }, [] {}));
  EXPECT_GE(steady_clock::now() - start, milliseconds(300));
  EXPECT_GT(g_signals_seen, 0);
}

TEST_F(InterruptedSleep, RealTimeSleepInterruptedAfterShutdownReturnsFalse) {
  // The sleep is long, but the first signal after the shutdown ends it.
  EXPECT_FALSE(interrupt([] { return Duration(5, 0).sleep(); }, [] { Time::shutdown(); }));
}

TEST_F(InterruptedSleep, SinglePlatformSleepIsNotResumed) {
  EXPECT_EQ(interrupt([] { return robot::robot_nanosleep(5, 0) == 0; }, [] {}), false);
}

using SimulatedSleep = RestoresRealTime;

// Moves the simulated clock forward by `step` every 2 ms of real time until `call` is done,
// then returns its result. Gives up, releasing the call with a shutdown, after `kPatience`.
template <class R>
std::optional<R> advanceUntilDone(BackgroundCall<R>& call, Duration step) {
  const auto deadline = steady_clock::now() + kPatience;
  while (!call.done() && steady_clock::now() < deadline) {
    Time::setNow(Time::now() + step);
    std::this_thread::sleep_for(milliseconds(2));
  }
  if (!call.done()) {
    Time::shutdown();
    return std::nullopt;
  }
  return call.result();
}

struct SleepOutcome {
  bool result;
  Time woke_at;
};

// Starts `sleep` on a thread of its own, noting the time it woke at.
template <class F>
BackgroundCall<SleepOutcome> sleeperNotingWakeTime(F sleep) {
  return BackgroundCall<SleepOutcome>([sleep] {
    const bool result = sleep();
    return SleepOutcome{result, Time::now()};
  });
}

// Advances the simulated clock 10 ms at a time until `sleeper` is done, and expects it to have
// succeeded no earlier than `end`.
void expectWokeWithTrueAtOrAfter(BackgroundCall<SleepOutcome>& sleeper, const Time& end) {
  const std::optional<SleepOutcome> outcome = advanceUntilDone(sleeper, Duration(0.01));
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->result);
  EXPECT_GE(outcome->woke_at, end);
}

TEST_F(SimulatedSleep, DurationSleepEndsOnceTheSimulatedClockHasAdvancedByTheSpan) {
  Time::setNow(Time(10, 0));
  BackgroundCall sleeper = sleeperNotingWakeTime([] { return Duration(1, 0).sleep(); });
  expectWokeWithTrueAtOrAfter(sleeper, Time(11, 0));
}

TEST_F(SimulatedSleep, DurationSleepCountsFromTheFirstNonZeroTime) {
  Time::setNow(Time());
  BackgroundCall sleeper = sleeperNotingWakeTime([] { return Duration(1, 0).sleep(); });
  std::this_thread::sleep_for(milliseconds(30));
  EXPECT_FALSE(sleeper.done()) << "the sleep must wait while the simulated time is zero";
  Time::setNow(Time(100, 0));
  expectWokeWithTrueAtOrAfter(sleeper, Time(101, 0));
}

TEST_F(SimulatedSleep, ZeroOrNegativeSpanReturnsFalseWithoutSleeping) {
  Time::setNow(Time(10, 0));
  EXPECT_EQ(BackgroundCall([] { return Duration().sleep(); }).result(), false);
  EXPECT_EQ(BackgroundCall([] { return Duration(-1, 0).sleep(); }).result(), false);
  // A span of a few nanoseconds polls without a real sleep and still waits for the clock.
  BackgroundCall tiny([] { return Duration(0, 5).sleep(); });
  EXPECT_EQ(advanceUntilDone(tiny, Duration(0, 1)), true);
}

TEST_F(SimulatedSleep, SleepUntilReturnsTrueOnceTheSimulatedClockReachesTheEnd) {
  Time::setNow(Time(10, 0));
  EXPECT_TRUE(Time::sleepUntil(Time(10, 0)));
  EXPECT_TRUE(Time::sleepUntil(Time(9, 0)));
  BackgroundCall sleeper =
      sleeperNotingWakeTime([] { return Time::sleepUntil(Time(10, 500000000)); });
  expectWokeWithTrueAtOrAfter(sleeper, Time(10, 500000000));
}

TEST_F(SimulatedSleep, SimulatedTimeGoingBackwardsEndsTheSleepWithFalse) {
  const NamedSleep sleeps[] = {
      {"Duration::sleep", [] { return Duration(5, 0).sleep(); }},
      {"Time::sleepUntil", [] { return Time::sleepUntil(Time(2000000, 0)); }},
  };
  for (const NamedSleep& s : sleeps) {
    Time::setNow(Time(1000000, 0));
    BackgroundCall sleeper(s.sleep);
    // Every step lies before all earlier ones, so whichever time the sleeper took as its start,
    // the next step goes back past it.
    EXPECT_EQ(advanceUntilDone(sleeper, Duration(-1, 0)), false) << "row " << s.name;
    Time::init();
  }
}

TEST_F(SimulatedSleep, ShutdownEndsSimulatedWaits) {
  struct Case {
    const char* name;
    std::function<bool()> sleep;
    bool result;
  };
  const Case cases[] = {
      {"Duration::sleep", [] { return Duration(100, 0).sleep(); }, false},
      {"Time::sleepUntil", [] { return Time::sleepUntil(Time(100, 0)); }, true},
  };
  for (const Case& c : cases) {
    Time::setNow(Time(1, 0));
    BackgroundCall sleeper(c.sleep);
    std::this_thread::sleep_for(milliseconds(20));
    Time::shutdown();
    EXPECT_EQ(sleeper.result(), c.result) << "row " << c.name;
    Time::init();
  }
}

}  // namespace
