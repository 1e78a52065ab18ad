// What the rooms of the time-varying history (cache.cpp, history_tree.cpp) share: the refusal
// texts, the copy of entries into raw slots, the window's edge, the room a block grows to, the
// search of a run of ascending stamps and the size below which a tree becomes one block again.
#ifndef VORN_SRC_HISTORY_DETAIL_H
#define VORN_SRC_HISTORY_DETAIL_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "order_key.h"
#include "vorn/time.h"
#include "vorn/transform_storage.h"

namespace vorn {
namespace detail {

// Written with doubled percent signs wherever the address holds one: the buffer logs this text
// as the start of a printf-style format.
inline constexpr char kOldDataMessage[] =
    "VELK_OLD_DATA ignoring data from the past (Possible reasons are listed at "
    "README.md#history-window)";
inline constexpr char kRepeatedDataMessage[] =
    "VELK_REPEATED_DATA ignoring data with redundant timestamp";

inline void setMessage(std::string* error_str, const char* message) {
  if (error_str) *error_str = message;
}

// Copies entries into raw slots as one block of bytes (they are trivially copyable, see Block).
inline TransformStorage* copyEntries(const TransformStorage* first, const TransformStorage* last,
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
inline size_t roomFor(size_t entries) { return entries + entries / 2 + 1; }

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

// A tree that holds fewer than kSmallestTree entries after a change is copied into one block (the
// sizes of a history, cache.cpp).
inline constexpr size_t kSmallestTree = 16;

}  // namespace detail
}  // namespace vorn

#endif  // VORN_SRC_HISTORY_DETAIL_H
