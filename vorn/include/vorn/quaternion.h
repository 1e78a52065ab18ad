// Rotation quaternions.
//
// `QuadWord` is four doubles x, y, z, w; `Quaternion` reads them as x·i + y·j + z·k + w, vector
// part first and scalar part last, with Hamilton products. Nothing here normalises or requires
// unit length: `inverse` is the conjugate, and `quatRotate` of a non-unit quaternion scales the
// vector by its squared length; `normalized` gives the unit form. The buffer refuses rotations
// that are far from unit length (see `QUATERNION_NORMALIZATION_TOLERANCE`) and stores the others
// normalised. Default construction leaves the components unset.
//
// Roll, pitch and yaw are rotations about the fixed axes x, y and z, applied in that order: the
// rotation is yaw(z) · pitch(y) · roll(x). Reading them back (`getRPY`, `getAngle`, `getAxis`)
// works on the normalised quaternion, so any non-zero quaternion gives the angles of the
// rotation it stands for. Pitch comes back in [-pi/2, pi/2], roll and yaw in [-pi, pi]; at a
// pitch of ±pi/2 (gimbal lock) only the sum or difference of roll and yaw is determined, and
// yaw is reported as 0 with roll carrying the whole turn. The angles always give back the
// rotation: fromRPY of what getRPY reports is the same rotation, up to rounding.
//
//   vorn::Quaternion q(vorn::Vector3(0, 0, 1), M_PI / 2);     // 90 degrees about z
//   vorn::Vector3 y = vorn::quatRotate(q, vorn::Vector3(1, 0, 0));   // (0, 1, 0)
//   vorn::Quaternion half = vorn::slerp(vorn::Quaternion(0, 0, 0, 1), q, 0.5);
//   vorn::Quaternion heading = vorn::Quaternion::fromRPY(0, 0, M_PI / 2);   // the same as q
#ifndef VORN_QUATERNION_H
#define VORN_QUATERNION_H

#include <iosfwd>

#include "vorn/scalar.h"
#include "vorn/vector3.h"
#include "vorn/vorn_export.h"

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

  // fromRPY(roll, pitch, yaw): the unit quaternion of yaw(z) · pitch(y) · roll(x), angles in
  // radians.
  static Quaternion fromRPY(double roll, double pitch, double yaw) {
    Quaternion q;
    q.setRPY(roll, pitch, yaw);
    return q;
  }

  // Sets this quaternion to fromRPY(roll, pitch, yaw).
  void setRPY(double roll, double pitch, double yaw) {
    const double cr = vornCos(roll * 0.5), sr = vornSin(roll * 0.5);
    const double cp = vornCos(pitch * 0.5), sp = vornSin(pitch * 0.5);
    const double cy = vornCos(yaw * 0.5), sy = vornSin(yaw * 0.5);
    setValue(sr * cp * cy - cr * sp * sy, cr * sp * cy + sr * cp * sy, cr * cp * sy - sr * sp * cy,
             cr * cp * cy + sr * sp * sy);
  }

  // getRPY(roll, pitch, yaw): the angles of the rotation, computed on the normalised quaternion,
  // in the ranges and with the gimbal-lock choice described at the top of this header. A zero
  // quaternion gives NaNs.
  void getRPY(double& roll, double& pitch, double& yaw) const {
    const Quaternion u = normalized();
    const double x = u.x(), y = u.y(), z = u.z(), w = u.w();
    // Entries of the rotation matrix: rRC is row R, column C.
    const double r00 = 1.0 - 2.0 * (y * y + z * z), r01 = 2.0 * (x * y - w * z);
    const double r02 = 2.0 * (x * z + w * y), r10 = 2.0 * (x * y + w * z);
    const double r11 = 1.0 - 2.0 * (x * x + z * z), r12 = 2.0 * (y * z - w * x);
    const double r20 = 2.0 * (x * z - w * y);
    const double cos_pitch = vornSqrt(r00 * r00 + r10 * r10);
    pitch = std::atan2(-r20, cos_pitch);
    // In gimbal lock the first column carries no heading at all, and any yaw will do.
    constexpr double kGimbalLock = 1e-12;
    yaw = cos_pitch > kGimbalLock ? std::atan2(r10, r00) : 0.0;
    // Roll from the matrix with that yaw taken off, whose second row is (0, cos roll, -sin
    // roll): near gimbal lock a yaw blurred by rounding is then matched by its roll, and the
    // three angles still give back the rotation.
    const double cy = vornCos(yaw), sy = vornSin(yaw);
    roll = std::atan2(sy * r02 - cy * r12, cy * r11 - sy * r01);
  }

  // The length. normalize() divides this quaternion by it, as `normalized` below, and returns it.
  double length() const { return vornSqrt(length2()); }
  Quaternion& normalize() { return *this = normalized(); }

  // getAngle(): the rotation angle in [0, 2·pi] of the normalised quaternion, 2·acos(w); q and -q
  // give angles that add up to 2·pi.
  double getAngle() const { return 2.0 * vornAcos(q_[3] / length()); }

  // getAxis(): the unit rotation axis, the direction of the vector part; (1, 0, 0) for a
  // rotation too small to have a direction.
  Vector3 getAxis() const {
    const Vector3 v(q_[0], q_[1], q_[2]);
    const double n = v.length();
    if (!(n > 1e-300)) return Vector3(1.0, 0.0, 0.0);
    return v / n;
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

// Exact equality of all four components. q and -q are the same rotation but not equal; compare
// rotations with `angleShortestPath`.
inline bool operator==(const Quaternion& a, const Quaternion& b) {
  return a.x() == b.x() && a.y() == b.y() && a.z() == b.z() && a.w() == b.w();
}
inline bool operator!=(const Quaternion& a, const Quaternion& b) { return !(a == b); }

// Writes "(x, y, z, w)", each component in the stream's own number format.
VORN_EXPORT std::ostream& operator<<(std::ostream& os, const Quaternion& q);

}  // namespace vorn

#endif  // VORN_QUATERNION_H
