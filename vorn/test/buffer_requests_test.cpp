// Transformable requests and change listeners: immediate answers, the too-old rule, the order of
// notification, removal, what callbacks and listeners may call, and exceptions they throw.
#include <gtest/gtest.h>
#include <boost/signals2/connection.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "buffer_test_support.h"
#include "vorn/vorn.h"

namespace {

using vorn::Available;
using vorn::Failed;
using vorn::Time;
using vorn::TransformableResult;
using vorn_test::LogCapture;
using vorn_test::transformAt;
using vorn_test::Watchdog;

constexpr uint64_t kTooOld = vorn::BufferCore::REQUEST_TOO_OLD;
// The immediate answers keep the values callers have always compared against.
static_assert(vorn::BufferCore::REQUEST_AVAILABLE_NOW == 0);
static_assert(kTooOld == 0xFFFFFFFFFFFFFFFFull);
constexpr std::chrono::seconds kLimit(60);

struct Call {
  uint64_t handle;
  std::string target;
  std::string source;
  Time time;
  TransformableResult result;

  bool operator==(const Call& other) const {
    return handle == other.handle && target == other.target && source == other.source &&
           time == other.time && result == other.result;
  }
};

std::ostream& operator<<(std::ostream& out, const Call& call) {
  return out << "{" << call.handle << ", " << call.target << " <- " << call.source << " at "
             << call.time.toSec() << ", " << (call.result == Available ? "Available" : "Failed")
             << "}";
}

// A buffer with a callback that records every call.
class Requests : public ::testing::Test {
 protected:
  void SetUp() override { recorder_ = buffer_.addTransformableCallback(record()); }

  vorn::RequestCallback record() {
    return [this](uint64_t handle, const std::string& target, const std::string& source, Time time,
                  TransformableResult result) {
      calls_.push_back({handle, target, source, time, result});
    };
  }

  // Records like `record`, and throws the first time it is called.
  vorn::RequestCallback recordThrowingOnce() {
    const auto thrown = std::make_shared<bool>(false);
    const vorn::RequestCallback recorded = record();
    return [recorded, thrown](uint64_t handle, const std::string& target, const std::string& source,
                              Time time, TransformableResult result) {
      recorded(handle, target, source, time, result);
      if (*thrown) return;
      *thrown = true;
      throw std::runtime_error("callback failed");
    };
  }

  std::vector<uint64_t> calledHandles() const {
    std::vector<uint64_t> handles;
    for (const Call& call : calls_) handles.push_back(call.handle);
    return handles;
  }

