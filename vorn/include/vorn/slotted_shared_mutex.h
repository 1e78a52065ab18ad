// A reader-writer mutex whose readers do not share a cache line.
//
// `SlottedSharedMutex` meets the standard SharedMutex requirements, so `std::shared_lock` and
// `std::unique_lock` work with it. Holders of the shared side run in parallel; a holder of the
// exclusive side runs alone. What sets it apart from `std::shared_mutex` is where a reader
// writes: each thread counts itself into one of a few counters, each on its own cache line, so
// readers on different cores never bounce a line between them. A writer pays instead: it raises
// a flag, then waits until every counter has drained. Readers that meet the flag spin briefly,
// then sleep until the writer is done.
//
//   vorn::SlottedSharedMutex mutex;
//   { std::shared_lock<vorn::SlottedSharedMutex> reading(mutex); /* read */ }
//   { std::unique_lock<vorn::SlottedSharedMutex> writing(mutex); /* write */ }
//
// Invariants: while a writer holds the mutex no reader does, and the reads of a reader that
// acquired after a writer released see all of that writer's writes. A reader that meets a
// raised flag steps back and waits for the writer, so a stream of readers cannot starve a
// writer. Like `std::shared_mutex` it is not recursive: a thread must not take either side
// again while it holds one.
#ifndef VORN_SLOTTED_SHARED_MUTEX_H
#define VORN_SLOTTED_SHARED_MUTEX_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "vorn/vorn_export.h"

namespace vorn {

// The buffer's registry lock: a non-recursive reader-writer mutex for std::shared_lock and
// std::unique_lock whose readers write only a counter on a cache line of their own.
class VORN_EXPORT SlottedSharedMutex {
 public:
  SlottedSharedMutex();
  ~SlottedSharedMutex();
  SlottedSharedMutex(const SlottedSharedMutex&) = delete;
  SlottedSharedMutex& operator=(const SlottedSharedMutex&) = delete;

  // The exclusive side. `lock` waits for other writers, then for every reader to leave.
  // `try_lock` gives up, without waiting, when another writer or any reader holds the mutex.
  void lock();
  bool try_lock();
  void unlock();

  // The shared side. It touches the caller's own counter and reads the writer flag, nothing
  // else, unless a writer holds or is taking the mutex.
  void lock_shared();
  bool try_lock_shared();
  void unlock_shared();

 private:
  // One reader counter on a cache line of its own.
  struct alignas(64) Slot {
    std::atomic<uint32_t> readers{0};
  };
  // Threads take slots in turn; more threads than slots simply share a counter.
  static constexpr size_t kSlots = 16;

  Slot& callerSlot();
  bool anyReader() const;

  std::unique_ptr<Slot[]> slots_;
  // Held by a writer for its whole turn, so writers take turns.
  std::mutex writer_;
  // Raised from the start of a writer's turn to its end.
  std::atomic<bool> writing_{false};
  // Where readers that found the flag raised for longer than a short spin sleep.
  std::mutex sleepers_mutex_;
  std::condition_variable writer_done_;
};

}  // namespace vorn

#endif  // VORN_SLOTTED_SHARED_MUTEX_H
