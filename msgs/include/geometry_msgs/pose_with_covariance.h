// geometry_msgs::PoseWithCovariance: a pose with the 6x6 covariance of its uncertainty.
//
// The covariance is stored row by row: element (r, c) is at index 6·r + c. Rows and columns 0-2
// belong to the position (x, y, z), rows and columns 3-5 to the orientation, so the matrix reads
// as four 3x3 blocks. It need not be symmetric and nothing here symmetrises it. A default record
// holds the default pose and an all-zero covariance.

#ifndef GEOMETRY_MSGS_POSE_WITH_COVARIANCE_H
#define GEOMETRY_MSGS_POSE_WITH_COVARIANCE_H

#include <array>

#include <geometry_msgs/pose.h>

namespace geometry_msgs {

// A pose and the covariance of its uncertainty.
struct PoseWithCovariance {
  Pose pose;                            // the estimate
  std::array<double, 36> covariance{};  // row-major 6x6: position 0-2, orientation 3-5
};

}  // namespace geometry_msgs

#endif  // GEOMETRY_MSGS_POSE_WITH_COVARIANCE_H
