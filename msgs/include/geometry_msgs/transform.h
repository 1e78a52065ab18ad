// geometry_msgs::Transform: a rigid transform as a translation and a rotation.
//
// Applied to a point p it gives rotation·p + translation. The default is the identity: zero
// translation and the identity quaternion.

#ifndef GEOMETRY_MSGS_TRANSFORM_H
#define GEOMETRY_MSGS_TRANSFORM_H

#include <geometry_msgs/quaternion.h>
#include <geometry_msgs/vector3.h>

namespace geometry_msgs {

// A rigid transform: p goes to rotation·p + translation.
struct Transform {
  Vector3 translation;  // where the child frame's origin lies
  Quaternion rotation;  // how the child frame is turned
};

}  // namespace geometry_msgs

#endif  // GEOMETRY_MSGS_TRANSFORM_H
