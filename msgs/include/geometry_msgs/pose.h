// geometry_msgs::Pose: where a body is and how it is turned, as a position and an orientation.
//
// The default pose sits at the origin with the identity orientation.

#ifndef GEOMETRY_MSGS_POSE_H
#define GEOMETRY_MSGS_POSE_H

#include <geometry_msgs/point.h>
#include <geometry_msgs/quaternion.h>

namespace geometry_msgs {

// A position and an orientation.
struct Pose {
  Point position;          // where the body is
  Quaternion orientation;  // how it is turned
};

}  // namespace geometry_msgs

#endif  // GEOMETRY_MSGS_POSE_H
