// Helpers for tests that sleep, wait or switch the process-wide time mode.

#ifndef ROBOT_TIME_TEST_BACKGROUND_CALL_H
#define ROBOT_TIME_TEST_BACKGROUND_CALL_H

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>

#include "robot/time.h"

// How long a test waits for something that should happen within milliseconds. Generous, so that
// a loaded machine never fails a correct build; reached only when something is broken.
inline constexpr std::chrono::seconds kPatience(20);

// A call running on a thread of its own. A call still running when the test gives up on it is
// left behind, detached, so that a hang fails the test instead of stalling the suite.
template <class R>
class BackgroundCall {
 public:
  template <class F>
  explicit BackgroundCall(F f) {
    auto promise = std::make_shared<std::promise<R>>();
    future_ = promise->get_future();
    std::thread([f, promise] { promise->set_value(f()); }).detach();
  }

  bool done() const {
    return future_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }

  // The call's result, waiting for it at most `limit`; nothing if it is still running.
  std::optional<R> result(std::chrono::seconds limit = kPatience) {
    if (future_.wait_for(limit) != std::future_status::ready) {
      return std::nullopt;
    }
    return future_.get();
  }

 private:
  std::future<R> future_;
};

template <class F>
BackgroundCall(F) -> BackgroundCall<std::invoke_result_t<F>>;

// Fixture for tests that switch to simulated time or stop the clocks: every test ends back in
// real time with the stop flag clear, whatever it did.
class RestoresRealTime : public testing::Test {
 protected:
  void TearDown() override { robot::Time::init(); }
};

#endif  // ROBOT_TIME_TEST_BACKGROUND_CALL_H
