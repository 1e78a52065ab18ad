#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <type_traits>

#include <boost/container/small_vector.hpp>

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

// lastAtOrBefore(stamp_at, size, target_time): the index of the last of `size` stamps, ascending,
// at or before `target_time` (`stamp_at(i)` gives the i-th), which lies at or after the first and
// strictly before the last of at least two; so that stamp is not the last and has a later
// neighbour. Kept out of line, so that the history's other queries stay small enough to be
// inlined.
//
// The stamp sits about where the target lies between the first and the last: exactly there or
// beside it in a history filled at a steady rate, which is the usual case. So that guess and its
// neighbours are read first, and only uneven stamps fall back to bisecting the side of the guess
// that holds the answer.
template <class StampAt>
__attribute__((noinline)) size_t lastAtOrBefore(const StampAt& stamp_at, size_t size,
                                                Time target_time) {
  const uint64_t key = detail::orderKey(target_time);
  const auto keyAt = [&](size_t i) { return detail::orderKey(stamp_at(i)); };
  const int64_t first = detail::nanosecondCount(stamp_at(0));
  const size_t last = size - 2;  // the last stamp with a later neighbour
  const double position = static_cast<double>(detail::nanosecondCount(target_time) - first) /
                          static_cast<double>(detail::nanosecondCount(stamp_at(size - 1)) - first) *
                          static_cast<double>(size - 1);
  // Clamped, as the estimate for stamps with nanoseconds beyond a second may fall outside, or
  // not be a number at all.
  const size_t guess = !(position > 0.0)                       ? 0
                       : position >= static_cast<double>(last) ? last
                                                               : static_cast<size_t>(position);
  size_t older = guess;
  size_t span = 1;
  if (key < keyAt(older)) {
    // Before the guess, which is not the first stamp: that one lies at or before the target.
    if (key >= keyAt(older - 1)) {
      --older;
    } else {
      span = guess - 1;
      older = 0;
    }
  } else if (key >= keyAt(older + 1)) {
    // After the guess, up to the last stamp with a later neighbour.
    if (guess + 1 == last || key < keyAt(older + 2)) {
      ++older;
    } else {
      span = last - guess - 1;
      older += 2;
    }
  }
  // The bisection halves the span holding the answer by a select rather than a branch: the target
  // time of a lookup is as good as random to the branch predictor, which would guess half of the
  // steps wrong.
  while (span > 1) {
    const size_t half = span / 2;
    older = keyAt(older + half) <= key ? older + half : older;
    span -= half;
  }
  return older;
}

// atOrBefore(stamp_at, size, target_time): how many of `size` ascending stamps lie at or before
// `target_time`.
template <class StampAt>
size_t atOrBefore(const StampAt& stamp_at, size_t size, Time target_time) {
  if (size == 0 || target_time < stamp_at(0)) return 0;
  if (!(target_time < stamp_at(size - 1))) return size;
  return lastAtOrBefore(stamp_at, size, target_time) + 1;
}

// The sizes of one history: the room of its leaves, at most kLeafRoom, and the most entries its
// block grows to before it becomes a tree, from kSmallestTree up. Successive histories take sizes
// spread over a range, so that histories filled in step become trees and cross leaf boundaries at
// different insertions. A tree that holds fewer than kSmallestTree after a change is copied into
// one block.
constexpr size_t kLeafRoom = 64;
constexpr size_t kSmallestTree = 16;
struct HistorySizes {
  size_t leaf_room;
  size_t largest_block;
  uint32_t salt;  // spreads the sizes a block grows through
};
HistorySizes nextHistorySizes() {
  static std::atomic<uint32_t> histories{0};
  const uint32_t n = histories.fetch_add(1, std::memory_order_relaxed);
  return HistorySizes{kLeafRoom / 2 + (n * 13u) % (kLeafRoom / 2 + 1),
                      kSmallestTree + (n * 7u) % kSmallestTree, n * 5u};
}
// Children of an inner node; the height of a tree stays below kMaxHeight, as every inner node but
// those on its first and last paths holds at least half of kFanout.
constexpr size_t kFanout = 32;
constexpr size_t kMaxHeight = 16;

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

