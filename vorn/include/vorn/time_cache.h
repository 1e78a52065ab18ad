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
// Memory follows what the window holds: a new history holds no entry and no memory, and after
// every change its block has room for at most 4 × entries + 3 entries (1.5 × entries + 1 right
// after it grew), because it grows by half when full and shrinks back to that size once fewer
// than a quarter of its room are used. Entries are appended behind the newest and pruned from
// the oldest end without moving; a full block, an entry among the held ones, a shrink or a clear
// publishes a new block. The block replaced last is kept for reuse, so a history that slides at
// a steady rate allocates nothing: it holds at most two blocks of the same room, which stays
// within the bound above.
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
  // newest, then shrinks the block if fewer than a quarter of its room are used.
  void pruneList();

 private:
  // The held entries, oldest first, as one insertion or another left them.
  struct View {
    const TransformStorage* oldest;
    size_t size;
  };
  // The entries of a history, oldest first, in one allocation: the header, then room for `room`
  // entries. Slots [begin, end) hold the history; `range` packs begin (high half) and end. A slot
  // is written once, before a store of `range` first covers it, and never again while a reader may
  // reach the block: appending writes slot `end`, pruning raises `begin`, and anything else builds
  // a new block (or reuses the spare once no reader can reach it). So a reader that loads the block
  // and then its range reads only slots written before it looked, and sees the history as one
  // insertion or another left it. Both are sequentially consistent atomics: the epoch reclamation
  // needs it of the block pointer (epoch.h), and the buffer's waiting requests need it of both. An
  // insertion that reads the count of waiting requests after publishing its entry, and a request
  // that counts itself before testing for the entry, form the pair of a store then a load on each
  // side, which only sequential consistency keeps from missing each other. (The range would
  // otherwise do with release order, its slots being visible through the pairing alone.)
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

    // The slots [begin, end) that hold the entries a reader may read, oldest first.
    struct Range {
      size_t begin;  // the oldest entry's slot
      size_t end;    // one past the newest entry's slot
    };
    Range held() const {
      const uint64_t packed = range.load();
      return Range{static_cast<size_t>(packed >> 32), static_cast<size_t>(packed & 0xFFFFFFFFu)};
    }
    View view() {
      const Range entries = held();
      return View{slots() + entries.begin, entries.end - entries.begin};
    }
    void publish(size_t begin, size_t end) {
      range.store((static_cast<uint64_t>(begin) << 32) | end);
    }

    const size_t room;
    std::atomic<uint64_t> range{0};

   private:
    explicit Block(size_t slots) : room(slots) {}
  };

  View view() const;
  // settled(block, begin, end, seen): publishes entries [begin, end) of `block`, pruned to the
  // window, in `block` or, when they would fill less than a quarter of its room, in a smaller
  // copy, which it gives back (and frees `block` if no reader has `seen` it).
  Block* settled(Block* block, size_t begin, size_t end, bool seen);
  // shrunk(block, begin, end, seen): settled's smaller copy of entries [begin, end), published.
  // Rare, so kept out of line: the common path of settled, publishing in place, stays short.
  [[gnu::cold]] Block* shrunk(Block* block, size_t begin, size_t end, bool seen);
  // replace(block): publishes `block` (null for none) and keeps the one it replaces as the spare.
  void replace(Block* block);
  // takeBlock(room): an empty block of `room` slots: the spare when it has that room and no
  // reader can still reach it, otherwise a new one.
  Block* takeBlock(size_t room);

  // The published entries; readers load it, only insertions and clearing store it.
  std::atomic<Block*> block_{nullptr};
  // The block replaced last, with the reclamation stamp of its replacement; only the writer
  // touches them.
  Block* spare_ = nullptr;
  uint64_t spare_stamp_ = 0;
  Duration max_storage_time_;
};

// Inline: a zero-time lookup reads one newest entry per link.
inline const TransformStorage* TimeCache::newestInPlace() const {
  Block* const block = block_.load();
  if (!block) return nullptr;
  const Block::Range entries = block->held();
  return entries.end == entries.begin ? nullptr : block->slots() + entries.end - 1;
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
