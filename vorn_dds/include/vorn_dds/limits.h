// Topic names and the bounds every sample of vorn's transform topics keeps.
//
// The bounds protect a receiver from any one sender: a sender refuses input that breaks them with
// `std::invalid_argument` before anything is written, and a receiver skips, with one error line,
// a sample of another sender that breaks them. Names are counted in bytes.
//
//   vorn::dds::topicName("robot1/", vorn::dds::kTransformsTopic)   // "robot1/vorn_transforms"
#ifndef VORN_DDS_LIMITS_H
#define VORN_DDS_LIMITS_H

#include <cstddef>
#include <string>

#include "vorn_dds/vorn_dds_export.h"

namespace vorn::dds {

// The time-varying topic: one sample per `TransformSender::send`, a batch of transforms.
inline constexpr const char* kTransformsTopic = "vorn_transforms";

// The static topic: one sample per static link, keyed by the child frame's name.
inline constexpr const char* kStaticTransformsTopic = "vorn_transforms_static";

// The most transforms one sample may carry.
inline constexpr std::size_t kMaxTransformsPerBatch = 10000;

// The longest frame name, in bytes.
inline constexpr std::size_t kMaxFrameIdLength = 256;

// The longest authority name, in bytes.
inline constexpr std::size_t kMaxAuthorityLength = 256;

// The longest topic prefix, in bytes.
inline constexpr std::size_t kMaxPrefixLength = 64;

// topicName(prefix, topic): `prefix` put before `topic` as it is. A prefix may hold ASCII letters,
// digits, '_' and '/' only, at most kMaxPrefixLength of them; anything else throws
// `std::invalid_argument` naming the prefix.
//
//   topicName("", kTransformsTopic)        // "vorn_transforms"
//   topicName("arm_", kTransformsTopic)    // "arm_vorn_transforms"
VORN_DDS_EXPORT std::string topicName(const std::string& prefix, const char* topic);

}  // namespace vorn::dds

#endif  // VORN_DDS_LIMITS_H