  std::vector<Call> calls_;
  vorn::BufferCore buffer_{vorn::Duration(10.0)};
  uint32_t recorder_ = 0;
};

TEST_F(Requests, CallbackHandlesCountUpFromOne) {
  EXPECT_EQ(recorder_, 1u);
  EXPECT_EQ(buffer_.addTransformableCallback(record()), 2u);
  buffer_.removeTransformableCallback(2);
  EXPECT_EQ(buffer_.addTransformableCallback(record()), 3u) << "handles are not reused";
}

TEST_F(Requests, AnswersAtOnceWhenTheTransformIsAvailableOrTheNamesAreEqual) {
  ASSERT_TRUE(buffer_.setTransform(transformAt("world", "robot", 1), "a", false));
  EXPECT_EQ(buffer_.addTransformableRequest(recorder_, "world", "robot", Time::fromSec(1)), 0u);
  EXPECT_EQ(buffer_.addTransformableRequest(recorder_, "robot", "world", Time()), 0u);
  EXPECT_EQ(buffer_.addTransformableRequest(recorder_, "ghost", "ghost", Time::fromSec(5)), 0u);
  EXPECT_EQ(buffer_.addTransformableRequest(recorder_, "", "", Time()), 0u);
  ASSERT_TRUE(buffer_.setTransform(transformAt("world", "robot", 2), "a", false));
  EXPECT_TRUE(calls_.empty());
}

// Newest common data at 100 s and a cache time of 10 s.
TEST_F(Requests, RefusesAtOnceOnlyTimesMoreThanTheCacheTimeBeforeTheCommonData) {
  ASSERT_TRUE(buffer_.setTransform(transformAt("world", "robot", 100), "a", false));
  struct Row {
    double sec;
    uint64_t answer;
  };
  const std::vector<Row> rows = {
      {89, kTooOld}, {89.999, kTooOld}, {90, 1}, {99.5, 2}, {100, 0}, {101, 3},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(buffer_.addTransformableRequest(recorder_, "world", "robot", Time::fromSec(row.sec)),
              row.answer)
        << "row " << row.sec;
  }
  // Frames of different trees have no common data, so nothing is too old for them.
  ASSERT_TRUE(buffer_.setTransform(transformAt("moon", "rover", 100), "a", false));
  EXPECT_EQ(buffer_.addTransformableRequest(recorder_, "moon", "robot", Time::fromSec(1)), 4u);
}

// Requests filed before either frame exists, then one transform between them.
TEST(RequestsFiledEarly, EndWhenTheirDataArrivesOrFallsOutOfTheWindow) {
  struct Row {
    const char* name;
    double requested;
    double stamp;
    bool ends;
    TransformableResult result;
  };
  const std::vector<Row> rows = {
      {"stamped at the requested time", 5, 5, true, Available},
      {"up to the cache time later", 5, 15, false, Available},
      {"more than the cache time later", 5, 15.5, true, Failed},
      {"zero time, data within the window", 0, 10, true, Available},
      {"zero time, data beyond the window", 0, 11, true, Failed},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    vorn::BufferCore buffer(vorn::Duration(10.0));
    std::vector<Call> calls;
    const uint32_t callback = buffer.addTransformableCallback(
        [&calls](uint64_t handle, const std::string& target, const std::string& source, Time time,
                 TransformableResult result) {
          calls.push_back({handle, target, source, time, result});
        });
    const Time requested = Time::fromSec(row.requested);
    ASSERT_EQ(buffer.addTransformableRequest(callback, "world", "robot", requested), 1u);
    ASSERT_TRUE(buffer.setTransform(transformAt("world", "robot", row.stamp), "a", false));
    if (row.ends) {
      EXPECT_EQ(calls, (std::vector<Call>{{1, "world", "robot", requested, row.result}}));
    } else {
      EXPECT_TRUE(calls.empty());
    }
    ASSERT_TRUE(buffer.setTransform(transformAt("world", "robot", 20), "a", false));
    EXPECT_EQ(calls.size(), 1u) << "a request ends exactly once";
  }
}

// An insertion that lands after a request's availability test and before the request is on the
// list must still end it. The hook holds the filer at that moment while another thread inserts
// the transform asked for, and lets it go once the insertion has returned, or after a while if
// the insertion cannot return until the request is on the list.
TEST_F(Requests, AnInsertionWhileARequestIsFiledEndsTheRequest) {
  Watchdog watchdog("an insertion while a request is filed", kLimit);
  ASSERT_TRUE(buffer_.setTransform(transformAt("world", "robot", 1), "a", false));
  std::thread inserter;
  std::mutex mutex;
  std::condition_variable returned;
  bool inserted = false;
  vorn::TestBufferCore()._setRequestFilingHook(buffer_, [&] {
    inserter = std::thread([&] {
      EXPECT_TRUE(buffer_.setTransform(transformAt("world", "robot", 2), "a", false));
      std::lock_guard<std::mutex> lock(mutex);
      inserted = true;
      returned.notify_all();
    });
    std::unique_lock<std::mutex> lock(mutex);
    returned.wait_for(lock, std::chrono::milliseconds(200), [&] { return inserted; });
  });
  const uint64_t handle = buffer_.addTransformableRequest(recorder_, "world", "robot", Time(2, 0));
  inserter.join();
  EXPECT_EQ(handle, 1u);
  EXPECT_EQ(calls_, (std::vector<Call>{{1, "world", "robot", Time(2, 0), Available}}));
}

TEST_F(Requests, RequestsEndingInOnePassAreCalledBackAsTheListIsRewritten) {
  for (double sec : {1.0, 2.0, 3.0}) {
    ASSERT_EQ(buffer_.addTransformableRequest(recorder_, "world", "robot", Time::fromSec(sec)),
              static_cast<uint64_t>(sec));
  }
  // A static link answers at every time, so all three end in one pass.
  ASSERT_TRUE(buffer_.setTransform(transformAt("world", "robot", 1), "a", true));
  EXPECT_EQ(calledHandles(), (std::vector<uint64_t>{1, 3, 2}));
}

// Cancelling and removing a callback keep the remaining requests in filing order, which the
// order of the next pass shows.
TEST_F(Requests, CancellingAndRemovingACallbackKeepTheOthersInOrder) {
  const uint32_t other = buffer_.addTransformableCallback(record());
  for (uint32_t callback : {recorder_, other, recorder_, recorder_, recorder_}) {
    buffer_.addTransformableRequest(callback, "world", "robot", Time::fromSec(1));
  }
  buffer_.cancelTransformableRequest(1);
  buffer_.removeTransformableCallback(other);  // drops request 2
  for (uint64_t unknown : {uint64_t{0}, uint64_t{99}, kTooOld}) {
    buffer_.cancelTransformableRequest(unknown);
  }
  buffer_.removeTransformableCallback(42);
  ASSERT_TRUE(buffer_.setTransform(transformAt("world", "robot", 1), "a", true));
  EXPECT_EQ(calledHandles(), (std::vector<uint64_t>{3, 5, 4}));
}

TEST_F(Requests, ARequestForAMissingCallbackEndsSilently) {
  EXPECT_EQ(buffer_.addTransformableRequest(777, "world", "robot", Time::fromSec(1)), 1u);
  EXPECT_EQ(buffer_.addTransformableRequest(recorder_, "world", "robot", Time::fromSec(1)), 2u);
  EXPECT_NO_THROW(buffer_.setTransform(transformAt("world", "robot", 1), "a", false));
  EXPECT_EQ(calledHandles(), (std::vector<uint64_t>{2}));
}

// No slash is stripped: "/world" is waited for under that very spelling, which an insertion
// gives only to a parent written "//world".
TEST_F(Requests, NamesAreMatchedExactlyAndLookedUpAgainInEveryPass) {
  ASSERT_EQ(buffer_.addTransformableRequest(recorder_, "/world", "robot", Time()), 1u);
  ASSERT_TRUE(buffer_.setTransform(transformAt("world", "robot", 1), "a", false));
  EXPECT_TRUE(calls_.empty());
  ASSERT_TRUE(buffer_.setTransform(transformAt("//world", "robot", 2), "a", false));
  EXPECT_EQ(calls_, (std::vector<Call>{{1, "/world", "robot", Time(), Available}}));
}

TEST(RequestsOfADestroyedBuffer, AreDroppedWithoutACall) {
  int calls = 0;
  {
    vorn::BufferCore buffer(vorn::Duration(10.0));
    const uint32_t callback =
        buffer.addTransformableCallback([&calls](uint64_t, const std::string&, const std::string&,
                                                 Time, TransformableResult) { ++calls; });
    ASSERT_EQ(buffer.addTransformableRequest(callback, "world", "robot", Time()), 1u);
    buffer.clear();
    ASSERT_TRUE(buffer.setTransform(transformAt("moon", "rover", 1), "a", false));
  }
  EXPECT_EQ(calls, 0);
}

// Callbacks run on the inserting thread and may look up and report: the registry lock is free.
TEST_F(Requests, CallbacksRunOnTheInsertingThreadAndMayLookUp) {
  Watchdog watchdog("a lookup inside a request callback", kLimit);
  std::thread::id called_on;
  std::string seen;
  const uint32_t looker = buffer_.addTransformableCallback([&](uint64_t, const std::string& target,
                                                               const std::string& source, Time time,
                                                               TransformableResult) {
    called_on = std::this_thread::get_id();
    seen = buffer_.lookupTransform(target, source, time).header.frame_id;
    EXPECT_TRUE(buffer_.canTransform(target, source, time));
    EXPECT_NE(buffer_.allFramesAsYAML().find("robot"), std::string::npos);
  });
  ASSERT_EQ(buffer_.addTransformableRequest(looker, "world", "robot", Time::fromSec(1)), 1u);
  std::thread inserter(
      [this] { ASSERT_TRUE(buffer_.setTransform(transformAt("world", "robot", 1), "a", false)); });
  const std::thread::id inserter_id = inserter.get_id();
  inserter.join();
  EXPECT_EQ(called_on, inserter_id);
  EXPECT_EQ(seen, "world");
}

TEST_F(Requests, ListenersFollowEveryAcceptedInsertionInConnectionOrder) {
  LogCapture log;
  std::vector<std::string> events;
  buffer_.addTransformableCallback([&events](uint64_t, const std::string&, const std::string&, Time,
                                             TransformableResult) { events.push_back("request"); });
  const boost::signals2::connection first =
      buffer_._addTransformsChangedListener([&events] { events.push_back("first"); });
  buffer_._addTransformsChangedListener([&events] { events.push_back("second"); });

  ASSERT_TRUE(buffer_.setTransform(transformAt("world", "robot", 1), "a", false));
  EXPECT_EQ(events, (std::vector<std::string>{"first", "second"})) << "no request is waiting";

  events.clear();
  ASSERT_EQ(buffer_.addTransformableRequest(2, "world", "robot", Time::fromSec(2)), 1u);
  ASSERT_TRUE(buffer_.setTransform(transformAt("world", "robot", 2), "a", false));
  EXPECT_EQ(events, (std::vector<std::string>{"request", "first", "second"}));

  events.clear();
  EXPECT_FALSE(buffer_.setTransform(transformAt("world", "world", 3), "a", false));
  EXPECT_FALSE(buffer_.setTransform(transformAt("world", "robot", 2), "a", false));
  EXPECT_TRUE(events.empty()) << "refused insertions fire nothing";

  buffer_._removeTransformsChangedListener(first);
  ASSERT_TRUE(buffer_.setTransform(transformAt("world", "robot", 3), "a", false));
  EXPECT_EQ(events, (std::vector<std::string>{"second"}));
}

// The connection handed out is a real one: disconnecting through it silences the listener, it
// reports whether it is connected, and one that outlives its buffer finds nothing to disconnect.
TEST(Listeners, TheConnectionItselfDisconnects) {
  boost::signals2::connection kept;
  int fired = 0;
  {
    vorn::BufferCore buffer(vorn::Duration(10.0));
    kept = buffer._addTransformsChangedListener([&fired] { ++fired; });
    const boost::signals2::connection other = buffer._addTransformsChangedListener([] {});
    EXPECT_TRUE(kept.connected());
    ASSERT_TRUE(buffer.setTransform(transformAt("world", "robot", 1), "a", false));
    EXPECT_EQ(fired, 1);

    kept.disconnect();
    EXPECT_FALSE(kept.connected());
    EXPECT_TRUE(other.connected());
    ASSERT_TRUE(buffer.setTransform(transformAt("world", "robot", 2), "a", false));
    EXPECT_EQ(fired, 1);
    kept = buffer._addTransformsChangedListener([&fired] { ++fired; });
  }
  EXPECT_FALSE(kept.connected());
  kept.disconnect();
  EXPECT_EQ(fired, 1);
}

// A listener runs with no lock held: it may insert, file, cancel, register and disconnect
// itself.
TEST_F(Requests, ListenersMayCallAnyOperation) {
  Watchdog watchdog("a listener calling back into the buffer", kLimit);
  int fired = 0;
  boost::signals2::connection self;
  self = buffer_._addTransformsChangedListener([&] {
    if (++fired > 1) return;  // the insertion below fires this listener once more
    const uint32_t callback = buffer_.addTransformableCallback(record());
    const uint64_t request =
        buffer_.addTransformableRequest(callback, "world", "sensor", Time::fromSec(9));
    buffer_.cancelTransformableRequest(request);
    buffer_.addTransformableRequest(callback, "world", "sensor", Time::fromSec(1));
    EXPECT_TRUE(buffer_.setTransform(transformAt("robot", "sensor", 1), "a", false));
    buffer_.removeTransformableCallback(recorder_);
    buffer_._removeTransformsChangedListener(self);
  });
  ASSERT_TRUE(buffer_.setTransform(transformAt("world", "robot", 1), "a", false));
  EXPECT_EQ(fired, 2);
  EXPECT_EQ(calledHandles(), (std::vector<uint64_t>{2}));
  ASSERT_TRUE(buffer_.setTransform(transformAt("world", "robot", 2), "a", false));
  EXPECT_EQ(fired, 2) << "the listener disconnected itself";
}

// A throwing callback: its request stays for the next pass, the rest wait untested, listeners
// stay silent for that insertion, and every lock is free again.
TEST_F(Requests, AThrowingCallbackReachesTheInserterAndLeavesTheBufferUsable) {
  Watchdog watchdog("the buffer after a throwing callback", kLimit);
  bool thrown = false;
  std::vector<uint64_t> attempts;
  const uint32_t thrower = buffer_.addTransformableCallback(
      [&](uint64_t handle, const std::string&, const std::string&, Time, TransformableResult) {
        attempts.push_back(handle);
        if (!thrown) {
          thrown = true;
          throw std::runtime_error("callback failed");
        }
      });
  int listened = 0;
  buffer_._addTransformsChangedListener([&listened] { ++listened; });
  ASSERT_EQ(buffer_.addTransformableRequest(thrower, "world", "robot", Time::fromSec(1)), 1u);
  ASSERT_EQ(buffer_.addTransformableRequest(thrower, "world", "robot", Time::fromSec(1)), 2u);

  EXPECT_THROW(buffer_.setTransform(transformAt("world", "robot", 1), "a", true),
               std::runtime_error);
  EXPECT_EQ(attempts, (std::vector<uint64_t>{1}));
  EXPECT_EQ(listened, 0);
  EXPECT_EQ(buffer_.lookupTransform("world", "robot", Time::fromSec(1)).header.frame_id, "world")
      << "the transform is stored";

  // Every lock is free: each of these takes one of them.
  EXPECT_EQ(buffer_.addTransformableRequest(recorder_, "world", "sensor", Time::fromSec(5)), 3u);
  buffer_.cancelTransformableRequest(3);
  buffer_.removeTransformableCallback(buffer_.addTransformableCallback(record()));
  buffer_._removeTransformsChangedListener(buffer_._addTransformsChangedListener([] {}));
  ASSERT_TRUE(buffer_.setTransform(transformAt("robot", "sensor", 1), "a", false));
  EXPECT_EQ(attempts, (std::vector<uint64_t>{1, 1, 2}));
  EXPECT_EQ(listened, 1);
}

// Requests a throwing callback left untested stay due for the next pass while some of them are
// cancelled.
TEST_F(Requests, CancellingUntestedRequestsKeepsTheOthersDue) {
  const uint32_t thrower = buffer_.addTransformableCallback(recordThrowingOnce());
  for (uint64_t handle = 1; handle <= 4; ++handle) {
    ASSERT_EQ(buffer_.addTransformableRequest(thrower, "world", "robot", Time::fromSec(1)), handle);
  }
  EXPECT_THROW(buffer_.setTransform(transformAt("world", "robot", 1), "a", true),
               std::runtime_error);
  buffer_.cancelTransformableRequest(1);
  buffer_.cancelTransformableRequest(4);
  // An insertion elsewhere tests the requests left untested.
  ASSERT_TRUE(buffer_.setTransform(transformAt("moon", "rover", 1), "a", false));
  EXPECT_EQ(calledHandles(), (std::vector<uint64_t>{1, 2, 3}));
}

// With the frames known before the requests are filed, only their being left untested calls for
// the pass of an insertion into a frame none of them watches.
TEST_F(Requests, RequestsLeftUntestedAreTestedByTheNextInsertionAnywhere) {
  ASSERT_TRUE(buffer_.setTransform(transformAt("world", "robot", 0.5), "a", false));
  const uint32_t thrower = buffer_.addTransformableCallback(recordThrowingOnce());
  for (uint64_t handle = 1; handle <= 3; ++handle) {
    ASSERT_EQ(buffer_.addTransformableRequest(thrower, "world", "robot", Time::fromSec(1)), handle);
  }
  EXPECT_THROW(buffer_.setTransform(transformAt("world", "robot", 1.5), "a", false),
               std::runtime_error);
  ASSERT_TRUE(buffer_.setTransform(transformAt("moon", "rover", 1), "a", false));
  // The one that threw is tried again, and the last takes its place in the list.
  EXPECT_EQ(calledHandles(), (std::vector<uint64_t>{1, 1, 3, 2}));
}

TEST_F(Requests, AThrowingListenerReachesTheInserterAfterTheCallbacks) {
  Watchdog watchdog("the buffer after a throwing listener", kLimit);
  const boost::signals2::connection thrower =
      buffer_._addTransformsChangedListener([] { throw std::logic_error("listener failed"); });
  ASSERT_EQ(buffer_.addTransformableRequest(recorder_, "world", "robot", Time::fromSec(1)), 1u);
  EXPECT_THROW(buffer_.setTransform(transformAt("world", "robot", 1), "a", false),
               std::logic_error);
  EXPECT_EQ(calledHandles(), (std::vector<uint64_t>{1}));
  EXPECT_TRUE(buffer_.canTransform("world", "robot", Time::fromSec(1)));

  buffer_._removeTransformsChangedListener(thrower);
  EXPECT_EQ(buffer_.addTransformableRequest(recorder_, "world", "robot", Time::fromSec(2)), 2u);
  EXPECT_TRUE(buffer_.setTransform(transformAt("world", "robot", 2), "a", false));
  EXPECT_EQ(calledHandles(), (std::vector<uint64_t>{1, 2}));
}

}  // namespace

