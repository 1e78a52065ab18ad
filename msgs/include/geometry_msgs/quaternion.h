// geometry_msgs::Quaternion: a rotation as the four doubles x, y, z, w (scalar last).
//
// The default is the identity rotation (0, 0, 0, 1). The record stores what it is given and never
// normalises: a quaternion that is not of unit length stays exactly as written.
//
//   geometry_msgs::Quaternion q(0, 0, 0.7071067811, 0.7071067811);  // a quarter turn about z

#ifndef GEOMETRY_MSGS_QUATERNION_H
#define GEOMETRY_MSGS_QUATERNION_H

namespace geometry_msgs {

// A rotation quaternion, scalar part last, stored as given.
struct Quaternion {
  // The identity rotation.
  Quaternion() = default;
  // The four components as given, not normalised.
  Quaternion(double x_in, double y_in, double z_in, double w_in)
      : x(x_in), y(y_in), z(z_in), w(w_in) {}

  // The vector part x, y, z and the scalar part w.
  double x = 0.0;
  double y = 0.0;
  double z = 0.0;
  double w = 1.0;
};

}  // namespace geometry_msgs

#endif  // GEOMETRY_MSGS_QUATERNION_H