namespace {

// splice(entries, at, entry, from, count, out): copies the entries [from, from + count) of the
// sequence that `entries` make with `entry` put at index `at`.
void splice(const TransformStorage* entries, size_t at, const TransformStorage& entry, size_t from,
            size_t count, TransformStorage* out) {
  const size_t to = from + count;
  if (from < at) out = copyEntries(entries + from, entries + std::min(at, to), out);
  if (from <= at && at < to) new (out++) TransformStorage(entry);
  if (to > at + 1) copyEntries(entries + std::max(from, at + 1) - 1, entries + to - 1, out);
}

}  // namespace

struct TimeCache::Inner {
  static void destroy(void* node) { delete static_cast<Inner*>(node); }
  // Frees the node and everything under it.
  static void destroyAll(void* node) {
    Inner* const inner = static_cast<Inner*>(node);
    for (size_t i = 0; i < inner->count; ++i) {
      if (inner->level == 1) {
        Block::destroy(inner->children[i]);
      } else {
        destroyAll(inner->children[i]);
      }
    }
    destroy(inner);
  }

  // childFor(time): the child under which `time` falls: the last whose first stamp is at or
  // before it, or the first. A bisection by selects over at most kFanout keys: a handful of steps,
  // cheaper than the estimate a leaf's search starts from.
  size_t childFor(Time time) const {
    const uint64_t key = detail::orderKey(time);
    size_t child = 0;
    for (size_t span = count; span > 1;) {
      const size_t half = span / 2;
      child = keys[child + half] <= key ? child + half : child;
      span -= half;
    }
    return child;
  }
  Block* leaf(size_t i) const { return static_cast<Block*>(children[i]); }
  Inner* inner(size_t i) const { return static_cast<Inner*>(children[i]); }

  uint32_t count;
  uint32_t level;  // 1 when the children are leaves
  // keys[i], for i from 1: the order key of the first entry under child i. The first child's is
  // never read: only the oldest entries lie under it and before the others.
  uint64_t keys[kFanout];
  void* children[kFanout];
};

// One change to a tree. It builds nodes, which it may go on writing until it publishes them, and
// copies any other node it changes (`writable`), noting the original as replaced; publishing
// stores the new root and hands what was replaced to the spares, stamped once for all of it.
class TimeCache::Edit {
 public:
  explicit Edit(TimeCache& history) : history_(history) {}
  Edit(const Edit&) = delete;
  Edit& operator=(const Edit&) = delete;

  Block* block(size_t room) {
    Block* const block = history_.takeBlock(room, &horizon_);
    built_.push_back(block);
    return block;
  }
  Inner* inner(uint32_t level) {
    void* const spare = history_.reuse(Kind::kInner, 0, &horizon_);
    Inner* const node = spare ? static_cast<Inner*>(spare) : new Inner;
    node->count = 0;
    node->level = level;
    built_.push_back(node);
    return node;
  }
  Tree* tree() {
    void* const spare = history_.reuse(Kind::kTree, 0, &horizon_);
    Tree* const tree = spare ? static_cast<Tree*>(spare) : new Tree;
    built_.push_back(tree);
    return tree;
  }

  // writable(node): `node` itself when this change built it, else a copy that replaces it.
  Inner* writable(Inner* node) {
    if (std::find(built_.begin(), built_.end(), node) != built_.end()) return node;
    Inner* const copy = inner(node->level);
    copy->count = node->count;
    std::copy(node->keys, node->keys + node->count, copy->keys);
    std::copy(node->children, node->children + node->count, copy->children);
    replaced(node, Kind::kInner, 0);
    return copy;
  }
  // replaced(node, kind, room): `node` leaves the tree; readers may still reach it until the new
  // root is published and some time after.
  void replaced(void* node, Kind kind, size_t room) {
    replaced_.push_back(Spare{node, 0, static_cast<uint32_t>(room), kind});
  }
  // dropped(subtree): an inner node that leaves the tree with everything under it.
  void dropped(Inner* subtree) { dropped_.push_back(subtree); }

