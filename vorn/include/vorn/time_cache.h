// Per-frame transform histories.
//
// The buffer keeps one history per child frame and reaches every history through
// `TimeCacheInterface`. There are two kinds:
//
//   `TimeCache`    a time-ordered window of entries, newest first, with strictly decreasing
//                  stamps. It refuses stamps older than its window and repeated stamps, drops
//                  entries that fall out of the window, and answers a query inside its range by
//                  interpolating between the two neighbouring entries.
//   `StaticCache`  one entry that holds at every time.
//
// Histories never throw, never log and take no locks. They report by return value and, where an
// operation takes one, by replacing the contents of a caller-supplied string (which may be null,
// in which case no message is written). Changes (insertData, clearList, pruneList) must be
// serialised by the owner; queries may run while one change does, and then see the history as
// it was before or after that change, never a mixture: a change publishes its result with one
// atomic store. What a change replaces is freed only once no query that might read it is still
// running, which the buffer's lookups make known; an owner that queries while it changes must
// do the same, and any other owner serialises every access.
//
// The interface has no virtual destructor, so a history cannot be deleted through it. Own a
// history through a `TimeCacheInterfacePtr` built from the concrete type, whose deleter then
// destroys it as what it is:
//
//   vorn::TimeCacheInterfacePtr history(new vorn::TimeCache(vorn::Duration(10.0)));
//   history->insertData(vorn::TransformStorage(msg, parent, child));
//   vorn::TransformStorage entry;
//   std::string why;
//   if (!history->getData(vorn::Time::fromSec(2.5), entry, &why)) std::cerr << why << '\n';
#ifndef VORN_TIME_CACHE_H
#define VORN_TIME_CACHE_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string>
#include <type_traits>

#include <boost/shared_ptr.hpp>

#include "vorn/time.h"
#include "vorn/transform_storage.h"
#include "vorn/vorn_export.h"

namespace vorn {

// The abstract history of one child frame. Queries are const so that several readers may share
// a history under a shared lock.
class VORN_EXPORT TimeCacheInterface {
 public:
  // getData(time, data_out, error_str): the entry that holds at `time`; a zero time asks for the
  // newest. False when there is none, with `data_out` untouched.
  virtual bool getData(Time time, TransformStorage& data_out,
                       std::string* error_str = nullptr) const = 0;

  // insertData(new_data, error_str): adds an entry; false, with the history unchanged, when the
  // entry is refused.
  virtual bool insertData(const TransformStorage& new_data, std::string* error_str = nullptr) = 0;

  // clearList(): forgets the time-varying entries.
  virtual void clearList() = 0;

  // getParent(time, error_str): the parent frame at `time`, or 0 when the history cannot say.
  virtual FrameNumber getParent(Time time, std::string* error_str = nullptr) const = 0;

  // getLatestTimeAndParent(): the newest stamp and its parent. A zero stamp means the history
  // is empty or static, so it never limits the time of a lookup.
  virtual TimeAndFrameID getLatestTimeAndParent() const = 0;

  // getListLength(): the number of entries held; 1 for a static history.
  virtual uint32_t getListLength() const = 0;

  // getLatestTimestamp(), getOldestTimestamp(): zero for an empty or static history.
  virtual Time getLatestTimestamp() const = 0;
  virtual Time getOldestTimestamp() const = 0;

