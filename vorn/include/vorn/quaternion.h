// Rotation quaternions.
//
// `QuadWord` is four doubles x, y, z, w; `Quaternion` reads them as x·i + y·j + z·k + w, vector
// part first and scalar part last, with Hamilton products. Nothing here normalises or requires
// unit length: `inverse` is the conjugate, and `quatRotate` of a non-unit quaternion scales the
// vector by its squared length; `normalized` gives the unit form. The buffer refuses rotations
// that are far from unit length (see `QUATERNION_NORMALIZATION_TOLERANCE`) and stores the others
// normalised. Default construction leaves the components unset.
//
//   vorn::Quaternion q(vorn::Vector3(0, 0, 1), M_PI / 2);     // 90 degrees about z
//   vorn::Vector3 y = vorn::quatRotate(q, vorn::Vector3(1, 0, 0));   // (0, 1, 0)
//   vorn::Quaternion half = vorn::slerp(vorn::Quaternion(0, 0, 0, 1), q, 0.5);
#ifndef VORN_QUATERNION_H
#define VORN_QUATERNION_H

#include "vorn/scalar.h"
#include "vorn/vector3.h"

namespace vorn {

// Four doubles x, y, z, w, in that order.
class QuadWord {
 public:
  // Components unset.
  QuadWord() {}
  // The four components as given.
  QuadWord(double x, double y, double z, double w) : q_{x, y, z, w} {}

  // The components; the get* forms are synonyms.
  const double& x() const { return q_[0]; }
  const double& y() const { return q_[1]; }
  const double& z() const { return q_[2]; }
  const double& w() const { return q_[3]; }
  const double& getX() const { return q_[0]; }
  const double& getY() const { return q_[1]; }
  const double& getZ() const { return q_[2]; }

  // Replaces all four components.
  void setValue(double x, double y, double z, double w) {
    q_[0] = x;
    q_[1] = y;
    q_[2] = z;
    q_[3] = w;
  }

 protected:
  // x, y, z, w.
  double q_[4];
};

// A quaternion x·i + y·j + z·k + w, used as a rotation. Products are Hamilton products.
class Quaternion : public QuadWord {
 public:
  // Components unset.
  Quaternion() {}
  // The quaternion x·i + y·j + z·k + w, not normalised.
  Quaternion(double x, double y, double z, double w) : QuadWord(x, y, z, w) {}

  // The rotation by `angle` radians about `axis`, which need not have unit length but must not
  // be zero.
  Quaternion(const Vector3& axis, double angle) { setRotation(axis, angle); }

  // Sets the rotation by `angle` radians about `axis`, as the constructor above.
  void setRotation(const Vector3& axis, double angle) {
    const double s = vornSin(angle * 0.5) / axis.length();
    setValue(axis.x() * s, axis.y() * s, axis.z() * s, vornCos(angle * 0.5));
  }

  // The scalar part w.
  const double& getW() const { return q_[3]; }

  // The four-dimensional dot product with q, and the squared length.
  double dot(const Quaternion& q) const {
    return q_[0] * q.q_[0] + q_[1] * q.q_[1] + q_[2] * q.q_[2] + q_[3] * q.q_[3];
  }
  double length2() const { return dot(*this); }

  // normalized(): this quaternion divided by its length, component by component. A squared
  // length of exactly 1 gives every bit back unchanged (its root is 1, and x / 1 is x). Undefined
  // for a zero quaternion.
  Quaternion normalized() const {
    const double length = vornSqrt(length2());
    return Quaternion(q_[0] / length, q_[1] / length, q_[2] / length, q_[3] / length);
  }

  // The conjugate (-x, -y, -z, w): the true inverse of a unit quaternion only.
  Quaternion inverse() const { return Quaternion(-q_[0], -q_[1], -q_[2], q_[3]); }

  // All four components negated: the same rotation.
  Quaternion operator-() const { return Quaternion(-q_[0], -q_[1], -q_[2], -q_[3]); }

  // Replaces this quaternion by the product this × q.
  Quaternion& operator*=(const Quaternion& q) {
    setValue(q_[3] * q.x() + q_[0] * q.w() + q_[1] * q.z() - q_[2] * q.y(),
             q_[3] * q.y() + q_[1] * q.w() + q_[2] * q.x() - q_[0] * q.z(),
             q_[3] * q.z() + q_[2] * q.w() + q_[0] * q.y() - q_[1] * q.x(),
             q_[3] * q.w() - q_[0] * q.x() - q_[1] * q.y() - q_[2] * q.z());
    return *this;
  }

  // The angle in [0, pi] between the orientations of this quaternion and q, so q and -q are 0
  // apart. Undefined for a zero quaternion.
  double angleShortestPath(const Quaternion& q) const {
    const double s = vornSqrt(length2() * q.length2());
    if (dot(q) < 0) return 2.0 * vornAcos(dot(-q) / s);
    return 2.0 * vornAcos(dot(q) / s);
  }

  // Spherical interpolation from this quaternion (t = 0) to q (t = 1) along the shorter arc.
  // Equal orientations return this quaternion unchanged; the result is not renormalised.
  Quaternion slerp(const Quaternion& q, double t) const {
    const double theta = angleShortestPath(q) / 2.0;
    if (theta == 0.0) return *this;
    const double d = 1.0 / vornSin(theta);
    const double s0 = vornSin((1.0 - t) * theta);
    const double s1 = vornSin(t * theta);
    const double s1_signed = dot(q) < 0 ? -s1 : s1;
    return Quaternion((q_[0] * s0 + q.x() * s1_signed) * d, (q_[1] * s0 + q.y() * s1_signed) * d,
                      (q_[2] * s0 + q.z() * s1_signed) * d, (q_[3] * s0 + q.w() * s1_signed) * d);
  }
};

// The Hamilton product q1 × q2.
inline Quaternion operator*(const Quaternion& q1, const Quaternion& q2) {
  Quaternion product = q1;
  product *= q2;
  return product;
}

// The product of q with the pure quaternion (v, 0).
inline Quaternion operator*(const Quaternion& q, const Vector3& v) {
  return Quaternion(q.w() * v.x() + q.y() * v.z() - q.z() * v.y(),
                    q.w() * v.y() + q.z() * v.x() - q.x() * v.z(),
                    q.w() * v.z() + q.x() * v.y() - q.y() * v.x(),
                    -q.x() * v.x() - q.y() * v.y() - q.z() * v.z());
}

// v rotated by q, computed as the vector part of q × v × conjugate(q). For a non-unit q the
// result is also scaled by q's squared length; no correction is made.
inline Vector3 quatRotate(const Quaternion& q, const Vector3& v) {
  const Quaternion r = (q * v) * q.inverse();
  return Vector3(r.x(), r.y(), r.z());
}

// q1.slerp(q2, t).
inline Quaternion slerp(const Quaternion& q1, const Quaternion& q2, double t) {
  return q1.slerp(q2, t);
}

}  // namespace vorn

#endif  // VORN_QUATERNION_H
