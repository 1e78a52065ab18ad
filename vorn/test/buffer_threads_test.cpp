// Several threads inserting, registering new frames, looking up, filing and cancelling requests
// and connecting listeners on one buffer at once. The iteration counts are fixed, so the tests
// end; a watchdog turns a deadlock into a failed run, and the sanitizer build reports data races.
#include <gtest/gtest.h>
#include <boost/signals2/connection.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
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

// What the request test checks about one callback's requests: each ends exactly once, by one
// call or by being taken back (cancelled, or dropped with its callback), never both.
class RequestLedger {
 public:
  void called(uint64_t handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++calls_[handle];
    if (taken_back_.count(handle)) ++late_calls_;
  }

  // After cancelling, or after removing the callback: whatever was not called by now must never
  // be, since the buffer calls back only while holding the lock the cancel or removal took.
  void takeBack(uint64_t handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (calls_.count(handle) == 0) taken_back_.insert(handle);
  }

  void filed(uint64_t handle) {
    std::lock_guard<std::mutex> lock(mutex_);
    filed_.push_back(handle);
  }

  // Every filed request of a live callback ended once; a taken-back one was never called.
  void expectEachEndedOnce(const char* who) const {
    std::lock_guard<std::mutex> lock(mutex_);
    EXPECT_EQ(late_calls_, 0) << who;
    for (uint64_t handle : filed_) {
      const auto found = calls_.find(handle);
      const int calls = found == calls_.end() ? 0 : found->second;
      EXPECT_EQ(calls, taken_back_.count(handle) ? 0 : 1) << who << ", request " << handle;
    }
    for (const auto& entry : calls_) {
      EXPECT_NE(std::find(filed_.begin(), filed_.end(), entry.first), filed_.end())
          << who << " was called for request " << entry.first << ", which it never filed";
    }
  }

 private:
  mutable std::mutex mutex_;
  std::vector<uint64_t> filed_;
  std::map<uint64_t, int> calls_;
  std::set<uint64_t> taken_back_;
  int late_calls_ = 0;
};

vorn::RequestCallback callbackFor(RequestLedger& ledger) {
  return [&ledger](uint64_t handle, const std::string&, const std::string&, Time,
                   vorn::TransformableResult) { ledger.called(handle); };
}

// Lets every worker finish round r before any starts round r + 1, so that insertions, filings
// and removals overlap in every round instead of one kind of thread running ahead.
class Rendezvous {
 public:
  explicit Rendezvous(int parties) : parties_(parties) {}