  // A tree of one top node over `left` and `right`, a level higher, `key` being right's first.
  Inner* above(Inner* left, Inner* right, uint64_t key) {
    Inner* const top = inner(left->level + 1);
    top->count = 2;
    top->children[0] = left;
    top->children[1] = right;
    top->keys[1] = key;
    return top;
  }

  // addLast(node, child, key): `node` with `child`, whose first key is `key`, after its last
  // leaf (or, at level 1, as its last leaf). It gives back the node that replaces `node` and, when
  // `node` had no room, `node` unchanged and a new right sibling that holds the child.
  struct Grown {
    Inner* node;
    Inner* sibling;
  };
  Grown addLast(Inner* node, void* child, uint64_t key) {
    if (node->level > 1) {
      const Grown below = addLast(node->inner(node->count - 1), child, key);
      if (!below.sibling) {
        Inner* const copy = writable(node);
        copy->children[copy->count - 1] = below.node;
        return Grown{copy, nullptr};
      }
      child = below.sibling;
    }
    if (node->count < kFanout) {
      Inner* const copy = writable(node);
      copy->keys[copy->count] = key;
      copy->children[copy->count++] = child;
      return Grown{copy, nullptr};
    }
    Inner* const sibling = inner(node->level);
    sibling->count = 1;
    sibling->keys[0] = key;
    sibling->children[0] = child;
    return Grown{node, sibling};
  }

  // insertAt(node, at, child, key): puts `child`, whose first key is `key`, at index `at` of the
  // writable `node`. When `node` is full it keeps the first half of the children and gives back a
  // new right sibling holding the rest, whose keys[0] is its first key.
  Inner* insertAt(Inner* node, size_t at, void* child, uint64_t key) {
    if (node->count < kFanout) {
      std::copy_backward(node->keys + at, node->keys + node->count, node->keys + node->count + 1);
      std::copy_backward(node->children + at, node->children + node->count,
                         node->children + node->count + 1);
      node->keys[at] = key;
      node->children[at] = child;
      ++node->count;
      return nullptr;
    }
    constexpr size_t kAll = kFanout + 1;
    constexpr size_t kKept = kAll / 2;
    Inner* const sibling = inner(node->level);
    for (size_t j = kKept; j < kAll; ++j) {
      sibling->keys[j - kKept] = j == at ? key : node->keys[j < at ? j : j - 1];
      sibling->children[j - kKept] = j == at ? child : node->children[j < at ? j : j - 1];
    }
    sibling->count = kAll - kKept;
    if (at < kKept) {
      std::copy_backward(node->keys + at, node->keys + kKept - 1, node->keys + kKept);
      std::copy_backward(node->children + at, node->children + kKept - 1, node->children + kKept);
      node->keys[at] = key;
      node->children[at] = child;
    }
    node->count = kKept;
    return sibling;
  }

  // cutBefore(node, key): `node` without the leaves whose entries all lie before the leaf whose
  // first key is `key`, which lies under it; so its first path leads to that leaf.
  Inner* cutBefore(Inner* node, uint64_t key) {
    size_t cut = 0;
    while (cut + 1 < node->count && node->keys[cut + 1] <= key) ++cut;
    Inner* const kept = writable(node);
    for (size_t i = 0; i < cut; ++i) {
      if (kept->level == 1) {
        replaced(kept->children[i], Kind::kBlock, kept->leaf(i)->room);
      } else if (kept->level == 2) {
        // A node of leaves, the usual case of a window that slides: kept for reuse with them.
        Inner* const leaves = kept->inner(i);
        for (size_t j = 0; j < leaves->count; ++j) {
          replaced(leaves->children[j], Kind::kBlock, leaves->leaf(j)->room);
        }
        replaced(leaves, Kind::kInner, 0);
      } else {
        dropped(kept->inner(i));
      }
    }
    std::copy(kept->keys + cut, kept->keys + kept->count, kept->keys);
    std::copy(kept->children + cut, kept->children + kept->count, kept->children);
    kept->count -= static_cast<uint32_t>(cut);
    if (kept->level > 1) kept->children[0] = cutBefore(kept->inner(0), key);
    return kept;
  }

