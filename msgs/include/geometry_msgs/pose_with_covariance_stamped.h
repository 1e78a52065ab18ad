// geometry_msgs::PoseWithCovarianceStamped: a pose and its covariance, with the header saying when
// and in which frame it holds.

#ifndef GEOMETRY_MSGS_POSE_WITH_COVARIANCE_STAMPED_H
#define GEOMETRY_MSGS_POSE_WITH_COVARIANCE_STAMPED_H

#include <geometry_msgs/pose_with_covariance.h>
#include <std_msgs/header.h>

namespace geometry_msgs {

// A pose with its covariance, stamped and framed by its header.
struct PoseWithCovarianceStamped {
  std_msgs::Header header;  // when and in which frame it holds
  PoseWithCovariance pose;  // a pose with its covariance
};

}  // namespace geometry_msgs

#endif  // GEOMETRY_MSGS_POSE_WITH_COVARIANCE_STAMPED_H
