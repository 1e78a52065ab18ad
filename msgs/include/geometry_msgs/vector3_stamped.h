// geometry_msgs::Vector3Stamped: a free vector, with the header saying when and in which frame it
// holds.

#ifndef GEOMETRY_MSGS_VECTOR3_STAMPED_H
#define GEOMETRY_MSGS_VECTOR3_STAMPED_H

#include <geometry_msgs/vector3.h>
#include <std_msgs/header.h>

namespace geometry_msgs {

// A free vector, stamped and framed by its header.
struct Vector3Stamped {
  std_msgs::Header header;  // when and in which frame it holds
  Vector3 vector;           // a free vector
};

}  // namespace geometry_msgs

#endif  // GEOMETRY_MSGS_VECTOR3_STAMPED_H
