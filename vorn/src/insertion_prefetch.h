// Software prefetch across a batch of insertions whose frame numbers are known.
//
// A receiver's batch inserts one entry into each of thousands of histories, and each of them is
// cold again by the time its next entry arrives: every insertion would wait on its frame entry, on
// the history's own fields, then on the slot it writes and the stamp pruning reads, one miss
// after another. With the links' numbers in hand the memory of the insertions ahead is known,
// and is asked for in three stages, each reading only what the stage before brought in:
//
//   3 x distance ahead   the child's frame entry (its history pointer and authority);
//   2 x distance ahead   the history's own fields (TimeCache::prefetchWriter);
//   1 x distance ahead   the slot, range and stamp its append touches (TimeCache::prefetchAppend).
//
// Prefetching changes nothing a reader sees. It runs under the insertion lock, as the insertions
// do, so the pointers and writer fields it reads are the ones those insertions will use, and a
// history it reaches is not freed while the lock is held.
#ifndef VORN_SRC_INSERTION_PREFETCH_H
#define VORN_SRC_INSERTION_PREFETCH_H

#include <cstddef>

#include "frame_table.h"
#include "vorn/buffer_core.h"
#include "vorn/time_cache.h"

namespace vorn {
namespace detail {

// How many insertions ahead each stage runs. Measured on 4,000 histories sliding in step, one
// insertion each per batch: 2 ahead takes a third off an insertion, 4 nearly half, and 8 to 32
// the same again; 8 keeps the members a batch starts without prefetch few.
constexpr size_t kPrefetchDistance = 8;

// prefetchInsertions(frames, links, at, count): the three stages for the members of a batch of
// `count` ahead of member `at`, whose children `links` numbers (0 where not known yet). Always
// inlined, as the history's stages are: a call to a function that only prefetches has no effect
// the compiler can see, and it drops the call.
[[gnu::always_inline]] inline void prefetchInsertions(const FrameTable& frames,
                                                      const BufferCore::LinkNumbers* links,
                                                      size_t at, size_t count) {
  const FrameNumber known = frames.size();
  const auto frameAhead = [&](size_t ahead) -> const FrameEntry* {
    const size_t member = at + ahead;
    if (member >= count) return nullptr;
    const FrameNumber child = links[member].child;
    return child != 0 && child < known ? &frames.frame(child) : nullptr;
  };
  if (const FrameEntry* const frame = frameAhead(3 * kPrefetchDistance)) {
    __builtin_prefetch(&frame->history, 0);
    __builtin_prefetch(&frame->has_authority, 1);
  }
  if (const FrameEntry* const frame = frameAhead(2 * kPrefetchDistance)) {
    if (const TimeCache* const history = frame->history.varying()) history->prefetchWriter();
  }
  if (const FrameEntry* const frame = frameAhead(kPrefetchDistance)) {
    if (const TimeCache* const history = frame->history.varying()) history->prefetchAppend();
  }
}

}  // namespace detail
}  // namespace vorn

#endif  // VORN_SRC_INSERTION_PREFETCH_H
