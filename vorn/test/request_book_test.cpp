// The book of waiting requests through its own interface: filing, cancelling, the index by frame
// that tells an insertion whom it concerns, the groups of requests that watch the same frames, and
// the requests waiting for names or a retry.
#include "request_book.h"

#include <array>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace vorn {
namespace detail {
namespace {

using Frames = RequestBook::Frames;
constexpr int kTarget = RequestBook::kTarget;
constexpr int kSource = RequestBook::kSource;

class RequestBookTest : public ::testing::Test {
 protected:
  // Frames 1 to 5, named "a" to "e".
  RequestBookTest() : frames_("NO_PARENT"), book_(frames_) {
    for (const char* name : {"a", "b", "c", "d", "e"}) frames_.findOrAdd(name);
  }

  // Files a request between frames 1 and 2 for `callback`, watching `watched`, as the buffer does
  // (counted first); gives its handle. A non-empty `unknown_source` files the source side as a
  // name not yet registered.
  uint64_t file(uint32_t callback, const Frames& watched, const std::string& unknown_source = "") {
    RequestBook::Request request;
    request.handle = ++last_handle_;
    request.number[kTarget] = 1;
    request.number[kSource] = unknown_source.empty() ? 2 : 0;
    if (!unknown_source.empty()) {
      request.names = std::make_unique<std::array<std::string, 2>>();
      (*request.names)[kSource] = unknown_source;
    }
    ++book_.pending;
    ReadSection reading;
    book_.add(callback, std::move(request), watched);
    return last_handle_;
  }

  uint32_t slotOf(uint64_t handle) {
    const uint32_t* slot = book_.table.find(handle);
    EXPECT_NE(slot, nullptr) << "handle " << handle;
    return slot ? *slot : RequestBook::kNone;
  }

  // The handles in list order, holes left out, after checking that each request knows its place.
  std::vector<uint64_t> handlesInOrder() const {
    std::vector<uint64_t> handles;
    for (size_t at = 0; at < book_.order.size(); ++at) {
      const uint32_t slot = book_.order[at];
      if (slot == RequestBook::kNone) continue;
      EXPECT_EQ(book_.places[slot].order_at, at);
      handles.push_back(book_.requests[slot].handle);
    }
    return handles;
  }

  // The handles of the requests an insertion into `frame` concerns, in list order.
  std::vector<uint64_t> watchersOf(FrameNumber frame) const {
    std::set<size_t> positions;
    book_.addWatchersOf(frame, positions);
    std::vector<uint64_t> handles;
    for (const size_t at : positions) handles.push_back(book_.requests[book_.order[at]].handle);
    return handles;
  }

  bool watched(FrameNumber frame) const { return frames_.frame(frame).watched.load(); }

