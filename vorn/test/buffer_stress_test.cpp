// One buffer under every kind of caller at once for a bounded time: writers inserting in order,
// out of order (deep into long histories too) and with repeated stamps, static and time-varying,
// moving a frame between parents and creating new frames all along; a thread clearing; readers
// looking up both ways at random frames and times and asking canTransform, and checking that every
// answer for a probe link is one its writer stored (lookups take no lock, so this is where a torn
// read would show); a thread reading every report; threads filing and cancelling requests,
// registering and removing callbacks, and connecting and disconnecting change listeners. Each
// thread works until a shared deadline; a watchdog ends the program with a message if they have not
// all finished well after it, so a deadlock fails the test instead of hanging it. The sanitizer
// builds run this too, where a data race is a failure of its own.
#include <console_bridge/console.h>
#include <gtest/gtest.h>
#include <boost/signals2/connection.hpp>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "buffer_test_support.h"
#include "vorn/buffer_core.h"
#include "vorn/exceptions.h"

namespace {

using Clock = std::chrono::steady_clock;
using vorn::Time;
using vorn_test::transformAt;

// How long the threads work, and how long after that the watchdog waits before it calls the run
// a deadlock: generous enough for a two-core machine under ThreadSanitizer.
constexpr auto kWorkTime = std::chrono::milliseconds(1500);
constexpr auto kDeadlockLimit = std::chrono::seconds(120);

constexpr int kArms = 3;

// The tree: world -> base_k -> arm_k -> tool_k, with a static camera_k on each arm.
const std::vector<std::string> kFrames = [] {
  std::vector<std::string> frames = {"world"};
  for (int k = 0; k < kArms; ++k) {
    for (const char* part : {"base_", "arm_", "tool_", "camera_"}) {
      frames.push_back(part + std::to_string(k));
    }
  }
  return frames;
}();

// Names no lookup can resolve, mixed into the queries.
const std::vector<std::string> kBadNames = {"", "/world", "unknown", "//arm_0"};

// Keeps the buffer's warnings about refused insertions, of which there are many, off the console.
class SilentOutput : public console_bridge::OutputHandler {
 public:
  SilentOutput() { console_bridge::useOutputHandler(this); }
  ~SilentOutput() override { console_bridge::restorePreviousOutputHandler(); }
  void log(const std::string&, console_bridge::LogLevel, const char*, int) override {}
};

// What the threads share: the buffer, the deadline, the newest stamp written so far, and the
// first broken promise any of them saw.
struct Stress {
  vorn::BufferCore buffer{vorn::Duration(10.0)};
  Clock::time_point deadline = Clock::now() + kWorkTime;
  std::atomic<uint32_t> newest_ms{1000};
  std::atomic<uint32_t> deep_newest_ms{1000};
  std::atomic<uint32_t> frames_made{0};
  std::atomic<long> lookups_answered{0};
  std::atomic<long> listener_calls{0};
  std::mutex failure_mutex;
  std::string failure;

  // What became of the requests: the handles filed, those cancelled (recorded once the cancel
  // returned, so none may be called back afterwards) and how often each was called back.
  std::mutex requests_mutex;
  std::set<uint64_t> filed;
  std::set<uint64_t> cancelled;
  std::map<uint64_t, int> called_back;

  bool working() const { return Clock::now() < deadline; }

  void fail(const std::string& what) {
    std::lock_guard<std::mutex> lock(failure_mutex);
    if (failure.empty()) failure = what;
  }

  // Runs an operation that may throw only the buffer's four lookup exceptions.
  void expectDocumented(const char* operation, const std::function<void()>& op) {
    try {
      op();
    } catch (const vorn::TransformException& e) {
      const std::type_info& type = typeid(e);
      if (type != typeid(vorn::LookupException) && type != typeid(vorn::ConnectivityException) &&
          type != typeid(vorn::ExtrapolationException) &&
          type != typeid(vorn::InvalidArgumentException)) {
        fail(std::string(operation) + " threw an undocumented exception: " + e.what());
      }
    } catch (const std::exception& e) {
      fail(std::string(operation) + " threw " + e.what());
    }
  }

