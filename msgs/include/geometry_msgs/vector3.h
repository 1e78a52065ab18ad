// geometry_msgs::Vector3: a free vector (a direction or displacement) of three doubles.
//
// Unlike a point, a vector is unaffected by the translation part of a transform. The record is
// plain data, zero by default, and never checks or normalises its contents.

#ifndef GEOMETRY_MSGS_VECTOR3_H
#define GEOMETRY_MSGS_VECTOR3_H

namespace geometry_msgs {

// A free vector: components along the frame's axes.
struct Vector3 {
  // The components.
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
};

}  // namespace geometry_msgs

#endif  // GEOMETRY_MSGS_VECTOR3_H
