// What a lookup costs in heap allocations, and what a history keeps on the heap. A successful
// lookup builds no text beyond the two names of its result, and a feasibility query that is given
// no error string builds none even when it fails; a history's memory follows what its window
// holds. This program replaces the global allocation functions to count them and the bytes they
// keep.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "buffer_test_support.h"
#include "vorn/buffer_core.h"

namespace {

thread_local long g_allocations = 0;
// Bytes asked for on this thread and not yet freed; each block carries its size in front.
thread_local long g_live_bytes = 0;
constexpr std::size_t kSizeHeader = alignof(std::max_align_t);

}  // namespace

// Kept out of line: inlined into a new-expression's cleanup, the malloc/free pairing trips the
// compiler's check for mismatched allocation functions.
[[gnu::noinline]] void* operator new(std::size_t size) {
  ++g_allocations;
  if (void* block = std::malloc(kSizeHeader + size)) {
    *static_cast<std::size_t*>(block) = size;
    g_live_bytes += static_cast<long>(size);
    return static_cast<char*>(block) + kSizeHeader;
  }
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  void* block = static_cast<char*>(p) - kSizeHeader;
  g_live_bytes -= static_cast<long>(*static_cast<std::size_t*>(block));
  std::free(block);
}
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace {

using vorn::Time;
using vorn_test::transformAt;

// Allocations made by `call` on this thread.
template <typename F>
long allocationsOf(F&& call) {
  const long before = g_allocations;
  call();
  return g_allocations - before;
}

// world -> robot -> sensor, and a second chain whose names are too long to be stored inline.
class LookupCost : public ::testing::Test {
 protected:
  void SetUp() override {
    for (double sec : {1.0, 2.0, 3.0}) {
      ASSERT_TRUE(buffer_.setTransform(transformAt("world", "robot", sec), "a", false));
      ASSERT_TRUE(buffer_.setTransform(transformAt("robot", "sensor", sec), "a", false));
      ASSERT_TRUE(buffer_.setTransform(transformAt(long_parent_, long_child_, sec), "a", false));
    }
  }

  const std::string long_parent_ = "a_parent_frame_with_a_long_name";
  const std::string long_child_ = "a_child_frame_with_a_long_name";
  vorn::BufferCore buffer_{vorn::Duration(10.0)};
};

TEST_F(LookupCost, ASuccessfulLookupAllocatesOnlyTheNamesOfItsResult) {
  EXPECT_EQ(allocationsOf([&] { buffer_.lookupTransform("world", "sensor", Time()); }), 0);
  EXPECT_EQ(allocationsOf([&] { buffer_.lookupTransform("sensor", "world", Time::fromSec(2.5)); }),
            0);
  EXPECT_EQ(allocationsOf([&] { buffer_.lookupTransform(long_parent_, long_child_, Time()); }), 2);
}

TEST_F(LookupCost, AQueryWithoutAnErrorStringBuildsNoText) {
  EXPECT_EQ(allocationsOf([&] { EXPECT_TRUE(buffer_.canTransform("world", "sensor", Time())); }),
            0);
  // Failing for want of data, and for want of a connection.
  EXPECT_EQ(allocationsOf(
                [&] { EXPECT_FALSE(buffer_.canTransform("world", "sensor", Time::fromSec(9))); }),
            0);
  EXPECT_EQ(
      allocationsOf([&] { EXPECT_FALSE(buffer_.canTransform("world", long_child_, Time())); }), 0);
}

// Heap bytes that `call` leaves allocated on this thread.
template <typename F>
long bytesKeptBy(F&& call) {
  const long before = g_live_bytes;
  call();
  return g_live_bytes - before;
}

vorn::TransformStorage entryAt(Time stamp) {
  vorn::TransformStorage entry;
  entry.stamp = stamp;
  entry.frame_id = 1;
  entry.child_frame_id = 2;
  entry.translation = vorn::Vector3(0, 0, 0);
  entry.rotation = vorn::Quaternion(0, 0, 0, 1);
  return entry;
}

constexpr long kEntryBytes = sizeof(vorn::TransformStorage);
// A short history's entries live in one block behind a header of two words: the block's room and
// the range of it that lookups may read.
constexpr long kBlockHeaderBytes = 2 * sizeof(uint64_t);

TEST(HistoryMemory, ANewHistoryHoldsNothingAndOneEntryTakesRoomForOne) {
  std::unique_ptr<vorn::TimeCache> history;
  EXPECT_EQ(bytesKeptBy([&] { history = std::make_unique<vorn::TimeCache>(vorn::Duration(10.0)); }),
            static_cast<long>(sizeof(vorn::TimeCache)));
  EXPECT_EQ(bytesKeptBy([&] { ASSERT_TRUE(history->insertData(entryAt(Time(1, 0)))); }),
            kEntryBytes + kBlockHeaderBytes);
}

// A burst of 100,000 entries within the ten-second window, then one entry a second: once the
// burst has left the window the history holds 11 entries, and its blocks room for at most
// 4 × 11 + 3. Sliding on at a steady rate then resizes nothing.
TEST(HistoryMemory, ARingShrinksWhenItsWindowEmptiesAndThenHoldsSteady) {
  vorn::TimeCache history(vorn::Duration(10.0));
  const long empty = g_live_bytes;
  for (uint32_t i = 0; i < 100000; ++i) {
    ASSERT_TRUE(history.insertData(entryAt(Time(1 + i / 10000, (i % 10000) * 100000))));
  }
  EXPECT_GE(g_live_bytes - empty, 100000 * kEntryBytes);
  uint32_t sec = 11;
  for (; sec <= 31; ++sec) ASSERT_TRUE(history.insertData(entryAt(Time(sec, 0))));
  ASSERT_EQ(history.getListLength(), 11u);
  EXPECT_LE(g_live_bytes - empty, (4 * 11 + 3) * kEntryBytes);
  EXPECT_EQ(allocationsOf([&] {
              for (; sec <= 1000; ++sec) ASSERT_TRUE(history.insertData(entryAt(Time(sec, 0))));
            }),
            0);
}

// A long history slides through leaves: each new leaf takes the room of the oldest, which the
// window has emptied, and each change of the tree reuses the nodes the one before replaced. Once
// the window is full, sliding on at a steady rate allocates nothing.
TEST(HistoryMemory, ALongHistorySlidingAtASteadyRateAllocatesNothing) {
  vorn::TimeCache history(vorn::Duration(10.0));
  uint32_t step = 0;
  const auto insert = [&](uint32_t until) {
    for (; step < until; ++step) {
      ASSERT_TRUE(history.insertData(entryAt(Time(1 + step / 100, (step % 100) * 10000000))));
    }
  };
  insert(2000);
  ASSERT_EQ(history.getListLength(), 1001u);
  EXPECT_EQ(allocationsOf([&] { insert(6000); }), 0);
  EXPECT_EQ(history.getListLength(), 1001u);
}

// An entry among the held ones copies the leaf it lands in and the path above it. A full leaf
// splits in two half-full ones (and may split the full node above it); until they fill, each
// further insertion into them replaces a leaf, the nodes of one path and a root of the same sizes,
// so once one insertion has gone down the new path, the next reuse what the one before replaced
// and allocate nothing. The entries go into one gap in the middle of the history, so into one
// leaf.
TEST(HistoryMemory, InsertionsAmongTheHeldEntriesReuseTheNodesTheyReplace) {
  vorn::TimeCache history(vorn::Duration(10000.0));
  for (uint32_t i = 0; i < 1000; ++i) ASSERT_TRUE(history.insertData(entryAt(Time(1 + 2 * i, 0))));
  ASSERT_TRUE(history.insertData(entryAt(Time(1002, 0))));
  ASSERT_TRUE(history.insertData(entryAt(Time(1002, 50000000))));
  EXPECT_EQ(allocationsOf([&] {
              for (uint32_t i = 1; i < 9; ++i) {
                ASSERT_TRUE(history.insertData(entryAt(Time(1002, i * 100000000))));
              }
            }),
            0);
  EXPECT_EQ(history.getListLength(), 1010u);
}

}  // namespace