  // A successful lookup must give finite values and a unit rotation.
  void checkAnswer(const char* operation, const vorn::TransformStampedMsg& msg) {
    const vorn::Vector3Msg& p = msg.transform.translation;
    const vorn::QuaternionMsg& q = msg.transform.rotation;
    const double length2 = q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w;
    if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z) ||
        !(std::fabs(length2 - 1.0) < 1e-6)) {
      fail(std::string(operation) + " answered " + msg.header.frame_id + " <- " +
           msg.child_frame_id + " with a non-finite value or a rotation off unit length");
    }
    ++lookups_answered;
  }
};

vorn::QuaternionMsg turnAboutZ(double half_angle) {
  return {0, 0, std::sin(half_angle), std::cos(half_angle)};
}

Time stampAt(uint32_t ms) { return Time(ms / 1000, (ms % 1000) * 1000000); }

// Moves every arm forward in time, one millisecond per round.
void writeInOrder(Stress& s) {
  for (uint32_t ms = s.newest_ms; s.working(); ++ms) {
    const double sec = stampAt(ms).toSec();
    for (int k = 0; k < kArms; ++k) {
      const std::string n = std::to_string(k);
      s.buffer.setTransform(transformAt("world", "base_" + n, sec, {1.0 * k, 0, 0}), "in", false);
      s.buffer.setTransform(
          transformAt("base_" + n, "arm_" + n, sec, {0, 0.5, 0}, turnAboutZ(0.001 * ms)), "in",
          false);
    }
    s.newest_ms = ms;
  }
}

// Inserts tools at stamps behind the newest, in random order, each stamp twice, sometimes
// flagged static after the frame is already time-varying (the flag is then ignored); and keeps
// replacing the static cameras.
void writeOutOfOrder(Stress& s, unsigned seed) {
  std::mt19937 random(seed);
  while (s.working()) {
    const uint32_t newest = s.newest_ms;
    const uint32_t ms = newest - std::min<uint32_t>(newest, random() % 8000);
    const std::string n = std::to_string(random() % kArms);
    const auto tool = transformAt("arm_" + n, "tool_" + n, stampAt(ms).toSec(), {0, 0, 0.2},
                                  turnAboutZ(0.01 * (random() % 100)));
    const bool is_static = random() % 10 == 0;
    s.buffer.setTransform(tool, "out_of_order", is_static);
    s.buffer.setTransform(tool, "out_of_order", is_static);
    s.buffer.setTransform(transformAt("arm_" + n, "camera_" + n, 0, {0.1, 0, 0}), "static", true);
  }
}

// world -> probe, whose translation along x is always its stamp in seconds, so that any answer,
// newest or blended between two entries, carries x equal to the time it was stamped with. Mostly
// in order, now and then behind the newest.
void writeProbe(Stress& s, unsigned seed) {
  std::mt19937 random(seed);
  for (uint32_t ms = 1000; s.working(); ms += 1 + random() % 3) {
    const uint32_t at = random() % 16 == 0 ? ms - std::min<uint32_t>(ms, random() % 500) : ms;
    const double sec = stampAt(at).toSec();
    s.buffer.setTransform(transformAt("world", "probe", sec, {sec, 0, 0}, turnAboutZ(0.3)), "probe",
                          false);
  }
}

// world -> deep_probe, x equal to its stamp as for the probe, filled all over its window: every
// tenth stamp is the newest and the others land in random gaps anywhere behind it, so lookups meet
// leaves and inner nodes being split and copied, trees that grow and lose height as the window
// slides, and histories that the clears send back to one block.
void writeDeepProbe(Stress& s, unsigned seed) {
  std::mt19937 random(seed);
  const auto insert = [&s](uint32_t ms) {
    const double sec = stampAt(ms).toSec();
    s.buffer.setTransform(transformAt("world", "deep_probe", sec, {sec, 0, 0}, turnAboutZ(0.3)),
                          "deep", false);
  };
  for (uint32_t ms = 1000; s.working(); ms += 10) {
    insert(ms);
    for (int k = 0; k < 9; ++k) insert(ms - std::min<uint32_t>(ms - 1, random() % 9000));
    s.deep_newest_ms = ms;
  }
}