  // lowered(top): `top` without the levels above its first that hold a single child.
  Inner* lowered(Inner* top) {
    while (top->count == 1 && top->level > 1) {
      Inner* const below = top->inner(0);
      const auto built = std::find(built_.begin(), built_.end(), top);
      if (built != built_.end()) {
        // Never published: reusable at once.
        built_.erase(built);
        history_.keep(Spare{top, 0, 0, Kind::kInner});
      } else {
        replaced(top, Kind::kInner, 0);
      }
      top = below;
    }
    return top;
  }

  // publish(tree): makes `tree` the history, then keeps what the change replaced.
  void publish(Tree* tree) {
    history_.root_.store(reinterpret_cast<uintptr_t>(tree) | kTree);
    if (!replaced_.empty()) {
      const uint64_t stamp = detail::unlinked();
      for (Spare spare : replaced_) {
        spare.stamp = stamp;
        history_.keep(spare);
      }
    }
    for (Inner* subtree : dropped_) detail::retire(subtree, &Inner::destroyAll);
  }

 private:
  TimeCache& history_;
  uint64_t horizon_ = 0;  // read when a spare is first considered
  // Bounded by the nodes on a few paths; kept inline, so an edit allocates nothing of its own.
  boost::container::small_vector<void*, 2 * kMaxHeight + 4> built_;
  boost::container::small_vector<Spare, 2 * kMaxHeight + 4> replaced_;
  boost::container::small_vector<Inner*, 4> dropped_;
};

TimeCache::TimeCache(Duration max_storage_time) : max_storage_time_(max_storage_time) {
  const HistorySizes sizes = nextHistorySizes();
  leaf_room_ = sizes.leaf_room;
  largest_block_ = sizes.largest_block;
  salt_ = sizes.salt;
}

TimeCache::Spare::Destroy TimeCache::Spare::destroyer() const {
  switch (kind) {
    case Kind::kBlock:
      return &Block::destroy;
    case Kind::kInner:
      return &Inner::destroy;
    case Kind::kTree:
      break;
  }
  return &Tree::destroy;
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
    return Ends{tree->head->slots() + held.begin, tree->tail->slots() + held.end - 1,
                tree->size(held), tree, held};
  }
  const Block* const block = blockOf(root);
  if (!block) return Ends{nullptr, nullptr, 0, nullptr, Range{0, 0}};
  const View entries = block->view();
  return Ends{entries.oldest, entries.oldest + entries.size - 1, entries.size, nullptr,
              Range{0, 0}};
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

  if (held.size == 1) {
    if (newest.stamp == target_time) {
      one = &newest;
      return 1;
    }
    cache::createExtrapolationException1(target_time, newest.stamp, error_str);
    return 0;
  }

  const TransformStorage& oldest = *held.oldest;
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

  if (held.tree) {
    twoAround(*held.tree, held.range, target_time, one, two);
  } else {
    const TransformStorage* const entries = held.oldest;
    one = entries +
          lastAtOrBefore([entries](size_t i) { return entries[i].stamp; }, held.size, target_time);
    two = one + 1;
  }
  return 2;
}

void TimeCache::twoAround(const Tree& tree, Range held, Time target_time,
                          const TransformStorage*& one, const TransformStorage*& two) {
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
  const size_t begin = leaf == tree.head ? held.begin : 0;
  const size_t end = leaf == tree.tail   ? held.end
                     : leaf == tree.head ? tree.head_end
                                         : leaf->held().end;
  const TransformStorage* const entries = leaf->slots() + begin;
  // The leaf's first held entry lies at or before the time: the oldest entry for the head, the
  // child's first stamp for any other.
  const size_t before =
      atOrBefore([entries](size_t i) { return entries[i].stamp; }, end - begin, target_time);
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
  // The usual case, data in time order, from what the writer remembers: it touches the entry's
  // slot, the range it publishes and, when the window drops entries, their stamps.
  if (range_ && newest_ < new_data.stamp && tail_end_ < tail_room_ &&
      !WindowEdge(newest_, max_storage_time_).excludes(new_data.stamp) && appendInPlace(new_data)) {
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
  const WindowEdge edge(new_data.stamp, max_storage_time_);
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
    smallest_ = kSmallestTree;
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
      WindowEdge(slots[held.end - 1].stamp, max_storage_time_).excludes(new_data.stamp)) {
    setMessage(error_str, kOldDataMessage);
    return false;
  }

  // Data usually arrives in time order, so this walk from the newest end stops at once; and a
  // block this walk could take long over holds too many entries to be copied, and is a tree.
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
  const size_t stepped = roomFor(size) + (salt_ + size) % (size / 2 + 1);
  const size_t room = position == held.end || size == kept
                          ? std::max(kept, std::min(stepped, largest_block_))
                          : kept;
  Block* const grown = takeBlock(room);
  TransformStorage* slot = copyEntries(slots + held.begin, slots + position, grown->slots());
  new (slot++) TransformStorage(new_data);
  copyEntries(slots + position, slots + held.end, slot);
  replace(settled(grown, 0, size + 1, false));
  return true;
}

