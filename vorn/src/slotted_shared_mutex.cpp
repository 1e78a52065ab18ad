#include "vorn/slotted_shared_mutex.h"

#include <thread>

namespace vorn {

// Reader and writer meet as in Dekker's algorithm: a reader counts itself in, then reads the
// flag; a writer raises the flag, then reads the counters. Both pairs are sequentially
// consistent, so at least one side sees the other: either the reader sees the flag and steps
// back, or the writer sees the count and waits. Each side's release (the reader's count going
// down, the writer's flag going down) is what the other side's next acquire reads, so the
// protected data is handed over with it.

namespace {

// A writer's turn lasts a microsecond or so, so a waiter first spins this many times, telling
// the processor it is waiting, before it gives its core away.
constexpr int kSpins = 256;

void relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

}  // namespace

SlottedSharedMutex::SlottedSharedMutex() : slots_(new Slot[kSlots]) {}

SlottedSharedMutex::~SlottedSharedMutex() = default;

SlottedSharedMutex::Slot& SlottedSharedMutex::callerSlot() {
  static std::atomic<size_t> next_slot{0};
  thread_local const size_t slot = next_slot.fetch_add(1, std::memory_order_relaxed) % kSlots;
  return slots_[slot];
}

bool SlottedSharedMutex::anyReader() const {
  for (size_t i = 0; i < kSlots; ++i) {
    if (slots_[i].readers.load() != 0) return true;
  }
  return false;
}

void SlottedSharedMutex::lock() {
  writer_.lock();
  writing_.store(true);
  // The readers inside finish their turns. One that lost its core inside may take a while, so
  // after the spin the writer yields, to let it run.
  for (int spins = 0; anyReader(); ++spins) {
    if (spins < kSpins) {
      relax();
    } else {
      std::this_thread::yield();
    }
  }
}

bool SlottedSharedMutex::try_lock() {
  if (!writer_.try_lock()) return false;
  writing_.store(true);
  if (anyReader()) {
    unlock();
    return false;
  }
  return true;
}

void SlottedSharedMutex::unlock() {
  {
    // Lowered under the sleepers' mutex, so that no reader can check the flag and then miss the
    // wake-up.
    std::lock_guard<std::mutex> sleepers(sleepers_mutex_);
    writing_.store(false, std::memory_order_release);
  }
  writer_done_.notify_all();
  writer_.unlock();
}

void SlottedSharedMutex::lock_shared() {
  Slot& slot = callerSlot();
  while (true) {
    slot.readers.fetch_add(1);
    if (!writing_.load()) return;
    // A writer holds or is taking the mutex: clear its way and give it a short spin to finish.
    // If it takes longer, sleep until it is done, freeing the core for whoever must run first
    // (the writer, or a reader it waits for); every sleeper wakes at once when it is.
    slot.readers.fetch_sub(1, std::memory_order_release);
    for (int spins = 0; spins < kSpins && writing_.load(std::memory_order_relaxed); ++spins) {
      relax();
    }
    std::unique_lock<std::mutex> sleepers(sleepers_mutex_);
    writer_done_.wait(sleepers, [this] { return !writing_.load(std::memory_order_relaxed); });
  }
}

bool SlottedSharedMutex::try_lock_shared() {
  Slot& slot = callerSlot();
  slot.readers.fetch_add(1);
  if (!writing_.load()) return true;
  slot.readers.fetch_sub(1, std::memory_order_release);
  return false;
}

void SlottedSharedMutex::unlock_shared() {
  callerSlot().readers.fetch_sub(1, std::memory_order_release);
}

}  // namespace vorn
