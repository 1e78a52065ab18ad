// The registry's reader-writer mutex on its own: who may hold it together, and whether writers
// are exclusive under load. The counts are fixed, so the tests end; the sanitizer build reports
// any access the mutex fails to order.
#include "vorn/slotted_shared_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace {

using vorn::SlottedSharedMutex;

// Runs `attempt` on a thread of its own, so that it meets the mutex as another thread would.
template <class Attempt>
bool fromOtherThread(Attempt attempt) {
  bool result = false;
  std::thread([&] { result = attempt(); }).join();
  return result;
}

TEST(SlottedSharedMutex, LetsReadersShareAndKeepsWritersOut) {
  SlottedSharedMutex mutex;
  const auto try_read = [&] {
    if (!mutex.try_lock_shared()) return false;
    mutex.unlock_shared();
    return true;
  };
  const auto try_write = [&] {
    if (!mutex.try_lock()) return false;
    mutex.unlock();
    return true;
  };

  mutex.lock_shared();
  EXPECT_TRUE(fromOtherThread(try_read)) << "a second reader while one reads";
  EXPECT_FALSE(fromOtherThread(try_write)) << "a writer while one reads";
  mutex.unlock_shared();

  mutex.lock();
  EXPECT_FALSE(fromOtherThread(try_read)) << "a reader while one writes";
  EXPECT_FALSE(fromOtherThread(try_write)) << "a second writer while one writes";
  mutex.unlock();

  EXPECT_TRUE(fromOtherThread(try_write)) << "a writer once everyone left";
  EXPECT_TRUE(fromOtherThread(try_read)) << "a reader once everyone left";
}

// Writers move two plain counters one after the other while readers keep the shared side busy
// without pause. A reader that sees the counters differ ran inside a writer's turn; a final
// count short of every increment means two writers overlapped. The writers finishing at all
// shows that a stream of readers does not starve them.
TEST(SlottedSharedMutex, KeepsWritersExclusiveAmongContinuousReaders) {
  constexpr int kWriters = 2;
  constexpr int kReaders = 6;
  constexpr uint64_t kTurns = 3000;
  SlottedSharedMutex mutex;
  uint64_t first = 0;
  uint64_t second = 0;
  std::atomic<bool> writing_done{false};
  std::atomic<int> torn_reads{0};

  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      while (!writing_done) {
        std::shared_lock<SlottedSharedMutex> lock(mutex);
        if (first != second) ++torn_reads;
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&] {
      for (uint64_t turn = 0; turn < kTurns; ++turn) {
        std::unique_lock<SlottedSharedMutex> lock(mutex);
        ++first;
        std::this_thread::yield();
        ++second;
      }
    });
  }
  for (std::thread& writer : writers) writer.join();
  writing_done = true;
  for (std::thread& reader : readers) reader.join();

  EXPECT_EQ(torn_reads, 0);
  EXPECT_EQ(first, kWriters * kTurns);
  EXPECT_EQ(second, kWriters * kTurns);
}

}  // namespace
