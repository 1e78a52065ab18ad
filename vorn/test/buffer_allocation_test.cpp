// What a lookup costs in heap allocations. A successful lookup builds no text beyond the two
// names of its result, and a feasibility query that is given no error string builds none even
// when it fails. This program replaces the global allocation functions to count them.
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <string>

#include "buffer_test_support.h"
#include "vorn/buffer_core.h"

namespace {

thread_local long g_allocations = 0;

}  // namespace

// Kept out of line: inlined into a new-expression's cleanup, the malloc/free pairing trips the
// compiler's check for mismatched allocation functions.
[[gnu::noinline]] void* operator new(std::size_t size) {
  ++g_allocations;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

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

}  // namespace