 protected:
  ~TimeCacheInterface() = default;
};

// Shared ownership of a history, as the buffer holds them.
using TimeCacheInterfacePtr = boost::shared_ptr<TimeCacheInterface>;

// A window of entries behind the newest, kept newest first with strictly decreasing stamps.
//
// After every successful insertion the oldest entry lies no more than `max_storage_time` before
// the newest; an entry exactly that far back stays. Entries may name different parents over
// time (a frame can be moved), and interpolation never blends entries of different parents.
//
// Cost: an insertion at any place costs O(log n) plus the copy of at most one leaf (64 entries)
// and of the inner nodes on one path; appending behind the newest, the usual case, writes one
// slot. No insertion copies the history, so histories that grow or slide in step (every link of
// a robot, inserted in one batch) never add their copies up in one call.
//
// Layout: a short history is one block of entries, oldest first, grown by a half to two thirds
// when full and shrunk once fewer than a quarter of its room are used; it is copied, when full or
// for an entry among the held ones, only while it holds fewer than 16 to 31 entries (the limit
// differs between histories). A longer one is a B+ tree whose leaves are such blocks (of at most 64
// entries) and whose inner nodes hold up to 32 children with the first stamp under each: appending
// fills the newest leaf in place and links a new leaf when it is full, pruning raises the start of
// the oldest leaf and unlinks it once it is empty, and an entry among the held ones copies its leaf
// (split in two when full) and the path above it. Nothing a reader may read is ever rewritten:
// every change either writes slots no reader can see yet and then publishes a range that covers
// them, or builds new nodes and publishes a new root, which shares the nodes it did not change. A
// tree that falls below 16 entries is copied back into one block. A query finds a time among the
// newest leaf's entries in that leaf, the usual case, and any other time in the leaf and slot its
// place between the oldest and the newest stamps gives, as appending leaves them, descending from
// the top only where that guess misses.
//
// Memory follows what the window holds: a new history holds no memory; one block has room for at
// most 4 × entries + 3 entries; a tree's leaves other than its oldest and newest are at least
// half full. Replaced nodes are kept for reuse once no reader can reach them (one block for a
// short history, a few nodes for a tree), so a history that slides at a steady rate allocates
// nothing. The leaves of different histories differ slightly in room (32 to 64 entries), as do
// the rooms their blocks grow through, so that histories filled in step grow, become trees and
// reach their leaf boundaries at different insertions.
class VORN_EXPORT TimeCache final : public TimeCacheInterface {
 public:
  // An empty history keeping `max_storage_time` behind its newest entry.
  explicit TimeCache(Duration max_storage_time);
  ~TimeCache();
  TimeCache(const TimeCache&) = delete;
  TimeCache& operator=(const TimeCache&) = delete;

  // getData: an entry at exactly `time` (or the newest for a zero time) is copied with its own
  // stamp. Between two entries of one parent the answer is interpolated and stamped `time`;
  // between entries of different parents it is the older entry, unchanged. Outside the range it
  // fails with an extrapolation message; an empty history fails without one.
  bool getData(Time time, TransformStorage& data_out,
               std::string* error_str = nullptr) const override;

  // insertData: refuses an entry more than `max_storage_time` older than the newest, or one whose
  // stamp is already held, writing why; otherwise inserts in stamp order and prunes the window.
  // The message text is left alone on success.
  bool insertData(const TransformStorage& new_data, std::string* error_str = nullptr) override;

  // clearList: removes every entry; the window width stays.
  void clearList() override;

  // getParent: the parent of the entry `getData` would start from (the older neighbour between
  // two entries), or 0 with the same messages as `getData`.
  FrameNumber getParent(Time time, std::string* error_str = nullptr) const override;

  TimeAndFrameID getLatestTimeAndParent() const override;
  uint32_t getListLength() const override;
  Time getLatestTimestamp() const override;
  Time getOldestTimestamp() const override;

  // newestInPlace(): the newest entry where the history holds it, null when it is empty; it stays
  // valid as the entries `findClosest` points to do. A reader that needs only the newest entry
  // reads it there, without the copy `getData` makes.
  const TransformStorage* newestInPlace() const;

  // findClosest(one, two, target_time, error_str): how many entries, 0, 1 or 2, answer
  // `target_time`. For 1, `one` is the entry at that stamp (the newest for a zero time); for 2,
  // `one` is the older neighbour and `two` the newer. For 0 the history is empty (no message) or
  // the time lies outside the held range (an extrapolation message). The pointers refer into the
  // history and stay valid until it next changes; for a query beside a change, until the memory
  // that change replaced is reclaimed (see above).
  uint8_t findClosest(const TransformStorage*& one, const TransformStorage*& two, Time target_time,
                      std::string* error_str) const;

