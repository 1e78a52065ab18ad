#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <type_traits>

#include "epoch.h"
#include "order_key.h"
#include "vorn/time_cache.h"

namespace vorn {

namespace {

// Written with doubled percent signs wherever the address holds one: the buffer logs this text
// as the start of a printf-style format.
constexpr char kOldDataMessage[] =
    "VELK_OLD_DATA ignoring data from the past (Possible reasons are listed at "
    "README.md#history-window)";
constexpr char kRepeatedDataMessage[] = "VELK_REPEATED_DATA ignoring data with redundant timestamp";

void setMessage(std::string* error_str, const char* message) {
  if (error_str) *error_str = message;
}

// Copies entries into raw slots as one block of bytes (they are trivially copyable, see Block).
TransformStorage* copyEntries(const TransformStorage* first, const TransformStorage* last,
                              TransformStorage* out) {
  const size_t count = static_cast<size_t>(last - first);
  if (count != 0) std::memcpy(static_cast<void*>(out), first, count * sizeof(TransformStorage));
  return out + count;
}

// Whether entries fall out of the window of width `width` that ends at `newest`: stamp + width <
// newest, decided exactly as Time and Duration add and compare (the sum normalised, saturated at
// zero and at TIME_MAX, then compared field by field with `newest`, which may hold a second or
// more in its nanoseconds), in whole nanoseconds and without the division that normalising the
// sum takes. A normalised sum lies before `newest` when its count is below `bound_`: the count of
// `newest` when that is normalised, else that of the next whole second, since then every sum
// with the same or fewer seconds is before it. No sum lies before the zero stamp. The counts fit
// in 64 bits: stamps stay below 2^32 s and widths within ±2^31 s.
class WindowEdge {
 public:
  WindowEdge(Time newest, Duration width)
      : bound_(newest.nsec < kBillion ? count(newest.sec, newest.nsec)
                                      : count(newest.sec + int64_t{1}, 0)),
        width_(count(width.sec, width.nsec)) {}

  // excludes(stamp): whether an entry at `stamp` lies outside the window.
  bool excludes(Time stamp) const {
    return bound_ > 0 && count(stamp.sec, stamp.nsec) + width_ < bound_;
  }

 private:
  static constexpr int64_t kBillion = 1000000000;
  static int64_t count(int64_t sec, int64_t nsec) { return sec * kBillion + nsec; }

