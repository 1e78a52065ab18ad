// geometry_msgs::QuaternionStamped: a rotation, with the header saying when and in which frame it
// holds.

#ifndef GEOMETRY_MSGS_QUATERNION_STAMPED_H
#define GEOMETRY_MSGS_QUATERNION_STAMPED_H

#include <geometry_msgs/quaternion.h>
#include <std_msgs/header.h>

namespace geometry_msgs {

// A rotation, stamped and framed by its header.
struct QuaternionStamped {
  std_msgs::Header header;  // when and in which frame it holds
  Quaternion quaternion;    // a rotation
};

}  // namespace geometry_msgs

#endif  // GEOMETRY_MSGS_QUATERNION_STAMPED_H
