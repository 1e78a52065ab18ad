// Records and times shared by the buffer benchmarks. Stamps are written as 64-bit nanosecond
// counts and converted at the edge, so that a benchmark and its plain baseline read the same
// numbers.
#ifndef VORN_BENCH_FIXTURES_H
#define VORN_BENCH_FIXTURES_H

#include <cmath>
#include <cstdint>
#include <string>

#include "vorn/time.h"
#include "vorn/transform_msgs.h"

namespace vorn_bench {

constexpr int64_t kNanosecondsPerSecond = 1000000000;
constexpr int64_t kMillisecond = 1000000;

// Where the stamps of every benchmark start, well clear of the zero stamp that means "latest".
constexpr int64_t kFirstStamp = 1000 * kNanosecondsPerSecond;

inline vorn::Time stampAt(int64_t nanoseconds) {
  return vorn::Time(static_cast<uint32_t>(nanoseconds / kNanosecondsPerSecond),
                    static_cast<uint32_t>(nanoseconds % kNanosecondsPerSecond));
}

inline vorn::Duration durationOf(int64_t nanoseconds) {
  return vorn::Duration(static_cast<int32_t>(nanoseconds / kNanosecondsPerSecond),
                        static_cast<int32_t>(nanoseconds % kNanosecondsPerSecond));
}

// linkRecord(parent, child, stamp): a transform that turns and moves with its stamp, so that
// neighbouring entries differ and every interpolation does real work.
inline vorn::TransformStampedMsg linkRecord(const std::string& parent, const std::string& child,
                                            int64_t stamp) {
  const double phase = static_cast<double>(stamp % (60 * kNanosecondsPerSecond)) * 1e-9;
  const double half_angle = 0.5 * std::sin(phase);
  vorn::TransformStampedMsg record;
  record.header.seq = 0;
  record.header.stamp = stampAt(stamp);
  record.header.frame_id = parent;
  record.child_frame_id = child;
  record.transform.translation = {1.0 + 0.1 * std::cos(phase), 0.5, 0.01 * phase};
  // A unit rotation about the axis (0.6, 0, 0.8).
  record.transform.rotation = {0.6 * std::sin(half_angle), 0.0, 0.8 * std::sin(half_angle),
                               std::cos(half_angle)};
  return record;
}

}  // namespace vorn_bench

#endif  // VORN_BENCH_FIXTURES_H