TimeCache::Tree* TimeCache::treeFrom(Block* block) {
  Edit edit(*this);
  Inner* const top = edit.inner(1);
  top->count = 1;
  top->children[0] = block;
  Tree* const tree = edit.tree();
  const Range held = block->held();
  tree->head = block;
  tree->tail = block;
  tree->top = top;
  tree->head_end = held.end;
  tree->before_tail = 0;
  tree->range.store(held.begin, held.end);
  edit.publish(tree);
  return tree;
}

bool TimeCache::insertIntoTree(Tree* tree, const TransformStorage& new_data,
                               std::string* error_str) {
  const Range held = tree->ends();
  const TransformStorage& newest = tree->tail->slots()[held.end - 1];
  if (WindowEdge(newest.stamp, max_storage_time_).excludes(new_data.stamp)) {
    setMessage(error_str, kOldDataMessage);
    return false;
  }
  if (newest.stamp < new_data.stamp) {
    settleTree(tree, &new_data);
    return true;
  }

  // Among the held entries: down to the leaf under which the stamp falls, noting the path.
  Inner* path[kMaxHeight];
  size_t index[kMaxHeight];
  size_t depth = 0;
  for (Inner* node = tree->top;; node = node->inner(index[depth - 1])) {
    path[depth] = node;
    index[depth++] = node->childFor(new_data.stamp);
    if (node->level == 1) break;
  }
  Block* const leaf = path[depth - 1]->leaf(index[depth - 1]);
  const size_t begin = leaf == tree->head ? held.begin : 0;
  const size_t end = leaf == tree->tail   ? held.end
                     : leaf == tree->head ? tree->head_end
                                          : leaf->held().end;
  const TransformStorage* const entries = leaf->slots() + begin;
  const size_t count = end - begin;
  const size_t at =
      atOrBefore([entries](size_t i) { return entries[i].stamp; }, count, new_data.stamp);
  if (at != 0 && entries[at - 1].stamp == new_data.stamp) {
    setMessage(error_str, kRepeatedDataMessage);
    return false;
  }

  // The leaf's entries with the new one among them go to a new leaf of the same room or, when
  // they overflow it, to two, each half full; the path above is copied to lead to them.
  Edit edit(*this);
  const size_t all = count + 1;
  const size_t first_count = all <= leaf->room ? all : all / 2;
  Block* const first = edit.block(leaf->room);
  splice(entries, at, new_data, 0, first_count, first->slots());
  first->publish(0, first_count);
  Block* second = nullptr;
  if (first_count < all) {
    second = edit.block(leaf->room);
    splice(entries, at, new_data, first_count, all - first_count, second->slots());
    second->publish(0, all - first_count);
  }
  edit.replaced(leaf, Kind::kBlock, leaf->room);

  void* lower = first;
  Inner* sibling = nullptr;
  void* extra = second;
  uint64_t extra_key = second ? detail::orderKey(second->slots()[0].stamp) : 0;
  for (size_t d = depth; d-- > 0;) {
    Inner* const node = edit.writable(path[d]);
    node->children[index[d]] = lower;
    sibling = extra ? edit.insertAt(node, index[d] + 1, extra, extra_key) : nullptr;
    lower = node;
    extra = sibling;
    if (sibling) extra_key = sibling->keys[0];
  }

  Tree* const changed = edit.tree();
  changed->top = sibling ? edit.above(static_cast<Inner*>(lower), sibling, extra_key)
                         : static_cast<Inner*>(lower);
  changed->head = leaf == tree->head ? first : tree->head;
  changed->tail = leaf == tree->tail ? (second ? second : first) : tree->tail;
  changed->head_end = leaf == tree->head ? first_count : tree->head_end;
  const size_t new_begin = leaf == tree->head ? 0 : held.begin;
  const size_t new_end = leaf == tree->tail ? (second ? all - first_count : first_count) : held.end;
  changed->before_tail = tree->size(held) + 1 - new_end + new_begin;
  changed->range.store(new_begin, new_end);
  edit.replaced(tree, Kind::kTree, 0);
  edit.publish(changed);
  return true;
}