namespace {

// A buffer whose callback records calls as they come.
struct RecordingBuffer {
  RecordingBuffer() : buffer(vorn::Duration(3.0)) {
    callback = buffer.addTransformableCallback([this](uint64_t handle, const std::string& target,
                                                      const std::string& source, Time time,
                                                      TransformableResult result) {
      calls.push_back({handle, target, source, time, result});
    });
  }
  vorn::BufferCore buffer;
  uint32_t callback = 0;
  std::vector<Call> calls;
};

}  // namespace

// An insertion re-tests only the requests whose walks read the frame it changes. Random
// insertions (reparenting, static links, new frames, refused stamps), filings (unknown names,
// zero times) and cancels run on two buffers, one of which also re-tests every request after each
// insertion: both must call back the same requests in the same order.
TEST(RequestIndex, AnInsertionEndsWhatAFullPassWould) {
  const std::vector<std::string> names = {"a", "b", "c", "d", "e", "f", "g"};
  for (uint32_t seed = 1; seed <= 25; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 random(seed);
    const auto pick = [&](size_t n) { return static_cast<size_t>(random() % n); };
    RecordingBuffer indexed;
    RecordingBuffer full;
    std::vector<uint64_t> handles;
    LogCapture log;
    for (int step = 0; step < 200; ++step) {
      const size_t what = pick(10);
      if (what < 6) {
        const std::string child = names[pick(names.size())];
        std::string parent = names[pick(names.size())];
        if (parent == child) continue;
        const bool is_static = pick(6) == 0;
        const double stamp = static_cast<double>(1 + pick(12)) * 0.5;
        const auto link = transformAt(parent, child, is_static ? 0 : stamp);
        const bool stored = indexed.buffer.setTransform(link, "test", is_static);
        ASSERT_EQ(full.buffer.setTransform(link, "test", is_static), stored);
        if (stored) full.buffer.testTransformableRequests();
      } else if (what < 9) {
        const std::string target = names[pick(names.size())];
        const std::string source = names[pick(names.size())];
        const Time time =
            pick(3) == 0 ? Time() : Time::fromSec(static_cast<double>(pick(14)) * 0.5);
        const uint64_t handle =
            indexed.buffer.addTransformableRequest(indexed.callback, target, source, time);
        ASSERT_EQ(full.buffer.addTransformableRequest(full.callback, target, source, time), handle);
        handles.push_back(handle);
      } else if (!handles.empty()) {
        const uint64_t handle = handles[pick(handles.size())];
        indexed.buffer.cancelTransformableRequest(handle);
        full.buffer.cancelTransformableRequest(handle);
      }
      ASSERT_EQ(indexed.calls, full.calls) << "after step " << step;
    }
  }
}