// hopper moves between base_0 and base_1 every few milliseconds, so lookups through it meet a
// change of parent inside their window.
void reparent(Stress& s) {
  for (uint32_t ms = 1000; s.working(); ms += 2) {
    const std::string parent = (ms / 10) % 2 == 0 ? "base_0" : "base_1";
    s.buffer.setTransform(transformAt(parent, "hopper", stampAt(ms).toSec(), {0, 1, 0}), "hop",
                          false);
  }
}

// New frames below world, one after another, while the lookups run: the frame tables grow under
// them.
void createFrames(Stress& s) {
  for (uint32_t i = 0; s.working(); ++i) {
    s.buffer.setTransform(transformAt("world", "made_" + std::to_string(i), 1.0 + i, {1, 0, 0}),
                          "maker", i % 2 == 0);
    s.frames_made = i + 1;
  }
}

void clearNowAndThen(Stress& s) {
  while (s.working()) {
    s.buffer.clear();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

const std::string& anyFrame(std::mt19937& random) {
  return random() % 8 == 0 ? kBadNames[random() % kBadNames.size()]
                           : kFrames[random() % kFrames.size()];
}

// Zero (the latest), a recent stamp, or one a little ahead of the newest.
Time anyTime(std::mt19937& random, const Stress& s) {
  const uint32_t newest = s.newest_ms;
  switch (random() % 3) {
    case 0:
      return Time();
    case 1:
      return stampAt(newest - std::min<uint32_t>(newest, random() % 12000));
    default:
      return stampAt(newest + random() % 50);
  }
}

void lookUp(Stress& s, unsigned seed) {
  std::mt19937 random(seed);
  const auto lookUpProbe = [&s](const std::string& probe, Time time) {
    s.expectDocumented("lookupTransform of a probe", [&] {
      const vorn::TransformStampedMsg answer = s.buffer.lookupTransform("world", probe, time);
      s.checkAnswer("lookupTransform of a probe", answer);
      if (!(std::fabs(answer.transform.translation.x - answer.header.stamp.toSec()) < 1e-6)) {
        s.fail(probe + " answered x = " + std::to_string(answer.transform.translation.x) +
               " at stamp " + std::to_string(answer.header.stamp.toSec()));
      }
    });
  };
  while (s.working()) {
    lookUpProbe("probe", anyTime(random, s));
    const uint32_t deep = s.deep_newest_ms;
    lookUpProbe("deep_probe", random() % 4 == 0
                                  ? Time()
                                  : stampAt(deep - std::min<uint32_t>(deep, random() % 10000)));
    const uint32_t made = s.frames_made;
    if (made > 0) {
      const std::string frame = "made_" + std::to_string(random() % made);
      s.expectDocumented("lookupTransform of a new frame", [&] {
        s.checkAnswer("lookupTransform of a new frame",
                      s.buffer.lookupTransform(frame, "hopper", Time()));
      });
      if (!s.buffer._frameExists(frame)) s.fail(frame + " was made but does not exist");
    }

    const std::string& target = anyFrame(random);
    const std::string& source = anyFrame(random);
    const std::string& fixed = anyFrame(random);
    const Time target_time = anyTime(random, s);
    const Time source_time = anyTime(random, s);
    s.expectDocumented("lookupTransform", [&] {
      s.checkAnswer("lookupTransform", s.buffer.lookupTransform(target, source, target_time));
    });
    s.expectDocumented("fixed-frame lookupTransform", [&] {
      s.checkAnswer("fixed-frame lookupTransform",
                    s.buffer.lookupTransform(target, target_time, source, source_time, fixed));
    });
    std::string error;
    s.expectDocumented("canTransform", [&] {
      s.buffer.canTransform(target, source, target_time, &error);
      s.buffer.canTransform(target, target_time, source, source_time, fixed, &error);
    });
  }
}

void readReports(Stress& s, unsigned seed) {
  std::mt19937 random(seed);
  while (s.working()) {
    s.expectDocumented("a report", [&] {
      s.buffer.allFramesAsString();
      s.buffer.allFramesAsYAML(stampAt(s.newest_ms).toSec());
      s.buffer._allFramesAsDot(stampAt(s.newest_ms).toSec());
      std::vector<std::string> names;
      s.buffer._getFrameStrings(names);
      std::string parent;
      s.buffer._getParent(anyFrame(random), anyTime(random, s), parent);
      s.buffer._frameExists(anyFrame(random));
    });
    s.expectDocumented("_chainAsVector", [&] {
      std::vector<std::string> chain;
      s.buffer._chainAsVector(anyFrame(random), anyTime(random, s), anyFrame(random),
                              anyTime(random, s), anyFrame(random), chain);
    });
  }
}

// A request callback: runs on an inserting thread with two of the buffer's locks held, where it
// may still look up.
vorn::RequestCallback recordingCallback(Stress& s) {
  return [&s](uint64_t handle, const std::string& target, const std::string& source, Time time,
              vorn::TransformableResult) {
    {
      std::lock_guard<std::mutex> lock(s.requests_mutex);
      if (++s.called_back[handle] > 1) s.fail("a request was called back twice");
      if (s.cancelled.count(handle) != 0) s.fail("a cancelled request was called back");
    }
    s.expectDocumented("lookupTransform in a request callback",
                       [&] { s.buffer.lookupTransform(target, source, time); });
  };
}

// Files requests between any frames at any time, cancels a third of them, and now and then swaps
// one of its callbacks for a new one, which drops the old one's waiting requests.
void fileRequests(Stress& s, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<uint32_t> callbacks;
  while (s.working()) {
    if (callbacks.size() < 3 || random() % 64 == 0) {
      if (callbacks.size() >= 3) {
        s.buffer.removeTransformableCallback(callbacks.front());
        callbacks.erase(callbacks.begin());
      }
      callbacks.push_back(s.buffer.addTransformableCallback(recordingCallback(s)));
    }
    const uint64_t handle =
        s.buffer.addTransformableRequest(callbacks[random() % callbacks.size()], anyFrame(random),
                                         anyFrame(random), anyTime(random, s));
    if (handle == 0 || handle == UINT64_MAX) continue;
    {
      std::lock_guard<std::mutex> lock(s.requests_mutex);
      if (!s.filed.insert(handle).second) s.fail("a request handle was issued twice");
    }
    if (random() % 3 == 0) {
      s.buffer.cancelTransformableRequest(handle);
      std::lock_guard<std::mutex> lock(s.requests_mutex);
      s.cancelled.insert(handle);
    }
  }
  for (uint32_t callback : callbacks) s.buffer.removeTransformableCallback(callback);
}

// Keeps a few change listeners connected, replacing the oldest one millisecond after another.
// A listener runs with no lock of the buffer held and may call anything.
void listen(Stress& s) {
  std::vector<boost::signals2::connection> connections;
  while (s.working()) {
    connections.push_back(s.buffer._addTransformsChangedListener([&s] {
      ++s.listener_calls;
      s.buffer.canTransform("world", "tool_0", Time());
    }));
    if (connections.size() > 4) {
      s.buffer._removeTransformsChangedListener(connections.front());
      connections.erase(connections.begin());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  for (const auto& connection : connections) s.buffer._removeTransformsChangedListener(connection);
}

TEST(BufferCoreStress, EveryOperationAtOnceKeepsItsPromises) {
  SilentOutput silent;
  Stress s;
  {
    vorn_test::Watchdog watchdog("the stress test", kDeadlockLimit);
    std::vector<std::thread> threads;
    threads.emplace_back(writeInOrder, std::ref(s));
    threads.emplace_back(writeOutOfOrder, std::ref(s), 1u);
    threads.emplace_back(writeOutOfOrder, std::ref(s), 2u);
    threads.emplace_back(writeProbe, std::ref(s), 3u);
    threads.emplace_back(writeDeepProbe, std::ref(s), 4u);
    threads.emplace_back(reparent, std::ref(s));
    threads.emplace_back(createFrames, std::ref(s));
    threads.emplace_back(clearNowAndThen, std::ref(s));
    for (unsigned r = 0; r < 3; ++r) threads.emplace_back(lookUp, std::ref(s), 10u + r);
    threads.emplace_back(readReports, std::ref(s), 20u);
    for (unsigned f = 0; f < 2; ++f) threads.emplace_back(fileRequests, std::ref(s), 30u + f);
    threads.emplace_back(listen, std::ref(s));
    for (std::thread& thread : threads) thread.join();
  }
  EXPECT_EQ(s.failure, "");
  EXPECT_GT(s.lookups_answered.load(), 0);
  EXPECT_GT(s.listener_calls.load(), 0);
  EXPECT_FALSE(s.called_back.empty());
  for (const auto& entry : s.called_back) {
    EXPECT_EQ(s.filed.count(entry.first), 1u) << "request " << entry.first << " was never filed";
  }

  // Still usable afterwards: a fresh insertion answers at once.
  ASSERT_TRUE(s.buffer.setTransform(transformAt("world", "after", 1e6), "after", false));
  EXPECT_EQ(s.buffer.lookupTransform("world", "after", Time()).header.stamp, Time(1000000, 0));
}

// One race, many times: a thread files a request for world <- robot at 2 s while another inserts
// world -> robot at 2 s, and nothing follows. Every round must end with an answer: 0 at filing,
// or a callback from the insertion's pass over the requests. Each round takes a fresh buffer; the
// two threads meet at a round counter, so neither waits on a thread start.
TEST(BufferCoreStress, ARequestFiledDuringTheInsertionItWaitsForIsAnswered) {
  constexpr int kRounds = 20000;
  const Clock::time_point deadline = Clock::now() + kWorkTime;
  vorn_test::Watchdog watchdog("the filing race", kDeadlockLimit);
  std::unique_ptr<vorn::BufferCore> buffer;
  std::atomic<int> started{0};
  std::atomic<int> inserted{0};
  std::atomic<bool> stop{false};
  std::thread inserter([&] {
    for (int round = 1;; ++round) {
      while (started.load(std::memory_order_acquire) != round) {
        if (stop.load(std::memory_order_acquire)) return;
        std::this_thread::yield();
      }
      buffer->setTransform(transformAt("world", "robot", 2), "race", false);
      inserted.store(round, std::memory_order_release);
    }
  });
  int stranded = 0;
  int rounds = 0;
  while (rounds < kRounds && Clock::now() < deadline) {
    ++rounds;
    buffer = std::make_unique<vorn::BufferCore>(vorn::Duration(10.0));
    std::atomic<int> calls{0};
    const uint32_t callback =
        buffer->addTransformableCallback([&calls](uint64_t, const std::string&, const std::string&,
                                                  Time, vorn::TransformableResult) { ++calls; });
    started.store(rounds, std::memory_order_release);
    const uint64_t handle = buffer->addTransformableRequest(callback, "world", "robot", Time(2, 0));
    while (inserted.load(std::memory_order_acquire) != rounds) std::this_thread::yield();
    if (handle != 0 && calls.load() != 1) ++stranded;
  }
  stop.store(true, std::memory_order_release);
  inserter.join();
  EXPECT_EQ(stranded, 0) << "of " << rounds << " rounds";
}

}  // namespace