  // interpolate(one, two, time, output): blends the older entry `one` and the newer `two` at
  // `time`: linear in translation, spherical in rotation, stamped `time`, framed as `one`. Equal
  // stamps give a copy of `two`.
  void interpolate(const TransformStorage& one, const TransformStorage& two, Time time,
                   TransformStorage& output) const;

  // pruneList(): drops the oldest entries while they lie more than `max_storage_time` before the
  // newest, then shrinks the history if it holds much less than its room.
  void pruneList();

  // Software prefetch for a writer about to insert into many histories in turn, each cold by the
  // time its next entry arrives: called a few insertions ahead, they have the memory an insertion
  // waits on fetched while other insertions run. Neither changes the history or what readers see,
  // and neither reads memory a reader could free. Like changes, they must be serialised by the
  // owner, since they read what the writer remembers.
  //
  // prefetchWriter(): the history's own fields that an insertion reads and writes. It reads no
  // memory, so it is the first stage, issued before those fields are in cache.
  void prefetchWriter() const;
  // prefetchAppend(): what an append behind the newest entry touches beyond those fields: the slot
  // it fills, the range it publishes and the stamp that pruning reads next. It reads the fields,
  // so it pays once `prefetchWriter` has brought them in.
  void prefetchAppend() const;

 private:
  // Two slot positions packed in one sequentially consistent word (the first in the high half),
  // so that a reader loads both at once. Sequentially consistent: the epoch reclamation needs it
  // of every load of published memory (epoch.h), and the buffer's waiting requests need it of
  // both sides. An insertion that reads the count of waiting requests after publishing its entry,
  // and a request that counts itself before testing for the entry, form the pair of a store then
  // a load on each side, which only sequential consistency keeps from missing each other.
  struct Range {
    size_t begin;
    size_t end;
  };
  struct PackedRange {
    Range load() const {
      const uint64_t packed = word.load();
      return Range{static_cast<size_t>(packed >> 32), static_cast<size_t>(packed & 0xFFFFFFFFu)};
    }
    void store(size_t begin, size_t end) { word.store((static_cast<uint64_t>(begin) << 32) | end); }
    std::atomic<uint64_t> word{0};
  };

  // The held entries of a short history, oldest first.
  struct View {
    const TransformStorage* oldest;
    size_t size;
  };

  // A block of entries, oldest first, in one allocation: the header, then room for `room`
  // entries. Published on its own it is a short history, whose entries are the slots [begin, end)
  // of `range`; in a tree it is a leaf. A slot is written once, before a store of a range first
  // covers it, and never again while a reader may reach the block: appending writes the slot past
  // the end, pruning raises the begin, and anything else builds a new block (or reuses a spare
  // once no reader can reach it). So a reader that loads the block and then its range reads only
  // slots written before it looked, and sees the history as one insertion or another left it.
  struct Block {
    static_assert(std::is_trivially_copyable<TransformStorage>::value &&
                      std::is_trivially_destructible<TransformStorage>::value,
                  "entries are copied into raw slots and never destroyed");

    static Block* make(size_t room) {
      void* memory = ::operator new(sizeof(Block) + room * sizeof(TransformStorage));
      return new (memory) Block(room);
    }
    static void destroy(void* block) {
      static_cast<Block*>(block)->~Block();
      ::operator delete(block);
    }

    TransformStorage* slots() { return reinterpret_cast<TransformStorage*>(this + 1); }
    const TransformStorage* slots() const {
      return reinterpret_cast<const TransformStorage*>(this + 1);
    }
    Range held() const { return range.load(); }
    View view() const {
      const Range entries = held();
      return View{slots() + entries.begin, entries.end - entries.begin};
    }
    void publish(size_t begin, size_t end) { range.store(begin, end); }

