#include "epoch.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include <boost/container/small_vector.hpp>

namespace vorn {
namespace detail {

// One reading thread's announcement: 0 while it reads nothing, otherwise the epoch its section
// began in. Records are never freed; a thread that ends hands its record to the next new one.
struct alignas(64) ReaderRecord {
  std::atomic<uint64_t> epoch{0};
  std::atomic<bool> taken{true};
  ReaderRecord* next = nullptr;  // fixed before the record is published
};

// The library is loaded with the program or early by an interpreter, where the static model is
// available.
__attribute__((tls_model("initial-exec"))) __thread ThreadReader thread_reader = {nullptr, 0};

namespace {

class Domain {
 public:
  // A record for a new reading thread: a free one, or a new one pushed onto the list. Lock-free.
  ReaderRecord* take() {
    for (ReaderRecord* record = head_.load(std::memory_order_acquire); record;
         record = record->next) {
      bool expected = false;
      if (!record->taken.load(std::memory_order_relaxed) &&
          record->taken.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
        return record;
      }
    }
    auto* record = new ReaderRecord();
    record->next = head_.load(std::memory_order_relaxed);
    while (!head_.compare_exchange_weak(record->next, record, std::memory_order_release,
                                        std::memory_order_relaxed)) {
    }
    return record;
  }

  void give(ReaderRecord* record) { record->taken.store(false, std::memory_order_release); }

  // Sequentially consistent, as every load of published memory in a section: a writer that
  // publishes (sequentially consistent as well) and then does not see this announcement has its
  // publication seen by the section's loads (see the header).
  void enter(ReaderRecord* record) { record->epoch.store(epoch_.load()); }

  void leave(ReaderRecord* record) {
    // Release: the section's loads happen before a writer that sees 0 frees anything.
    record->epoch.store(0, std::memory_order_release);
  }

  uint64_t stamp() { return epoch_.fetch_add(1); }

  // The oldest epoch a running section announced, UINT64_MAX when none runs. An item stamped s
  // may still be read by a section that announced an epoch up to s.
  uint64_t oldestReader() {
    uint64_t oldest = UINT64_MAX;
    for (ReaderRecord* record = head_.load(); record; record = record->next) {
      const uint64_t announced = record->epoch.load();
      if (announced != 0 && announced < oldest) oldest = announced;
    }
    return oldest;
  }

  void retire(void* item, void (*destroy)(void*)) {
    // Inline room for what a call usually frees, so that retiring allocates nothing once the
    // list of waiting items has grown to what the readers hold back.
    boost::container::small_vector<Retired, 8> ready;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      retired_.push_back({item, destroy, stamp()});
      const uint64_t oldest = oldestReader();
      size_t kept = 0;
      for (const Retired& waiting : retired_) {
        if (waiting.stamp < oldest) {
          ready.push_back(waiting);
        } else {
          retired_[kept++] = waiting;
        }
      }
      retired_.resize(kept);
    }
    // Outside the lock: a destructor may retire in turn.
    for (const Retired& done : ready) done.destroy(done.item);
  }

 private:
  struct Retired {
    void* item;
    void (*destroy)(void*);
    uint64_t stamp;
  };

  std::atomic<uint64_t> epoch_{1};
  std::atomic<ReaderRecord*> head_{nullptr};
  std::mutex mutex_;
  std::vector<Retired> retired_;
};

// Never destroyed: threads and static objects may read or retire until the process ends.
Domain& domain() {
  static Domain* const instance = new Domain();
  return *instance;
}

// Hands the thread's record back when the thread ends; set up when the record is taken.
struct RecordReturn {
  ~RecordReturn() {
    if (thread_reader.record) domain().give(thread_reader.record);
  }
  bool armed = false;
};

thread_local RecordReturn record_return;

}  // namespace

void ReadSection::enter() {
  ThreadReader& reader = thread_reader;
  if (!reader.record) {
    reader.record = domain().take();
    record_return.armed = true;
  }
  domain().enter(reader.record);
}

void ReadSection::leave() { domain().leave(thread_reader.record); }

void retire(void* item, void (*destroy)(void*)) { domain().retire(item, destroy); }

uint64_t unlinked() { return domain().stamp(); }

uint64_t readHorizon() { return domain().oldestReader(); }

}  // namespace detail
}  // namespace vorn
