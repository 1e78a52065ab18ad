// The buffer's own records: how callers hand stamped transforms in and receive them back.
//
// A `TransformStampedMsg` says where the child frame sits in the parent frame at one time: the
// header names the parent and carries the stamp, `child_frame_id` names the child, and
// `transform` maps child-frame coordinates into parent-frame coordinates. The records are plain
// aggregates owned by value. Their default constructors set the stamp to zero and the names to
// empty, and leave `seq` and the seven transform values unset: fill what you use.
//
//   vorn::TransformStampedMsg msg;
//   msg.header.frame_id = "world";
//   msg.child_frame_id = "robot";
//   msg.header.stamp = vorn::Time::fromSec(1.0);
//   vorn::setIdentity(msg.transform);
#ifndef VORN_TRANSFORM_MSGS_H
#define VORN_TRANSFORM_MSGS_H

#include <cstdint>
#include <iosfwd>
#include <string>

#include "vorn/time.h"
#include "vorn/vorn_export.h"

namespace vorn {

// Stamp and parent frame of a stamped transform. `seq` is carried along, never interpreted.
struct HeaderMsg {
  uint32_t seq;          // carried along
  Time stamp;            // when the transform holds
  std::string frame_id;  // the parent frame
};

// A translation as three plain doubles.
struct Vector3Msg {
  // The components.
  double x;
  double y;
  double z;
};

// A rotation quaternion as four plain doubles, scalar part `w` last.
struct QuaternionMsg {
  // The vector part x, y, z and the scalar part w.
  double x;
  double y;
  double z;
  double w;
};

// A rigid transform: the child frame's origin and orientation in the parent frame.
struct TransformMsg {
  Vector3Msg translation;  // the child frame's origin in the parent frame
  QuaternionMsg rotation;  // the child frame's orientation in the parent frame
};

// A transform from `header.frame_id` (parent) to `child_frame_id` (child) at `header.stamp`.
struct TransformStampedMsg {
  HeaderMsg header;            // stamp and parent frame
  std::string child_frame_id;  // the child frame
  TransformMsg transform;      // child-frame coordinates into parent-frame coordinates
};

// Sets `transform` to the identity: zero translation, rotation (0, 0, 0, 1).
inline void setIdentity(TransformMsg& transform) {
  transform.translation = {0.0, 0.0, 0.0};
  transform.rotation = {0.0, 0.0, 0.0, 1.0};
}

// Writes the record in four lines, each ending in a newline, numbers in the stream's own format
// and the stamp in seconds (`Time::toSec`):
//
//   Transform: [world] -> [sensor]
//     stamp: 1
//     translation: (1.1, 2, 0.2)
//     rotation: (0, 0, 0, 1)
VORN_EXPORT std::ostream& operator<<(std::ostream& os, const TransformStampedMsg& msg);

}  // namespace vorn

#endif  // VORN_TRANSFORM_MSGS_H