    const size_t room;
    // On its own: the held slots. As a leaf of a tree, neither its oldest nor its newest, it
    // holds [0, end), stored before any root shows it there; the oldest and newest leaves' ends
    // are kept by the tree.
    PackedRange range;

   private:
    explicit Block(size_t slots) : room(slots) {}
  };

  // An inner node of a tree (cache.cpp).
  struct Inner;

  // A long history: the tree's top node, its oldest leaf `head` and newest leaf `tail` (the same
  // leaf when it has one), and in `range` the first held slot of the head and one past the last
  // held slot of the tail. Everything but `range` is fixed once the root is published; appending
  // and pruning within those two leaves store `range`, anything else publishes a new root.
  struct Tree {
    static void destroy(void* tree) { delete static_cast<Tree*>(tree); }
    Range ends() const { return range.load(); }
    // size(held): the entries held when `held` is the tree's range.
    size_t size(Range held) const { return before_tail + held.end - held.begin; }
    // heldIn(leaf, held): the held slots of `leaf`, one of the tree's, when `held` is its range.
    Range heldIn(const Block* leaf, Range held) const {
      return Range{leaf == head ? held.begin : 0, leaf == tail   ? held.end
                                                  : leaf == head ? head_end
                                                                 : leaf->held().end};
    }

    PackedRange range;
    Block* head;
    Block* tail;
    Inner* top;
    size_t head_end;     // one past the head's last held slot, when the head is not the tail
    size_t before_tail;  // the entries before the tail counted from the head's slot 0
  };

  // What a reader loads first: a Block, or a Tree with kTree set; 0 when the history is empty.
  static constexpr uintptr_t kTree = 1;
  static Block* blockOf(uintptr_t root) { return reinterpret_cast<Block*>(root); }
  static Tree* treeOf(uintptr_t root) { return reinterpret_cast<Tree*>(root & ~kTree); }

  // The oldest and the newest held entries and how many are held, the first held entry of the
  // newest block (the oldest, for a short history), and the tree and the range they were read
  // from (null for a short history).
  struct Ends {
    const TransformStorage* oldest;
    const TransformStorage* newest;
    size_t size;
    const TransformStorage* recent;
    const Tree* tree;
    Range range;
  };
  Ends ends() const;
  // twoAround(held, target_time, one, two): the neighbours of a time strictly inside the range
  // of the tree `held` was read from, by a descent from its top.
  void twoAround(const Ends& held, Time target_time, const TransformStorage*& one,
                 const TransformStorage*& two) const;
  // guessAround(held, target_time, one, two): twoAround's answer without the descent, where the
  // tree has one or two levels of inner nodes, full past the first path as appending leaves them,
  // and the time lies where its place between the oldest and the newest stamps puts it; false,
  // with nothing set, anywhere else.
  bool guessAround(const Ends& held, Time target_time, const TransformStorage*& one,
                   const TransformStorage*& two) const;

  // The writer's side (cache.cpp): one change to a tree, nodes kept for reuse, and what a short
  // history does when its block is full.
  class Edit;
  enum class Kind : uint32_t { kBlock, kInner, kTree };
  struct Spare {
    using Destroy = void (*)(void*);
    Destroy destroyer() const;

    void* node;
    uint64_t stamp;  // the reclamation stamp of the change that replaced it
    uint32_t room;   // a block's room
    Kind kind;
  };
  static constexpr size_t kSpares = 8;

