// The inner nodes of a long history's tree. Readers descend them (cache.cpp); one change at a
// time builds and copies them (history_tree.cpp).
#ifndef VORN_SRC_HISTORY_TREE_H
#define VORN_SRC_HISTORY_TREE_H

#include <cstddef>
#include <cstdint>

#include "order_key.h"
#include "vorn/time_cache.h"

namespace vorn {
namespace detail {

// Children of an inner node; the height of a tree stays below kMaxHeight, as every inner node but
// those on its first and last paths holds at least half of kFanout.
inline constexpr size_t kFanout = 32;
inline constexpr size_t kMaxHeight = 16;

}  // namespace detail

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
  uint64_t keys[detail::kFanout];
  void* children[detail::kFanout];
};

}  // namespace vorn

#endif  // VORN_SRC_HISTORY_TREE_H