  int64_t bound_;
  int64_t width_;
};

// The room a block of `entries` entries gets when it grows or shrinks: half again as many, plus
// one so that an empty or one-entry history grows too. Growing by half keeps insertion constant
// time on average, as doubling would, with less room left unused.
size_t roomFor(size_t entries) { return entries + entries / 2 + 1; }

// lastAtOrBefore(entries, size, target_time): the last of `size` entries, oldest first, at or
// before `target_time`, which lies strictly between the oldest and the newest of at least two
// stamps; so that entry is neither the newest nor before the oldest, and has a newer neighbour.
// Kept out of line, so that the history's other queries stay small enough to be inlined.
//
// The entry sits about where the target lies between the oldest and the newest stamp: exactly
// there or beside it in a history filled at a steady rate, which is the usual case. So that guess
// and its neighbours are read first, and only a history of uneven stamps falls back to bisecting
// the side of the guess that holds the entry.
__attribute__((noinline)) const TransformStorage* lastAtOrBefore(const TransformStorage* entries,
                                                                 size_t size, Time target_time) {
  const uint64_t key = detail::orderKey(target_time);
  const auto keyAt = [](const TransformStorage* entry) { return detail::orderKey(entry->stamp); };
  const TransformStorage& oldest = entries[0];
  const TransformStorage& newest = entries[size - 1];
  const size_t last = size - 2;  // the newest entry with a newer neighbour
  const double position = static_cast<double>(detail::nanosecondCount(target_time) -
                                              detail::nanosecondCount(oldest.stamp)) /
                          static_cast<double>(detail::nanosecondCount(newest.stamp) -
                                              detail::nanosecondCount(oldest.stamp)) *
                          static_cast<double>(size - 1);
  // Clamped, as the estimate for stamps with nanoseconds beyond a second may fall outside, or
  // not be a number at all.
  const size_t guess = !(position > 0.0)                       ? 0
                       : position >= static_cast<double>(last) ? last
                                                               : static_cast<size_t>(position);
  const TransformStorage* older = entries + guess;
  size_t span = 1;
  if (key < keyAt(older)) {
    // Before the guess, which is not the oldest entry: that one lies before the target.
    if (key >= keyAt(older - 1)) {
      --older;
    } else {
      span = guess - 1;
      older = entries;
    }
  } else if (key >= keyAt(older + 1)) {
    // After the guess, up to the last entry with a newer neighbour.
    if (guess + 1 == last || key < keyAt(older + 2)) {
      ++older;
    } else {
      span = last - guess - 1;
      older += 2;
    }
  }
  // The bisection halves the span holding the entry by a select rather than a branch: the target
  // time of a lookup is as good as random to the branch predictor, which would guess half of the
  // steps wrong.
  while (span > 1) {
    const size_t half = span / 2;
    older = keyAt(older + half) <= key ? older + half : older;
    span -= half;
  }
  return older;
}

}  // namespace

static_assert(alignof(TransformStorage) <= alignof(std::max_align_t) &&
                  sizeof(uint64_t) * 2 % alignof(TransformStorage) == 0,
              "the slots follow the header, aligned");
namespace cache {

namespace {

// Replaces `*error_str`, when given, with the formatted text. The buffer holds the longest text
// that stamps with ten whole-second digits produce.
__attribute__((format(printf, 2, 3))) void writeFormatted(std::string* error_str,
                                                          const char* format, ...) {
  if (!error_str) return;
  char text[163];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  *error_str = text;
}

}  // namespace

void createExtrapolationException1(Time t0, Time t1, std::string* error_str) {
  writeFormatted(error_str,
                 "Lookup would require extrapolation at time %.09f, but only time %.09f is in the "
                 "buffer",
                 t0.toSec(), t1.toSec());
}

void createExtrapolationException2(Time t0, Time t1, std::string* error_str) {
  writeFormatted(error_str,
                 "Lookup would require extrapolation %.09fs into the future.  Requested time %.09f "
                 "but the latest data is at time %.09f",
                 secondsBetween(t0, t1), t0.toSec(), t1.toSec());
}

void createExtrapolationException3(Time t0, Time t1, std::string* error_str) {
  writeFormatted(error_str,
                 "Lookup would require extrapolation %.09fs into the past.  Requested time %.09f "
                 "but the earliest data is at time %.09f",
                 secondsBetween(t1, t0), t0.toSec(), t1.toSec());
}

}  // namespace cache

TimeCache::TimeCache(Duration max_storage_time) : max_storage_time_(max_storage_time) {}

// Nobody reads a history while it is destroyed, so its blocks go at once.
TimeCache::~TimeCache() {
  for (Block* block : {block_.load(std::memory_order_relaxed), spare_}) {
    if (block) Block::destroy(block);
  }
}

TimeCache::View TimeCache::view() const {
  Block* block = block_.load();
  return block ? block->view() : View{nullptr, 0};
}

uint8_t TimeCache::findClosest(const TransformStorage*& one, const TransformStorage*& two,
                               Time target_time, std::string* error_str) const {
  const View entries = view();
  if (entries.size == 0) return 0;
  const TransformStorage& newest = entries.oldest[entries.size - 1];

  if (target_time.isZero()) {
    one = &newest;
    return 1;
  }

  if (entries.size == 1) {
    if (newest.stamp == target_time) {
      one = &newest;
      return 1;
    }
    cache::createExtrapolationException1(target_time, newest.stamp, error_str);
    return 0;
  }

  const TransformStorage& oldest = entries.oldest[0];
  if (target_time == newest.stamp) {
    one = &newest;
    return 1;
  }
  if (target_time == oldest.stamp) {
    one = &oldest;
    return 1;
  }
  if (target_time > newest.stamp) {
    cache::createExtrapolationException2(target_time, newest.stamp, error_str);
    return 0;
  }
  if (target_time < oldest.stamp) {
    cache::createExtrapolationException3(target_time, oldest.stamp, error_str);
    return 0;
  }

  one = lastAtOrBefore(entries.oldest, entries.size, target_time);
  two = one + 1;
  return 2;
}

void TimeCache::interpolate(const TransformStorage& one, const TransformStorage& two, Time time,
                            TransformStorage& output) const {
  if (two.stamp == one.stamp) {
    output = two;
    return;
  }
  const double ratio = secondsBetween(time, one.stamp) / secondsBetween(two.stamp, one.stamp);
  output.translation.setInterpolate3(one.translation, two.translation, ratio);
  output.rotation = slerp(one.rotation, two.rotation, ratio);
  output.stamp = time;
  output.frame_id = one.frame_id;
  output.child_frame_id = one.child_frame_id;
}

bool TimeCache::getData(Time time, TransformStorage& data_out, std::string* error_str) const {
  const TransformStorage* one = nullptr;
  const TransformStorage* two = nullptr;
  switch (findClosest(one, two, time, error_str)) {
    case 0:
      return false;
    case 1:
      data_out = *one;
      return true;
    default:
      // The frame moved to another parent between the two entries: a blend would describe no
      // real pose, so the older entry holds until the newer one takes over.
      if (one->frame_id == two->frame_id) {
        interpolate(*one, *two, time, data_out);
      } else {
        data_out = *one;
      }
      return true;
  }
}

TimeCache::Block* TimeCache::settled(Block* block, size_t begin, size_t end, bool seen) {
  // Entries more than the window before the newest drop out of the range.
  const WindowEdge edge(block->slots()[end - 1].stamp, max_storage_time_);
  while (begin < end && edge.excludes(block->slots()[begin].stamp)) ++begin;
  // Memory follows the window. The block shrinks to the room it would have grown to, which a
  // quarter lies far below, so a size that hovers at either edge never resizes at every step.
  if (end - begin < block->room / 4) return shrunk(block, begin, end, seen);
  block->publish(begin, end);
  return block;
}

TimeCache::Block* TimeCache::shrunk(Block* block, size_t begin, size_t end, bool seen) {
  const size_t held = end - begin;
  Block* const smaller = takeBlock(roomFor(held));
  copyEntries(block->slots() + begin, block->slots() + end, smaller->slots());
  smaller->publish(0, held);
  if (!seen) Block::destroy(block);
  return smaller;
}

bool TimeCache::insertData(const TransformStorage& new_data, std::string* error_str) {
  Block* const block = block_.load(std::memory_order_relaxed);
  const Block::Range held = block ? block->held() : Block::Range{0, 0};
  TransformStorage* const slots = block ? block->slots() : nullptr;
  if (held.end != held.begin &&
      WindowEdge(slots[held.end - 1].stamp, max_storage_time_).excludes(new_data.stamp)) {
    setMessage(error_str, kOldDataMessage);
    return false;
  }

  // Data usually arrives in time order, so this walk from the newest end stops at once.
  const uint64_t key = detail::orderKey(new_data.stamp);
  size_t position = held.end;
  while (position != held.begin && detail::orderKey(slots[position - 1].stamp) > key) --position;
  if (position != held.begin && detail::orderKey(slots[position - 1].stamp) == key) {
    setMessage(error_str, kRepeatedDataMessage);
    return false;
  }

  if (position == held.end && block && held.end < block->room) {
    // The newest entry goes into a slot no reader has seen; publishing the range shows it.
    new (slots + held.end) TransformStorage(new_data);
    Block* const holding = settled(block, held.begin, held.end + 1, true);
    if (holding != block) replace(holding);
    return true;
  }

  // A full block, or an entry among the held ones: the entries move to a new block, which
  // readers see whole once it is published. An entry among them keeps the room of the block it
  // replaces while the entries fit, so that the spare fits the next such copy. An entry behind
  // them gets at least the room the entries would grow to, so that a window sliding through a
  // block it nearly fills is copied once per half its length appended, not every few entries.
  const size_t size = held.end - held.begin;
  const size_t kept = block ? block->room : 0;
  const size_t room = position == held.end || size == kept ? std::max(kept, roomFor(size)) : kept;
  Block* const grown = takeBlock(room);
  TransformStorage* slot = copyEntries(slots + held.begin, slots + position, grown->slots());
  new (slot++) TransformStorage(new_data);
  copyEntries(slots + position, slots + held.end, slot);
  replace(settled(grown, 0, size + 1, false));
  return true;
}

void TimeCache::replace(Block* block) {
  Block* const old = block_.exchange(block);
  if (!old) return;
  // The block just replaced is kept for the next growth or copy of the same size; the one kept
  // before goes to the reclamation.
  if (spare_) detail::retire(spare_, &Block::destroy);
  spare_ = old;
  spare_stamp_ = detail::unlinked();
}

TimeCache::Block* TimeCache::takeBlock(size_t room) {
  if (spare_ && spare_->room == room && detail::unread(spare_stamp_)) {
    // No reader can reach it any more, so its slots may be written again.
    Block* const reused = spare_;
    spare_ = nullptr;
    reused->publish(0, 0);
    return reused;
  }
  return Block::make(room);
}

// Releases both blocks, so an emptied history holds no memory.
void TimeCache::clearList() {
  replace(nullptr);
  if (spare_) detail::retire(spare_, &Block::destroy);
  spare_ = nullptr;
}

FrameNumber TimeCache::getParent(Time time, std::string* error_str) const {
  const TransformStorage* one = nullptr;
  const TransformStorage* two = nullptr;
  if (findClosest(one, two, time, error_str) == 0) return 0;
  return one->frame_id;
}

TimeAndFrameID TimeCache::getLatestTimeAndParent() const {
  const TransformStorage* const newest = newestInPlace();
  return newest ? TimeAndFrameID(newest->stamp, newest->frame_id) : TimeAndFrameID(Time(), 0);
}

uint32_t TimeCache::getListLength() const { return static_cast<uint32_t>(view().size); }

Time TimeCache::getLatestTimestamp() const {
  const TransformStorage* const newest = newestInPlace();
  return newest ? newest->stamp : Time();
}

Time TimeCache::getOldestTimestamp() const {
  const View entries = view();
  return entries.size == 0 ? Time() : entries.oldest[0].stamp;
}

void TimeCache::pruneList() {
  Block* const block = block_.load(std::memory_order_relaxed);
  if (!block) return;
  const Block::Range held = block->held();
  if (held.end == held.begin) return;
  Block* const holding = settled(block, held.begin, held.end, true);
  if (holding != block) replace(holding);
}

}  // namespace vorn