  bool insertIntoTree(Tree* tree, const TransformStorage& new_data, std::string* error_str);
  void settleTree(Tree* tree, const TransformStorage* appended);
  Tree* treeFrom(Block* block);
  // settled(block, begin, end, seen): publishes entries [begin, end) of `block`, pruned to the
  // window, in `block` or, when they would fill less than a quarter of its room, in a smaller
  // copy, which it gives back (and frees `block` if no reader has `seen` it).
  Block* settled(Block* block, size_t begin, size_t end, bool seen);
  // shrunk(block, begin, end, seen): settled's smaller copy of entries [begin, end), published.
  // Rare, so kept out of line: the common path of settled, publishing in place, stays short.
  [[gnu::cold]] Block* shrunk(Block* block, size_t begin, size_t end, bool seen);
  // replace(block): publishes `block` (null for none) in place of a block and keeps the one it
  // replaces as the spare.
  void replace(Block* block);
  // showNewest(): stores newest_entry_ from the published root, after a change of the root or of
  // its range.
  void showNewest();
  // takeBlock(room, horizon): an empty block of `room` slots: a spare of that room that no reader
  // can still reach, otherwise a new one.
  Block* takeBlock(size_t room, uint64_t* horizon = nullptr);
  // reuse(kind, room, horizon): a spare of that kind (and room, for a block) no reader can reach,
  // or null. `*horizon` is the reclamation's read horizon (detail::readHorizon), read into it when
  // 0, so that the spares a change takes are tested against one reading.
  void* reuse(Kind kind, size_t room, uint64_t* horizon);
  // keep(spare): keeps a replaced node for reuse; the oldest spare goes to the reclamation when
  // there are too many (more than one for a short history).
  void keep(const Spare& spare);
  // dropSpares(): hands every spare to the reclamation.
  void dropSpares();
  // retireRoot(root): hands a replaced root and everything under it to the reclamation.
  static void retireRoot(uintptr_t root);

  // insertChanging(new_data, error_str): every insertion but an append into the newest block that
  // keeps the window's start in the oldest one.
  bool insertChanging(const TransformStorage& new_data, std::string* error_str);
  // appendInPlace(new_data): appends an entry newer than the newest into the room of the newest
  // block, from what the writer remembers; false, with nothing published, when the window's start
  // would leave the oldest block or the history would hold too few entries for its memory.
  bool appendInPlace(const TransformStorage& new_data);
  // remember(): reads what appendInPlace needs from the published history, after any other change.
  void remember();

