// Stamps as whole nanoseconds since the epoch, the form recordings store and the WebSocket
// protocol sends. Every `vorn::Time` fits; `fromNanoseconds` takes 0 to 2^32 seconds.
#ifndef VORN_TOOLS_NANOSECONDS_H
#define VORN_TOOLS_NANOSECONDS_H

#include <cstdint>

#include "vorn/time.h"

namespace vorn_tools {

inline constexpr int64_t kNanosecondsPerSecond = 1000000000;

inline int64_t toNanoseconds(vorn::Time stamp) {
  return static_cast<int64_t>(stamp.sec) * kNanosecondsPerSecond + stamp.nsec;
}

inline vorn::Time fromNanoseconds(int64_t nanoseconds) {
  return vorn::Time(static_cast<uint32_t>(nanoseconds / kNanosecondsPerSecond),
                    static_cast<uint32_t>(nanoseconds % kNanosecondsPerSecond));
}

}  // namespace vorn_tools

#endif  // VORN_TOOLS_NANOSECONDS_H