  void arriveAndWait() {
    std::unique_lock<std::mutex> lock(mutex_);
    const int generation = generation_;
    if (++arrived_ == parties_) {
      arrived_ = 0;
      ++generation_;
      all_arrived_.notify_all();
      return;
    }
    all_arrived_.wait(lock, [&] { return generation_ != generation; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable all_arrived_;
  const int parties_;
  int arrived_ = 0;
  int generation_ = 0;
};

constexpr int kRounds = 100;
constexpr int kInserters = 2;
constexpr int kInsertsPerRound = 4;
constexpr int kFilers = 2;
constexpr int kRequestsPerRound = 3;
constexpr int kWorkers = kInserters + kFilers + 2;
constexpr uint64_t kTooOld = vorn::BufferCore::REQUEST_TOO_OLD;

std::string link(int k) { return "link_" + std::to_string(k); }
std::string tool(int k) { return "tool_" + std::to_string(k); }

// Filer requests aim around the newest stamp: some too old, some available at once, some
// waiting, and some for a tool frame that appears only halfway through.
Time requestTime(double newest, int i) {
  static const double offsets[] = {-12, -5, -0.5, 0.5, 2, 6};
  if (i % 7 == 0) return Time();
  return Time::fromSec(std::max(0.5, newest + offsets[i % 6]));
}

TEST(BufferCoreThreads, EveryRequestEndsExactlyOnceWhileOthersInsert) {
  vorn_test::Watchdog watchdog("the request test", std::chrono::seconds(120));
  vorn::BufferCore buffer(vorn::Duration(10.0));
  std::atomic<int> accepted{0};
  std::atomic<int> listened{0};
  buffer._addTransformsChangedListener([&listened] { ++listened; });
  std::atomic<double> newest{1.0};
  Rendezvous rendezvous(kWorkers);
  std::mutex issued_mutex;
  std::vector<uint64_t> issued;
  const auto issue = [&](RequestLedger& ledger, uint64_t handle) {
    ledger.filed(handle);
    std::lock_guard<std::mutex> lock(issued_mutex);
    issued.push_back(handle);
  };

  std::vector<std::thread> threads;
  for (int k = 0; k < kInserters; ++k) {
    threads.emplace_back([&, k] {
      for (int step = 1; step <= kRounds * kInsertsPerRound; ++step) {
        const double sec = 1.0 + 0.05 * step;
        if (buffer.setTransform(transformAt("world", link(k), sec), "w", false)) ++accepted;
        if (step >= kRounds * kInsertsPerRound / 2 &&
            buffer.setTransform(transformAt(link(k), tool(k), sec), "w", false)) {
          ++accepted;
        }
        newest = sec;
        if (step % kInsertsPerRound == 0) rendezvous.arriveAndWait();
      }
    });
  }

  std::vector<std::unique_ptr<RequestLedger>> filer_ledgers;
  for (int f = 0; f < kFilers; ++f) filer_ledgers.push_back(std::make_unique<RequestLedger>());
  for (int f = 0; f < kFilers; ++f) {
    threads.emplace_back([&, f] {
      RequestLedger& ledger = *filer_ledgers[f];
      const uint32_t callback = buffer.addTransformableCallback(callbackFor(ledger));
      for (int i = 0; i < kRounds * kRequestsPerRound; ++i) {
        const int k = (f + i) % kInserters;
        const std::string source = i % 2 ? tool(k) : link(k);
        const uint64_t handle =
            buffer.addTransformableRequest(callback, "world", source, requestTime(newest, i));
        if (handle != vorn::BufferCore::REQUEST_AVAILABLE_NOW && handle != kTooOld) {
          issue(ledger, handle);
          if (i % 3 == 0) {
            buffer.cancelTransformableRequest(handle);
            ledger.takeBack(handle);
          }
        }
        if ((i + 1) % kRequestsPerRound == 0) rendezvous.arriveAndWait();
      }
    });
  }

  // Callbacks that come and go with requests still waiting on them: each lives for one round
  // beyond the one that registered it.
  RequestLedger churn_ledger;
  threads.emplace_back([&] {
    uint32_t previous = 0;
    std::vector<uint64_t> previous_requests;
    for (int round = 0; round < kRounds; ++round) {
      const uint32_t callback = buffer.addTransformableCallback(callbackFor(churn_ledger));
      std::vector<uint64_t> requests;
      for (double ahead : {0.1, 1.0, 30.0}) {
        const uint64_t handle = buffer.addTransformableRequest(callback, "world", link(round % 2),
                                                               Time::fromSec(newest + ahead));
        if (handle == vorn::BufferCore::REQUEST_AVAILABLE_NOW || handle == kTooOld) continue;
        issue(churn_ledger, handle);
        requests.push_back(handle);
      }
      if (previous != 0) {
        buffer.removeTransformableCallback(previous);
        for (uint64_t handle : previous_requests) churn_ledger.takeBack(handle);
      }
      previous = callback;
      previous_requests = requests;
      rendezvous.arriveAndWait();
    }
    buffer.removeTransformableCallback(previous);
    for (uint64_t handle : previous_requests) churn_ledger.takeBack(handle);
  });

  // Listeners that come and go, and look up while they are called.
  threads.emplace_back([&] {
    for (int round = 0; round < kRounds; ++round) {
      const boost::signals2::connection connection = buffer._addTransformsChangedListener(
          [&buffer] { buffer.canTransform("world", link(0), Time()); });
      std::this_thread::yield();
      buffer._removeTransformsChangedListener(connection);
      rendezvous.arriveAndWait();
    }
  });
  for (std::thread& thread : threads) thread.join();

  // Data far beyond every requested time ends whatever still waits, as too old.
  for (int k = 0; k < kInserters; ++k) {
    ASSERT_TRUE(buffer.setTransform(transformAt("world", link(k), 1000), "w", false));
    ASSERT_TRUE(buffer.setTransform(transformAt(link(k), tool(k), 1000), "w", false));
    accepted += 2;
  }
  for (int f = 0; f < kFilers; ++f) filer_ledgers[f]->expectEachEndedOnce("a filer");
  churn_ledger.expectEachEndedOnce("a churned callback");
  EXPECT_EQ(listened.load(), accepted.load()) << "one listener call per accepted insertion";
  std::sort(issued.begin(), issued.end());
  EXPECT_EQ(std::adjacent_find(issued.begin(), issued.end()), issued.end())
      << "a request handle was issued twice";
  EXPECT_FALSE(issued.empty());
}

}  // namespace
