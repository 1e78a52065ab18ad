// The time-varying history's operations: the sizes each history takes, the extrapolation texts,
// the queries (through one block or down the tree, history_tree.h), insertion and pruning, which
// change a short history's block here and hand a long history to its tree (history_tree.cpp).
#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <new>

#include "epoch.h"
#include "history_detail.h"
#include "history_tree.h"
#include "order_key.h"
#include "vorn/time_cache.h"

namespace vorn {

namespace {

// The sizes of one history: the room of its leaves, at most kLeafRoom, and the most entries its
// block grows to before it becomes a tree, from kSmallestTree up. Successive histories take sizes
// spread over a range, so that histories filled in step become trees and cross leaf boundaries at
// different insertions. A tree that holds fewer than kSmallestTree after a change is copied into
// one block.
constexpr size_t kLeafRoom = 64;
struct HistorySizes {
  size_t leaf_room;
  size_t largest_block;
  uint32_t salt;  // spreads the sizes a block grows through
};
HistorySizes nextHistorySizes() {
  static std::atomic<uint32_t> histories{0};
  const uint32_t n = histories.fetch_add(1, std::memory_order_relaxed);
  return HistorySizes{kLeafRoom / 2 + (n * 13u) % (kLeafRoom / 2 + 1),
                      detail::kSmallestTree + (n * 7u) % detail::kSmallestTree, n * 5u};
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

TimeCache::TimeCache(Duration max_storage_time) : max_storage_time_(max_storage_time) {
  const HistorySizes sizes = nextHistorySizes();
  leaf_room_ = sizes.leaf_room;
  largest_block_ = sizes.largest_block;
  salt_ = sizes.salt;
}

// Nobody reads a history while it is destroyed, so its nodes go at once.
TimeCache::~TimeCache() {
  const uintptr_t root = root_.load(std::memory_order_relaxed);
  if (root & kTree) {
    Inner::destroyAll(treeOf(root)->top);
    delete treeOf(root);
  } else if (root) {
    Block::destroy(blockOf(root));
  }
  for (size_t i = 0; i < spare_count_; ++i) spares_[i].destroyer()(spares_[i].node);
}

TimeCache::Ends TimeCache::ends() const {
  const uintptr_t root = root_.load();
  if (root & kTree) {
    const Tree* const tree = treeOf(root);
    const Range held = tree->ends();
    return Ends{tree->head->slots() + held.begin,
                tree->tail->slots() + held.end - 1,
                tree->size(held),
                tree->tail->slots() + (tree->tail == tree->head ? held.begin : 0),
                tree,
                held};
  }
  const Block* const block = blockOf(root);
  if (!block) return Ends{nullptr, nullptr, 0, nullptr, nullptr, Range{0, 0}};
  const View entries = block->view();
  return Ends{entries.oldest, entries.oldest + entries.size - 1,
              entries.size,   entries.oldest,
              nullptr,        Range{0, 0}};
}

// Inlined into findClosest, its only caller: most lookups of a long history end here.
inline bool TimeCache::guessAround(const Ends& held, Time target_time, const TransformStorage*& one,
                                   const TransformStorage*& two) const {
  const Tree& tree = *held.tree;
  const Inner* node = tree.top;
  if (node->level > 2) return false;
  // The entry's place counted from the head's slot 0, were the stamps evenly spaced, clamped to
  // the entries that have a later neighbour (the estimate of stamps with nanoseconds beyond a
  // second may fall outside, or not be a number at all).
  const int64_t first = detail::nanosecondCount(held.oldest->stamp);
  const double position = static_cast<double>(detail::nanosecondCount(target_time) - first) /
                          static_cast<double>(detail::nanosecondCount(held.newest->stamp) - first) *
                          static_cast<double>(held.size - 1);
  const size_t last = held.size - 2;
  const size_t place =
      held.range.begin + (!(position > 0.0)                       ? 0
                          : position >= static_cast<double>(last) ? last
                                                                  : static_cast<size_t>(position));
  // Past the head, leaves filled by appending hold leaf_room_ entries each, and the inner nodes
  // past the first, kFanout leaves each.
  size_t child = 0;
  size_t slot = place;
  if (place >= tree.head_end) {
    const size_t beyond = place - tree.head_end;
    child = 1 + beyond / leaf_room_;
    slot = beyond % leaf_room_;
  }
  if (node->level == 2) {
    const Inner* const first_inner = node->inner(0);
    if (child < first_inner->count) {
      node = first_inner;
    } else {
      const size_t beyond = child - first_inner->count;
      const size_t at = 1 + beyond / detail::kFanout;
      if (at >= node->count) return false;
      node = node->inner(at);
      child = beyond % detail::kFanout;
    }
  }
  if (child >= node->count) return false;
  const Block* const leaf = node->leaf(child);
  const Range slots = tree.heldIn(leaf, held.range);
  if (slot < slots.begin || slot >= slots.end) return false;
  const TransformStorage* const entry = leaf->slots() + slot;
  const uint64_t key = detail::orderKey(target_time);
  if (key < detail::orderKey(entry->stamp)) return false;
  if (slot + 1 < slots.end) {
    if (key >= detail::orderKey(entry[1].stamp)) return false;
    one = entry;
    two = entry + 1;
    return true;
  }
  // The leaf's last entry: the newer neighbour starts the next leaf, whose first stamp is its key
  // (past the node's last leaf, the descent finds it).
  if (child + 1 >= node->count || key >= node->keys[child + 1]) return false;
  one = entry;
  two = node->leaf(child + 1)->slots();
  return true;
}

uint8_t TimeCache::findClosest(const TransformStorage*& one, const TransformStorage*& two,
                               Time target_time, std::string* error_str) const {
  const Ends held = ends();
  if (held.size == 0) return 0;
  const TransformStorage& newest = *held.newest;

  if (target_time.isZero()) {
    one = &newest;
    return 1;
  }

  const uint64_t key = detail::orderKey(target_time);
  const uint64_t newest_key = detail::orderKey(newest.stamp);
  if (key == newest_key) {
    one = &newest;
    return 1;
  }
  if (held.size == 1) {
    cache::createExtrapolationException1(target_time, newest.stamp, error_str);
    return 0;
  }
  if (key > newest_key) {
    cache::createExtrapolationException2(target_time, newest.stamp, error_str);
    return 0;
  }
  const TransformStorage& oldest = *held.oldest;
  const uint64_t oldest_key = detail::orderKey(oldest.stamp);
  if (key == oldest_key) {
    one = &oldest;
    return 1;
  }
  if (key < oldest_key) {
    cache::createExtrapolationException3(target_time, oldest.stamp, error_str);
    return 0;
  }

  // Most lookups ask for a time near the newest entry: between the two newest, or among the
  // entries of the newest block, which a short history holds all of. Those are found there,
  // without a descent of the tree.
  const TransformStorage* const recent = held.recent;
  const size_t recent_count = static_cast<size_t>(held.newest - recent) + 1;
  if (recent_count >= 2 && key >= detail::orderKey(recent->stamp)) {
    two = held.newest;
    one = two - 1;
    if (key < detail::orderKey(one->stamp)) {
      one = recent + detail::lastAtOrBefore([recent](size_t i) { return recent[i].stamp; },
                                            recent_count, target_time);
      two = one + 1;
    }
    return 2;
  }
  if (!guessAround(held, target_time, one, two)) twoAround(held, target_time, one, two);
  return 2;
}

void TimeCache::twoAround(const Ends& held, Time target_time, const TransformStorage*& one,
                          const TransformStorage*& two) const {
  const Tree& tree = *held.tree;
  // Down the children whose first stamps lie at or before the time, noting the deepest subtree
  // that follows the path: the newer neighbour starts it when the older one ends its leaf.
  const Inner* node = tree.top;
  const void* after = nullptr;
  uint32_t after_level = 0;  // 0 for a leaf
  const Block* leaf;
  for (;;) {
    const size_t i = node->childFor(target_time);
    if (i + 1 < node->count) {
      after = node->children[i + 1];
      after_level = node->level - 1;
    }
    if (node->level == 1) {
      leaf = node->leaf(i);
      break;
    }
    node = node->inner(i);
  }
  const Range slots = tree.heldIn(leaf, held.range);
  const size_t begin = slots.begin;
  const size_t end = slots.end;
  const TransformStorage* const entries = leaf->slots() + begin;
  // The leaf's first held entry lies at or before the time: the oldest entry for the head, the
  // child's first stamp for any other.
  const size_t before = detail::atOrBefore([entries](size_t i) { return entries[i].stamp; },
                                           end - begin, target_time);
  one = entries + before - 1;
  if (begin + before < end) {
    two = one + 1;
    return;
  }
  while (after_level != 0) {
    after = static_cast<const Inner*>(after)->children[0];
    --after_level;
  }
  two = static_cast<const Block*>(after)->slots();
}

void TimeCache::interpolate(const TransformStorage& one, const TransformStorage& two, Time time,
                            TransformStorage& output) const {
  if (two.stamp == one.stamp) {
    output = two;
    return;
  }
  // The real distances, in nanoseconds, whatever the stamps' nanoseconds hold.
  const int64_t start = detail::nanosecondCount(one.stamp);
  const double ratio = static_cast<double>(detail::nanosecondCount(time) - start) /
                       static_cast<double>(detail::nanosecondCount(two.stamp) - start);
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
  const detail::WindowEdge edge(block->slots()[end - 1].stamp, max_storage_time_);
  while (begin < end && edge.excludes(block->slots()[begin].stamp)) ++begin;
  // Memory follows the window. The block shrinks to the room it would have grown to, which a
  // quarter lies far below, so a size that hovers at either edge never resizes at every step.
  if (end - begin < block->room / 4) return shrunk(block, begin, end, seen);
  block->publish(begin, end);
  // A block no reader has seen is published by the caller's replace, which shows its newest.
  if (seen) showNewest();
  return block;
}

TimeCache::Block* TimeCache::shrunk(Block* block, size_t begin, size_t end, bool seen) {
  const size_t held = end - begin;
  Block* const smaller = takeBlock(detail::roomFor(held));
  detail::copyEntries(block->slots() + begin, block->slots() + end, smaller->slots());
  smaller->publish(0, held);
  if (!seen) Block::destroy(block);
  return smaller;
}

void TimeCache::replace(Block* block) {
  const uintptr_t old = root_.exchange(reinterpret_cast<uintptr_t>(block));
  showNewest();
  if (!old) return;
  // The block just replaced is kept for the next growth or copy of the same size.
  keep(Spare{blockOf(old), detail::unlinked(), static_cast<uint32_t>(blockOf(old)->room),
             Kind::kBlock});
}

bool TimeCache::insertData(const TransformStorage& new_data, std::string* error_str) {
  // The usual case, data in time order, from what the writer remembers: it touches the entry's
  // slot, the range it publishes and, when the window drops entries, their stamps.
  if (range_ && newest_ < new_data.stamp && tail_end_ < tail_room_ &&
      !detail::WindowEdge(newest_, max_storage_time_).excludes(new_data.stamp) &&
      appendInPlace(new_data)) {
    return true;
  }
  if (!insertChanging(new_data, error_str)) return false;
  remember();
  return true;
}

bool TimeCache::appendInPlace(const TransformStorage& new_data) {
  // Into a slot no reader has seen; publishing the range shows it.
  new (tail_->slots() + tail_end_) TransformStorage(new_data);
  const uint32_t end = tail_end_ + 1;
  const detail::WindowEdge edge(new_data.stamp, max_storage_time_);
  uint32_t begin = head_begin_;
  Time oldest = oldest_;
  if (edge.excludes(oldest)) {
    const uint32_t head_end = head_ == tail_ ? end : head_end_;
    const TransformStorage* const slots = head_->slots();
    do {
      ++begin;
    } while (begin < head_end && edge.excludes(slots[begin].stamp));
    if (begin == head_end) return false;
    oldest = slots[begin].stamp;
  }
  if (before_tail_ + end - begin < smallest_) return false;
  range_->store(begin, end);
  // Release is enough: the entry lies in the block the pointer showed before, which stays.
  newest_entry_.store(tail_->slots() + end - 1, std::memory_order_release);
  tail_end_ = end;
  head_begin_ = begin;
  oldest_ = oldest;
  newest_ = new_data.stamp;
  return true;
}

void TimeCache::remember() {
  const uintptr_t root = root_.load(std::memory_order_relaxed);
  range_ = nullptr;
  if (root & kTree) {
    Tree* const tree = treeOf(root);
    const Range held = tree->ends();
    range_ = &tree->range;
    head_ = tree->head;
    tail_ = tree->tail;
    head_end_ = static_cast<uint32_t>(tree->head_end);
    before_tail_ = static_cast<uint32_t>(tree->before_tail);
    smallest_ = detail::kSmallestTree;
    head_begin_ = static_cast<uint32_t>(held.begin);
    tail_end_ = static_cast<uint32_t>(held.end);
  } else if (Block* const block = blockOf(root)) {
    const Range held = block->held();
    if (held.end == held.begin) return;
    range_ = &block->range;
    head_ = block;
    tail_ = block;
    before_tail_ = 0;
    smallest_ = static_cast<uint32_t>(block->room / 4);
    head_begin_ = static_cast<uint32_t>(held.begin);
    tail_end_ = static_cast<uint32_t>(held.end);
  } else {
    return;
  }
  tail_room_ = static_cast<uint32_t>(tail_->room);
  oldest_ = head_->slots()[head_begin_].stamp;
  newest_ = tail_->slots()[tail_end_ - 1].stamp;
}

bool TimeCache::insertChanging(const TransformStorage& new_data, std::string* error_str) {
  const uintptr_t root = root_.load(std::memory_order_relaxed);
  if (root & kTree) return insertIntoTree(treeOf(root), new_data, error_str);
  Block* const block = blockOf(root);
  const Range held = block ? block->held() : Range{0, 0};
  TransformStorage* const slots = block ? block->slots() : nullptr;
  if (held.end != held.begin &&
      detail::WindowEdge(slots[held.end - 1].stamp, max_storage_time_).excludes(new_data.stamp)) {
    detail::setMessage(error_str, detail::kOldDataMessage);
    return false;
  }

  // Data usually arrives in time order, so this walk from the newest end stops at once; and a
  // block this walk could take long over holds too many entries to be copied, and is a tree.
  const uint64_t key = detail::orderKey(new_data.stamp);
  size_t position = held.end;
  while (position != held.begin && detail::orderKey(slots[position - 1].stamp) > key) --position;
  if (position != held.begin && detail::orderKey(slots[position - 1].stamp) == key) {
    detail::setMessage(error_str, detail::kRepeatedDataMessage);
    return false;
  }

  if (position == held.end && block && held.end < block->room) {
    // The newest entry goes into a slot no reader has seen; publishing the range shows it.
    new (slots + held.end) TransformStorage(new_data);
    Block* const holding = settled(block, held.begin, held.end + 1, true);
    if (holding != block) replace(holding);
    return true;
  }

  // A full block, or an entry among the held ones: the entries would move to a new block. Too
  // many to copy in one insertion, they become the first leaf of a tree instead.
  const size_t size = held.end - held.begin;
  if (size >= largest_block_) return insertIntoTree(treeFrom(block), new_data, error_str);

  // The new block, which readers see whole once it is published. An entry among them keeps the
  // room of the block it replaces while the entries fit, so that the spare fits the next such
  // copy. An entry behind them gets at least the room the entries would grow to, up to the
  // largest block, so that a window sliding through a block it nearly fills is copied once per
  // half its length appended, not every few entries.
  // Histories filled in step grow through different rooms, as much as a third more than roomFor,
  // so that they do not all copy at the same insertions.
  const size_t kept = block ? block->room : 0;
  const size_t stepped = detail::roomFor(size) + (salt_ + size) % (size / 2 + 1);
  const size_t room = position == held.end || size == kept
                          ? std::max(kept, std::min(stepped, largest_block_))
                          : kept;
  Block* const grown = takeBlock(room);
  TransformStorage* slot =
      detail::copyEntries(slots + held.begin, slots + position, grown->slots());
  new (slot++) TransformStorage(new_data);
  detail::copyEntries(slots + position, slots + held.end, slot);
  replace(settled(grown, 0, size + 1, false));
  return true;
}

// Releases everything, so an emptied history holds no memory.
void TimeCache::clearList() {
  const uintptr_t old = root_.exchange(0);
  showNewest();
  retireRoot(old);
  dropSpares();
  range_ = nullptr;
}

FrameNumber TimeCache::getParent(Time time, std::string* error_str) const {
  const TransformStorage* one = nullptr;
  const TransformStorage* two = nullptr;
  if (findClosest(one, two, time, error_str) == 0) return 0;
  return one->frame_id;
}

void TimeCache::showNewest() {
  const uintptr_t root = root_.load(std::memory_order_relaxed);
  const TransformStorage* newest = nullptr;
  if (root & kTree) {
    const Tree* const tree = treeOf(root);
    newest = tree->tail->slots() + tree->ends().end - 1;
  } else if (const Block* const block = blockOf(root)) {
    const Range entries = block->held();
    if (entries.end != entries.begin) newest = block->slots() + entries.end - 1;
  }
  newest_entry_.store(newest);
}

TimeAndFrameID TimeCache::getLatestTimeAndParent() const {
  const TransformStorage* const newest = newestInPlace();
  return newest ? TimeAndFrameID(newest->stamp, newest->frame_id) : TimeAndFrameID(Time(), 0);
}

uint32_t TimeCache::getListLength() const { return static_cast<uint32_t>(ends().size); }

Time TimeCache::getLatestTimestamp() const {
  const TransformStorage* const newest = newestInPlace();
  return newest ? newest->stamp : Time();
}

Time TimeCache::getOldestTimestamp() const {
  const Ends held = ends();
  return held.size == 0 ? Time() : held.oldest->stamp;
}

void TimeCache::pruneList() {
  const uintptr_t root = root_.load(std::memory_order_relaxed);
  if (root & kTree) {
    settleTree(treeOf(root), nullptr);
  } else if (Block* const block = blockOf(root)) {
    const Range held = block->held();
    if (held.end == held.begin) return;
    Block* const holding = settled(block, held.begin, held.end, true);
    if (holding != block) replace(holding);
  }
  remember();
}

}  // namespace vorn