void TimeCache::settleTree(Tree* tree, const TransformStorage* appended) {
  const Range held = tree->ends();
  Block* const tail = tree->tail;
  const bool in_place = appended && held.end < tail->room;
  if (in_place) new (tail->slots() + held.end) TransformStorage(*appended);
  const size_t tail_end = held.end + (in_place ? 1 : 0);
  const WindowEdge edge(appended ? appended->stamp : tail->slots()[held.end - 1].stamp,
                        max_storage_time_);

  // The leaves in order from the head, along a path of first children.
  struct Leaves {
    Block* next() {
      size_t d = depth;
      while (index[d - 1] + 1 == path[d - 1]->count) --d;
      ++index[d - 1];
      Inner* node = path[d - 1];
      for (; node->level > 1; ++d) {
        node = node->inner(index[d - 1]);
        path[d] = node;
        index[d] = 0;
      }
      return node->leaf(index[depth - 1]);
    }
    Inner* path[kMaxHeight];
    size_t index[kMaxHeight];
    size_t depth = 0;
  } leaves;
  for (Inner* node = tree->top;; node = node->inner(0)) {
    leaves.path[leaves.depth] = node;
    leaves.index[leaves.depth++] = 0;
    if (node->level == 1) break;
  }
  const auto endOf = [&](const Block* leaf) {
    return leaf == tail ? tail_end : leaf == tree->head ? tree->head_end : leaf->held().end;
  };

  // Where the window now starts: past the entries it excludes, from the oldest on.
  Block* leaf = tree->head;
  size_t position = held.begin;
  size_t dropped = 0;
  for (;;) {
    const size_t end = endOf(leaf);
    const size_t start = position;
    while (position < end && edge.excludes(leaf->slots()[position].stamp)) ++position;
    dropped += position - start;
    if (position < end || leaf == tail) break;
    leaf = leaves.next();
    position = 0;
  }
  // An entry that does not fit the tail starts a new leaf, unless the window excludes it too.
  const bool behind = appended && !in_place &&
                      !(leaf == tail && position == tail_end && edge.excludes(appended->stamp));
  const size_t size = tree->size(held) + (in_place ? 1 : 0) + (behind ? 1 : 0) - dropped;

  if (size < kSmallestTree) {
    // Few enough to copy: back to one block.
    Block* const block = takeBlock(roomFor(size));
    TransformStorage* out = block->slots();
    for (;; leaf = leaves.next(), position = 0) {
      out = copyEntries(leaf->slots() + position, leaf->slots() + endOf(leaf), out);
      if (leaf == tail) break;
    }
    if (behind) new (out) TransformStorage(*appended);
    block->publish(0, size);
    const uintptr_t replaced = root_.exchange(reinterpret_cast<uintptr_t>(block));
    retireRoot(replaced);
    dropSpares();
    return;
  }

  if (leaf == tree->head && !behind) {
    // Within the two end leaves: one store shows the new entry and hides the pruned ones.
    if (in_place || position != held.begin) tree->range.store(position, tail_end);
    return;
  }

  Edit edit(*this);
  Inner* top = tree->top;
  if (leaf != tree->head) top = edit.cutBefore(top, detail::orderKey(leaf->slots()[0].stamp));
  Block* last = tail;
  size_t last_end = tail_end;
  if (behind) {
    Block* const fresh = edit.block(leaf_room_);
    new (fresh->slots()) TransformStorage(*appended);
    fresh->publish(0, 1);
    // The old tail now lies between the ends, where readers take its end from its range.
    if (tail != leaf) tail->publish(0, tail_end);
    const Edit::Grown grown = edit.addLast(top, fresh, detail::orderKey(appended->stamp));
    top = grown.sibling ? edit.above(grown.node, grown.sibling, detail::orderKey(appended->stamp))
                        : grown.node;
    last = fresh;
    last_end = 1;
  }
  Tree* const changed = edit.tree();
  changed->top = edit.lowered(top);
  changed->head = leaf;
  changed->tail = last;
  changed->head_end = endOf(leaf);
  changed->before_tail = size - last_end + position;
  changed->range.store(position, last_end);
  edit.replaced(tree, Kind::kTree, 0);
  edit.publish(changed);
}

