// geometry_msgs::Point: a position in space, three doubles, the origin by default.
//
// Same shape as geometry_msgs::Vector3, but a point is moved by the translation of a transform.

#ifndef GEOMETRY_MSGS_POINT_H
#define GEOMETRY_MSGS_POINT_H

namespace geometry_msgs {

// A position: coordinates in metres along the frame's axes.
struct Point {
  // The coordinates.
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
};

}  // namespace geometry_msgs

#endif  // GEOMETRY_MSGS_POINT_H
