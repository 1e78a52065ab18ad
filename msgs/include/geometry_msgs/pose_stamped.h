// geometry_msgs::PoseStamped: a pose, with the header saying when and in which frame it holds.

#ifndef GEOMETRY_MSGS_POSE_STAMPED_H
#define GEOMETRY_MSGS_POSE_STAMPED_H

#include <geometry_msgs/pose.h>
#include <std_msgs/header.h>

namespace geometry_msgs {

// A pose, stamped and framed by its header.
struct PoseStamped {
  std_msgs::Header header;  // when and in which frame it holds
  Pose pose;                // a pose
};

}  // namespace geometry_msgs

#endif  // GEOMETRY_MSGS_POSE_STAMPED_H