  FrameTable frames_;
  RequestBook book_;
  uint64_t last_handle_ = 0;
};

using Handles = std::vector<uint64_t>;

TEST_F(RequestBookTest, FilingKeepsListOrderAndCancelLeavesTheOthersInIt) {
  const uint64_t first = file(7, {1, 2});
  const uint64_t second = file(7, {1, 2});
  const uint64_t third = file(7, {1, 2});
  EXPECT_EQ(handlesInOrder(), (Handles{first, second, third}));
  const uint32_t freed = slotOf(second);

  EXPECT_TRUE(book_.cancel(second));
  EXPECT_FALSE(book_.cancel(second));
  EXPECT_FALSE(book_.cancel(99));
  EXPECT_EQ(book_.table.find(second), nullptr);
  EXPECT_EQ(handlesInOrder(), (Handles{first, third}));
  EXPECT_EQ(book_.pending.load(), 2u);

  // A request filed later reuses the freed slot and still comes last.
  const uint64_t fourth = file(7, {1, 2});
  EXPECT_EQ(slotOf(fourth), freed);
  EXPECT_EQ(handlesInOrder(), (Handles{first, third, fourth}));

  // Cancelling the last request leaves no hole at the end.
  EXPECT_TRUE(book_.cancel(fourth));
  EXPECT_EQ(book_.order.back(), slotOf(third));
}

TEST_F(RequestBookTest, HolesAreSqueezedOutOnceTheyOutnumberTheRequests) {
  Handles kept;
  std::vector<uint64_t> all;
  for (int i = 0; i < 300; ++i) all.push_back(file(7, {1, 2}));
  // Every request but each tenth is cancelled, the last one kept so that no hole trims away.
  for (size_t i = 0; i < all.size(); ++i) {
    if (i % 10 == 9) {
      kept.push_back(all[i]);
    } else {
      EXPECT_TRUE(book_.cancel(all[i]));
    }
  }
  EXPECT_EQ(handlesInOrder(), kept);
  EXPECT_LT(book_.order.size(), all.size());
  EXPECT_LE(book_.holes, book_.order.size() / 2 + 64);
}

TEST_F(RequestBookTest, AnInsertionFindsExactlyTheRequestsWatchingItsFrame) {
  const uint64_t one_three = file(7, {1, 3});
  const uint64_t three_five = file(7, {3, 5});
  const uint64_t two = file(7, {2});

  const struct {
    FrameNumber frame;
    Handles concerned;
  } rows[] = {{1, {one_three}}, {2, {two}},        {3, {one_three, three_five}},
              {4, {}},          {5, {three_five}}, {40, {}}};
  for (const auto& row : rows) {
    EXPECT_EQ(watchersOf(row.frame), row.concerned) << "frame " << row.frame;
    if (row.frame <= 5) {
      EXPECT_EQ(watched(row.frame), !row.concerned.empty()) << "frame " << row.frame;
    }
  }

  // A frame stops being watched with its last watcher, and only then.
  EXPECT_TRUE(book_.cancel(three_five));
  EXPECT_EQ(watchersOf(3), Handles{one_three});
  EXPECT_TRUE(watched(3));
  EXPECT_FALSE(watched(5));
  EXPECT_TRUE(book_.cancel(one_three));
  EXPECT_TRUE(book_.cancel(two));
  for (FrameNumber frame = 1; frame <= 5; ++frame) EXPECT_FALSE(watched(frame)) << frame;
  EXPECT_TRUE(book_.by_frame.empty());
}

TEST_F(RequestBookTest, RequestsWatchingTheSameFramesShareOneGroup) {
  const uint32_t first = slotOf(file(7, {1, 2}));
  const uint32_t second = slotOf(file(8, {1, 2}));
  const uint32_t wider = slotOf(file(7, {1, 2, 3}));
  EXPECT_EQ(book_.places[first].group, book_.places[second].group);
  EXPECT_NE(book_.places[first].group, book_.places[wider].group);
  EXPECT_EQ(book_.group_of.size(), 2u);
  // An insertion into frame 1 meets each request once, through its group.
  EXPECT_EQ(watchersOf(1).size(), 3u);
  EXPECT_EQ(book_.by_frame[1].size(), 2u);

  // Rewatching moves a request between groups; the group left empty goes, frame 3 stays watched.
  book_.rewatch(first, {1, 2, 3});
  EXPECT_EQ(book_.places[first].group, book_.places[wider].group);
  book_.rewatch(second, {3});
  EXPECT_EQ(book_.group_of.size(), 2u);
  EXPECT_EQ(book_.group_of.count(Frames{1, 2}), 0u);
  EXPECT_EQ(watchersOf(2).size(), 2u);
  EXPECT_EQ(watchersOf(3).size(), 3u);

  // A rewatch to the frames it watches already changes nothing.
  const uint32_t group = book_.places[second].group;
  book_.rewatch(second, {3});
  EXPECT_EQ(book_.places[second].group, group);
}

TEST_F(RequestBookTest, CancellingACallbackDropsItsRequestsAndNoOthers) {
  const uint64_t first = file(7, {1, 2});
  const uint64_t other = file(8, {1, 2});
  file(7, {3});
  book_.cancelCallback(7);
  EXPECT_EQ(handlesInOrder(), Handles{other});
  EXPECT_EQ(book_.by_callback.count(7), 0u);
  EXPECT_FALSE(watched(3));
  book_.cancelCallback(99);
  EXPECT_EQ(handlesInOrder(), Handles{other});
  EXPECT_EQ(book_.table.find(first), nullptr);
}

TEST_F(RequestBookTest, NamesAndRetriesWaitUntilTheirRequestEnds) {
  const uint64_t named = file(7, {1}, "f");
  const uint64_t plain = file(7, {1, 2});
  ASSERT_EQ(book_.by_name.count("f"), 1u);
  EXPECT_EQ(book_.by_name["f"], (RequestBook::Slots{slotOf(named) * 2 + kSource}));
  {
    // Every insertion must pass over the requests while a name waits.
    const RequestBook::Testing testing(book_);
  }
  EXPECT_TRUE(book_.every_insertion.load());

  book_.addRetry(slotOf(plain));
  book_.addRetry(slotOf(plain));
  EXPECT_EQ(book_.retry, RequestBook::Slots{slotOf(plain)});

  EXPECT_TRUE(book_.cancel(named));
  EXPECT_TRUE(book_.by_name.empty());
  EXPECT_TRUE(book_.cancel(plain));
  EXPECT_TRUE(book_.retry.empty());
  { const RequestBook::Testing testing(book_); }
  EXPECT_FALSE(book_.every_insertion.load());
  EXPECT_EQ(book_.pending.load(), 0u);
}

}  // namespace
}  // namespace detail
}  // namespace vorn