void TimeCache::replace(Block* block) {
  const uintptr_t old = root_.exchange(reinterpret_cast<uintptr_t>(block));
  if (!old) return;
  // The block just replaced is kept for the next growth or copy of the same size.
  keep(Spare{blockOf(old), detail::unlinked(), static_cast<uint32_t>(blockOf(old)->room),
             Kind::kBlock});
}

TimeCache::Block* TimeCache::takeBlock(size_t room, uint64_t* horizon) {
  uint64_t own = 0;
  if (void* const spare = reuse(Kind::kBlock, room, horizon ? horizon : &own)) {
    // No reader can reach it any more, so its slots may be written again.
    Block* const reused = static_cast<Block*>(spare);
    reused->publish(0, 0);
    return reused;
  }
  return Block::make(room);
}

void* TimeCache::reuse(Kind kind, size_t room, uint64_t* horizon) {
  for (size_t i = 0; i < spare_count_; ++i) {
    const Spare& spare = spares_[i];
    if (spare.kind != kind || (kind == Kind::kBlock && spare.room != room)) continue;
    if (*horizon == 0) *horizon = detail::readHorizon();
    if (spare.stamp >= *horizon) continue;
    void* const node = spare.node;
    std::copy(spares_ + i + 1, spares_ + spare_count_, spares_ + i);
    --spare_count_;
    return node;
  }
  return nullptr;
}

void TimeCache::keep(const Spare& spare) {
  // A short history keeps one block, as two of the same room serve a window that slides through
  // them. A tree keeps, of each kind, what its changes take in turn: a leaf emptied by the window
  // for the next new leaf, the nodes of a path (one more while its height changes) and a root.
  // Beyond that the oldest of the kind goes to the reclamation.
  const bool tree = root_.load(std::memory_order_relaxed) & kTree;
  const size_t most = !tree ? 1 : spare.kind == Kind::kInner ? kSpares / 2 : kSpares / 4;
  size_t same = 0;
  for (size_t i = 0; i < spare_count_; ++i) same += spares_[i].kind == spare.kind ? 1 : 0;
  for (size_t i = 0; same >= most && i < spare_count_;) {
    if (spares_[i].kind != spare.kind) {
      ++i;
      continue;
    }
    detail::retire(spares_[i].node, spares_[i].destroyer());
    std::copy(spares_ + i + 1, spares_ + spare_count_, spares_ + i);
    --spare_count_;
    --same;
  }
  spares_[spare_count_++] = spare;
}

void TimeCache::dropSpares() {
  for (size_t i = 0; i < spare_count_; ++i) detail::retire(spares_[i].node, spares_[i].destroyer());
  spare_count_ = 0;
}

void TimeCache::retireRoot(uintptr_t root) {
  if (root & kTree) {
    detail::retire(treeOf(root)->top, &Inner::destroyAll);
    detail::retire(treeOf(root), &Tree::destroy);
  } else if (root) {
    detail::retire(blockOf(root), &Block::destroy);
  }
}

// Releases everything, so an emptied history holds no memory.
void TimeCache::clearList() {
  retireRoot(root_.exchange(0));
  dropSpares();
  range_ = nullptr;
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
