// Stamps as whole nanoseconds since the epoch, the form recordings store and the WebSocket
// protocol sends. Every `vorn::Time` fits; `fromNanoseconds` takes 0 to `kLastStampNs`.
#ifndef VORN_TOOLS_NANOSECONDS_H
#define VORN_TOOLS_NANOSECONDS_H

#include <chrono>
#include <cstdint>

#include "vorn/time.h"

namespace vorn_tools {

inline constexpr int64_t kNanosecondsPerSecond = 1000000000;

// wallClockNanoseconds(): now, on the wall clock, in nanoseconds since the Unix epoch: the clock
// of receive times and of a recording's range.
inline int64_t wallClockNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

inline int64_t toNanoseconds(vorn::Time stamp) {
  return static_cast<int64_t>(stamp.sec) * kNanosecondsPerSecond + stamp.nsec;
}

// The largest value `toNanoseconds` gives: the last second with the largest nanoseconds field.
inline constexpr int64_t kLastStampNs =
    int64_t{4294967295} * kNanosecondsPerSecond + int64_t{4294967295};

// fromNanoseconds(nanoseconds): the stamp `nanoseconds` stands for, for any value from 0 to
// kLastStampNs: beyond the last second, the nanoseconds field keeps the excess, so that every
// value `toNanoseconds` gives reads back as a stamp of the same instant.
inline vorn::Time fromNanoseconds(int64_t nanoseconds) {
  const int64_t seconds = nanoseconds / kNanosecondsPerSecond < int64_t{4294967295}
                              ? nanoseconds / kNanosecondsPerSecond
                              : int64_t{4294967295};
  return vorn::Time(static_cast<uint32_t>(seconds),
                    static_cast<uint32_t>(nanoseconds - seconds * kNanosecondsPerSecond));
}

}  // namespace vorn_tools

#endif  // VORN_TOOLS_NANOSECONDS_H
