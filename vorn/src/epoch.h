// Deferred reclamation for memory that readers may still be reading, by epochs.
//
// The buffer's lookups read histories and frame tables while an insertion replaces parts of them.
// A replaced part cannot be freed at once: a lookup that loaded its address before the
// replacement may still be reading it. Readers therefore run inside a `ReadSection`, and writers
// hand what they replaced to `retire`, which frees it once every section that might have seen it
// has ended.
//
//   {
//     vorn::detail::ReadSection reading;      // wait-free: a load and a store
//     const Block* block = current.load();    // sequentially consistent
//     use(*block);                            // stays valid until the section ends
//   }
//   // writer, after publishing the replacement with a sequentially consistent store:
//   vorn::detail::retire(old_block, [](void* p) { delete static_cast<Block*>(p); });
//
// A structure of linked nodes changes the same way: the writer builds new nodes for what it
// changes, publishes a new root that links them and shares every node it left alone, then
// retires, or stamps with one `unlinked()` for its own reuse, the nodes no longer linked from the
// new root. A reader that loaded the old root reaches only nodes that stay untouched until then.
//
// How it works: a process-wide epoch counter, and one announcement word per reading thread. A
// section announces the epoch it began in and clears the word when it ends. `retire` stamps its
// item with the epoch, advances the epoch, and frees every item stamped before the oldest
// announcement it finds. Announcing, publishing a replacement, reading the announcements and
// every load of published memory inside a section are sequentially consistent atomics (plain
// loads on x86), which is what makes this safe: the writer published the replacement before
// stamping. A reader that announced a later epoch read the counter after the advance, so its
// loads see the replacement and not the item. A reader whose announcement the writer did not see
// announced after the writer read it, later in the single order of those operations than the
// publication, so its loads see the replacement too. Any other reader announced an epoch no later
// than the stamp, and the item waits for it. No fences are used, so ThreadSanitizer follows every
// step.
//
// Readers never wait and never take a lock: entering and leaving touch only the thread's own
// word (on a cache line of its own) and read the counter. Writers never wait for readers either:
// `retire` frees what it can and keeps the rest for a later call. A reader preempted inside a
// section delays only the freeing of what was retired meanwhile. Sections nest; only the
// outermost announces. Memory retired but not yet freed at exit stays reachable from the domain.
#ifndef VORN_SRC_EPOCH_H
#define VORN_SRC_EPOCH_H

#include <cstdint>

namespace vorn {
namespace detail {

struct ReaderRecord;

// The calling thread's announcement record, taken at its first section, and the depth of its
// sections. Plain thread data without an initialiser to run, so that a nested section costs an
// increment and a test, inline.
struct ThreadReader {
  ReaderRecord* record;
  unsigned depth;
};
extern __attribute__((tls_model("initial-exec"))) __thread ThreadReader thread_reader;

// Marks the calling thread as reading shared memory for its lifetime. Not copyable; create and
// destroy it on the same thread.
class ReadSection {
 public:
  ReadSection() {
    if (thread_reader.depth++ == 0) enter();
  }
  ~ReadSection() {
    if (--thread_reader.depth == 0) leave();
  }
  ReadSection(const ReadSection&) = delete;
  ReadSection& operator=(const ReadSection&) = delete;

 private:
  // The outermost section's announcement and its end.
  static void enter();
  static void leave();
};

// retire(item, destroy): calls `destroy(item)` once no section that began before this call is
// still running; at once when none runs. The caller has already made `item` unreachable for new
// readers. Writers may call it from any thread; it takes a lock of its own.
void retire(void* item, void (*destroy)(void*));

// For a writer that keeps what it replaced, to reuse it itself: unlinked() gives a stamp for
// memory the caller has just made unreachable for new readers, and readHorizon() a bound below
// which every such stamp is unread: every section that might still read it has ended since.
// Neither waits; a writer testing several stamps reads the announcements once.
uint64_t unlinked();
uint64_t readHorizon();

}  // namespace detail
}  // namespace vorn

#endif  // VORN_SRC_EPOCH_H