// Passes keep following the list as documented through many cancels, callback removals and
// refills at sizes from tens to thousands, where the indexes fill the gaps cancels leave with
// their last members and the list squeezes out its holes: each pass calls back exactly the
// requests, in exactly the order, that a plain list rewritten as documented gives. Two of the
// four links are unknown names until their first insertion.
TEST(RequestIndex, PassesFollowTheListThroughCancelsAndRefills) {
  struct Filed {
    uint64_t handle;
    size_t pair;
    size_t callback;
  };
  constexpr size_t kPairs = 4;
  const auto parent = [](size_t pair) { return "parent_" + std::to_string(pair); };
  const auto child = [](size_t pair) { return "child_" + std::to_string(pair); };
  vorn::BufferCore buffer(vorn::Duration(1e6));
  std::vector<uint64_t> calls;
  const vorn::RequestCallback recorder = [&calls](uint64_t handle, const std::string&,
                                                  const std::string&, Time,
                                                  TransformableResult) { calls.push_back(handle); };
  std::vector<uint32_t> callbacks = {buffer.addTransformableCallback(recorder),
                                     buffer.addTransformableCallback(recorder)};
  std::vector<bool> linked(kPairs, false);
  const auto link = [&](size_t pair, double stamp) {
    ASSERT_TRUE(buffer.setTransform(transformAt(parent(pair), child(pair), stamp), "test", false));
    linked[pair] = true;
  };
  ASSERT_NO_FATAL_FAILURE(link(0, 1));
  ASSERT_NO_FATAL_FAILURE(link(1, 1));

  std::vector<Filed> list;     // waiting, in list order
  std::vector<uint64_t> gone;  // cancelled or ended
  std::mt19937 random(7);
  uint64_t issued = 0;
  double next = 2;  // later than every stamp inserted, so requests for it wait
  // Inserts the pair's link at `next`, which ends every request waiting for it.
  const auto end = [&](size_t pair) {
    if (!linked[pair]) {
      ASSERT_NO_FATAL_FAILURE(link(pair, 1));
    }
    ASSERT_TRUE(calls.empty()) << "only an insertion at the time asked for ends a request";
    ASSERT_NO_FATAL_FAILURE(link(pair, next));
    next += 1;
    std::vector<uint64_t> expected;
    for (size_t at = 0; at < list.size();) {
      if (list[at].pair != pair) {
        ++at;
        continue;
      }
      expected.push_back(list[at].handle);
      gone.push_back(list[at].handle);
      list[at] = list.back();
      list.pop_back();
    }
    ASSERT_EQ(calls, expected) << "pair " << pair;
    calls.clear();
  };

  for (const size_t size : {40, 400, 4000}) {
    SCOPED_TRACE("up to " + std::to_string(size) + " waiting");
    while (list.size() < size) {
      const size_t pair = random() % kPairs;
      const size_t callback = random() % 2;
      const uint64_t handle = buffer.addTransformableRequest(callbacks[callback], parent(pair),
                                                             child(pair), Time::fromSec(next));
      ASSERT_EQ(handle, ++issued);
      list.push_back({handle, pair, callback});
    }
    while (list.size() > size / 4) {
      const size_t what = random() % 100;
      if (what < 90) {
        const size_t at = random() % list.size();
        buffer.cancelTransformableRequest(list[at].handle);
        gone.push_back(list[at].handle);
        list.erase(list.begin() + static_cast<std::ptrdiff_t>(at));
      } else if (what < 97) {
        if (!gone.empty()) buffer.cancelTransformableRequest(gone[random() % gone.size()]);
      } else if (what < 99) {
        ASSERT_NO_FATAL_FAILURE(end(random() % kPairs));
      } else {
        const size_t callback = random() % 2;
        buffer.removeTransformableCallback(callbacks[callback]);
        const auto removed = [callback](const Filed& filed) { return filed.callback == callback; };
        for (const Filed& filed : list) {
          if (removed(filed)) gone.push_back(filed.handle);
        }
        list.erase(std::remove_if(list.begin(), list.end(), removed), list.end());
        callbacks[callback] = buffer.addTransformableCallback(recorder);
      }
    }
  }
  for (size_t pair = 0; pair < kPairs; ++pair) ASSERT_NO_FATAL_FAILURE(end(pair));
  EXPECT_TRUE(list.empty());
}
