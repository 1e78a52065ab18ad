// geometry_msgs::PointStamped: a point, with the header saying when and in which frame it holds.

#ifndef GEOMETRY_MSGS_POINT_STAMPED_H
#define GEOMETRY_MSGS_POINT_STAMPED_H

#include <geometry_msgs/point.h>
#include <std_msgs/header.h>

namespace geometry_msgs {

// A point, stamped and framed by its header.
struct PointStamped {
  std_msgs::Header header;  // when and in which frame it holds
  Point point;              // a point
};

}  // namespace geometry_msgs

#endif  // GEOMETRY_MSGS_POINT_STAMPED_H
