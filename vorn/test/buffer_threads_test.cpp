// Several threads inserting, registering new frames and looking up on one buffer at once. The
// iteration counts are fixed, so the test ends; a deadlock would show as a ctest timeout, and the
// sanitizer build reports data races.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "buffer_test_support.h"
#include "vorn/buffer_core.h"
#include "vorn/exceptions.h"

namespace {

using vorn::Time;
using vorn_test::transformAt;

constexpr int kWriters = 4;
constexpr int kReaders = 4;
constexpr int kSteps = 1500;

std::string arm(int k) { return "arm_" + std::to_string(k); }
std::string hand(int k) { return "hand_" + std::to_string(k); }

// Writer k moves world -> arm_k -> hand_k forward in time, turning about z, and now and then
// hangs a new frame below its hand, so the frame tables grow while readers walk them.
void write(vorn::BufferCore& buffer, int k) {
  for (int step = 1; step <= kSteps; ++step) {
    const double sec = 1.0 + 0.01 * step;
    const double half_angle = 0.05 * step;
    const vorn::QuaternionMsg turn = {0, 0, std::sin(half_angle), std::cos(half_angle)};
    buffer.setTransform(transformAt("world", arm(k), sec, {1.0 * k, 0, 0}, turn), "w", false);
    buffer.setTransform(transformAt(arm(k), hand(k), sec, {0, 0.5, 0}, turn), "w", false);
    if (step % 100 == 0) {
      buffer.setTransform(
          transformAt(hand(k), "tool_" + std::to_string(k) + "_" + std::to_string(step), sec), "w",
          step % 200 == 0);
    }
  }
}

// Counts lookups that succeeded with a finite, unit-length answer; any other success fails the
// test, and only the buffer's own exceptions may be thrown.
void read(const vorn::BufferCore& buffer, int r, std::atomic<int>& good) {
  for (int step = 0; step < kSteps; ++step) {
    const int k = (r + step) % kWriters;
    const std::string& target = step % 3 == 0 ? hand((k + 1) % kWriters) : std::string("world");
    try {
      const vorn::TransformStampedMsg msg = buffer.lookupTransform(target, hand(k), Time());
      const vorn::QuaternionMsg& q = msg.transform.rotation;
      const vorn::Vector3Msg& p = msg.transform.translation;
      const double length2 = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
      if (std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z) &&
          std::fabs(length2 - 1.0) < 1e-9) {
        ++good;
      } else {
        ADD_FAILURE() << "bad answer for " << target << " <- " << hand(k);
      }
    } catch (const vorn::TransformException&) {
      // Frames not yet connected, or windows that drifted apart: documented failures.
    }
    std::string error;
    buffer.canTransform("world", hand(k), Time(), &error);
    if (step % 250 == 0) buffer.allFramesAsString();
  }
}

TEST(BufferCoreThreads, ConcurrentInsertionsAndLookupsStayConsistent) {
  vorn::BufferCore buffer(vorn::Duration(10.0));
  for (int k = 0; k < kWriters; ++k) {
    ASSERT_TRUE(buffer.setTransform(transformAt("world", arm(k), 1, {1, 0, 0}), "w", false));
    ASSERT_TRUE(buffer.setTransform(transformAt(arm(k), hand(k), 1, {0, 1, 0}), "w", false));
  }
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int k = 0; k < kWriters; ++k) threads.emplace_back(write, std::ref(buffer), k);
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back(read, std::cref(buffer), r, std::ref(good));
  }
  for (std::thread& thread : threads) thread.join();

  EXPECT_GT(good.load(), 0);
  // Every writer's last step is in, whatever the interleaving.
  for (int k = 0; k < kWriters; ++k) {
    EXPECT_EQ(buffer.lookupTransform("world", hand(k), Time()).header.stamp,
              Time::fromSec(1.0 + 0.01 * kSteps))
        << "writer " << k;
  }
}

}  // namespace
