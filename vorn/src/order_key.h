// Stamps as single 64-bit numbers, for the loops that compare many of them.
//
// `orderKey(t)` packs seconds above nanoseconds, so that keys order exactly as the stamps do and
// the zero stamp is the key 0; `stampOf` unpacks a key. One integer comparison replaces the
// two-field comparison of `Time`. Keys are not evenly spaced in time; `nanosecondCount` is, for
// estimates (a stamp built with nanoseconds beyond a second lands past its order there).
#ifndef VORN_SRC_ORDER_KEY_H
#define VORN_SRC_ORDER_KEY_H

#include <cstdint>

#include "vorn/time.h"

namespace vorn {
namespace detail {

inline uint64_t orderKey(Time stamp) {
  return (static_cast<uint64_t>(stamp.sec) << 32) | stamp.nsec;
}

inline Time stampOf(uint64_t key) {
  return Time(static_cast<uint32_t>(key >> 32), static_cast<uint32_t>(key & 0xFFFFFFFFu));
}

inline int64_t nanosecondCount(Time stamp) {
  return static_cast<int64_t>(stamp.sec) * 1000000000 + static_cast<int64_t>(stamp.nsec);
}

}  // namespace detail
}  // namespace vorn

#endif  // VORN_SRC_ORDER_KEY_H