  // The published entries; readers load it, only the writer stores it.
  std::atomic<uintptr_t> root_{0};
  // The newest entry of the published entries, null when there is none, so that a reader of only
  // that entry loads one pointer instead of the root, its range and its newest block. Stored after
  // every store of a root or a range that changes it, and before anything that change replaced is
  // stamped for reuse or reclamation: a reader that loads it may read the entry as long as it may
  // read what the root it would have loaded holds.
  std::atomic<const TransformStorage*> newest_entry_{nullptr};
  // What the writer remembers of the published history, so that an append reads none of it: the
  // range it stores (null for an empty history), the oldest and newest blocks (the same one for a
  // short history), the held slots of both, the newest block's room, the entries before it (see
  // Tree::before_tail), the stamps at both ends, and the count below which memory shrinks.
  PackedRange* range_ = nullptr;
  Block* head_ = nullptr;
  Block* tail_ = nullptr;
  Time oldest_;
  Time newest_;
  uint32_t head_begin_ = 0;
  uint32_t head_end_ = 0;
  uint32_t tail_end_ = 0;
  uint32_t tail_room_ = 0;
  uint32_t before_tail_ = 0;
  uint32_t smallest_ = 0;
  Duration max_storage_time_;
  // The room of this history's leaves, the most entries its block holds, and what spreads the
  // rooms its block grows through.
  size_t leaf_room_;
  size_t largest_block_;
  uint32_t salt_;
  // Replaced nodes kept for reuse, oldest first; only the writer touches them.
  size_t spare_count_ = 0;
  Spare spares_[kSpares];
};

// Inline: a zero-time lookup reads one newest entry per link.
inline const TransformStorage* TimeCache::newestInPlace() const { return newest_entry_.load(); }

// Inline, and always: the buffer's insertion loop issues them for the members ahead of the one it
// stores, and a call to a function that only prefetches has no effect the compiler can see, so
// where it is not inlined the compiler drops the call.
[[gnu::always_inline]] inline void TimeCache::prefetchWriter() const {
  // From the object's start (the virtual table pointer, the newest entry) to the last field an
  // append reads; every line of that span, which the object's alignment places anywhere.
  constexpr size_t kLine = 64;
  const char* const first = reinterpret_cast<const char*>(this);
  const char* const last = reinterpret_cast<const char*>(&max_storage_time_ + 1) - 1;
  for (const char* line = first; line < last; line += kLine) __builtin_prefetch(line, 1);
  __builtin_prefetch(last, 1);
}

[[gnu::always_inline]] inline void TimeCache::prefetchAppend() const {
  if (!range_) return;
  if (tail_end_ < tail_room_) {
    const TransformStorage* const slot = tail_->slots() + tail_end_;
    __builtin_prefetch(slot, 1);
    __builtin_prefetch(reinterpret_cast<const char*>(slot + 1) - 1, 1);
  }
  __builtin_prefetch(range_, 1);
  // The entry after the oldest: pruning one entry, the steady state of a full window, reads its
  // stamp to decide whether to stop.
  const uint32_t head_end = head_ == tail_ ? tail_end_ : head_end_;
  if (head_begin_ + 1 < head_end) __builtin_prefetch(&head_->slots()[head_begin_ + 1].stamp, 0);
}

// One entry valid at every time. Inserting replaces it whatever its stamp; clearing keeps it.
class VORN_EXPORT StaticCache final : public TimeCacheInterface {
 public:
  // Holds an all-zero entry (zero stamp, frame numbers 0, every component 0) until the first
  // insertion.
  StaticCache();
  ~StaticCache();
  StaticCache(const StaticCache&) = delete;
  StaticCache& operator=(const StaticCache&) = delete;

  // getData: the entry, stamped `time`. Never fails and never writes the message.
  bool getData(Time time, TransformStorage& data_out,
               std::string* error_str = nullptr) const override;
  bool insertData(const TransformStorage& new_data, std::string* error_str = nullptr) override;
  void clearList() override;
  FrameNumber getParent(Time time, std::string* error_str = nullptr) const override;
  // (zero time, the entry's parent): a static link never limits the time of a lookup.
  TimeAndFrameID getLatestTimeAndParent() const override;
  uint32_t getListLength() const override;
  Time getLatestTimestamp() const override;
  Time getOldestTimestamp() const override;

  // entryInPlace(): the entry as inserted, with the stamp it was inserted with (`getData` stamps
  // its copy with the time asked for instead); valid until the next insertion, and for a query
  // beside one, until the replaced entry is reclaimed (see above).
  const TransformStorage* entryInPlace() const { return storage_.load(); }

 private:
  // The entry, replaced whole by every insertion, so a reader copies one insertion's entry.
  std::atomic<const TransformStorage*> storage_;
};

// The texts a history writes when a query falls outside its range. Despite their names these
// throw nothing: each replaces the contents of `error_str` when it is not null, and does nothing
// otherwise. Every time is printed in seconds with nine decimals; a distance is measured by
// `secondsBetween`, so it is the real one however far apart the stamps lie.
namespace cache {

// t0 requested, t1 the only stamp held.
VORN_EXPORT void createExtrapolationException1(Time t0, Time t1, std::string* error_str);
// t0 requested, t1 the newest stamp; t0 lies after t1.
VORN_EXPORT void createExtrapolationException2(Time t0, Time t1, std::string* error_str);
// t0 requested, t1 the oldest stamp; t0 lies before t1.
VORN_EXPORT void createExtrapolationException3(Time t0, Time t1, std::string* error_str);

}  // namespace cache

}  // namespace vorn

#endif  // VORN_TIME_CACHE_H
