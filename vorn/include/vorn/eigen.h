// Conversions between the library's values and Eigen's: vectors, quaternions and rigid
// transforms.
//
// This header is apart from the rest so that only code that includes it compiles Eigen. Build
// systems link the target `vorn::vorn_eigen`, which brings Eigen's include path with it; with
// pkg-config, ask for `eigen3` beside `vorn`.
//
// Every conversion copies numbers and nothing else: no normalising, no orthogonalising, no check.
// Eigen's quaternion constructor takes w first; these conversions keep each component in its
// place, so `toEigen(q).x()` is `q.x()`. A `vorn::Transform` and an `Eigen::Isometry3d` both
// apply rotation then translation, p ↦ R · p + t, so the two map every point alike.
//
//   vorn::Transform t(vorn::Quaternion::fromRPY(0, 0, M_PI / 2), vorn::Vector3(1, 0, 0));
//   Eigen::Isometry3d iso = vorn::toEigen(t);
//   Eigen::Vector3d p = iso * Eigen::Vector3d(1, 0, 0);   // (1, 1, 0), as t(Vector3(1, 0, 0))
//   vorn::Transform back = vorn::fromEigen(iso);
#ifndef VORN_EIGEN_H
#define VORN_EIGEN_H

#include <Eigen/Geometry>

#include "vorn/matrix3x3.h"
#include "vorn/quaternion.h"
#include "vorn/transform.h"
#include "vorn/transform_msgs.h"
#include "vorn/vector3.h"

namespace vorn {

// The vector as an Eigen vector, and back.
inline Eigen::Vector3d toEigen(const Vector3& v) { return Eigen::Vector3d(v.x(), v.y(), v.z()); }
inline Vector3 fromEigen(const Eigen::Vector3d& v) { return Vector3(v.x(), v.y(), v.z()); }

// The quaternion as an Eigen quaternion, components in their places, and back.
inline Eigen::Quaterniond toEigen(const Quaternion& q) {
  return Eigen::Quaterniond(q.w(), q.x(), q.y(), q.z());
}
inline Quaternion fromEigen(const Eigen::Quaterniond& q) {
  return Quaternion(q.x(), q.y(), q.z(), q.w());
}

// The transform as an isometry: its basis as the linear part, its origin as the translation.
inline Eigen::Isometry3d toEigen(const Transform& t) {
  Eigen::Isometry3d out = Eigen::Isometry3d::Identity();
  const Matrix3x3& b = t.getBasis();
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) out.linear()(r, c) = b[r][c];
  }
  out.translation() = toEigen(t.getOrigin());
  return out;
}

// The isometry as a transform; a linear part that is not a rotation is copied as it is.
inline Transform fromEigen(const Eigen::Isometry3d& t) {
  const auto& m = t.linear();
  return Transform(
      Matrix3x3(m(0, 0), m(0, 1), m(0, 2), m(1, 0), m(1, 1), m(1, 2), m(2, 0), m(2, 1), m(2, 2)),
      fromEigen(Eigen::Vector3d(t.translation())));
}

// The buffer's transform record as an isometry: its rotation (as a matrix, so a rotation off
// unit length still rotates) and translation.
inline Eigen::Isometry3d toEigen(const TransformMsg& m) {
  Transform t;
  transformMsgToVORN(m, t);
  return toEigen(t);
}

// The isometry written into a transform record: translation, and the unit quaternion of its
// linear part.
inline TransformMsg toTransformMsg(const Eigen::Isometry3d& t) {
  TransformMsg m;
  transformVORNToMsg(fromEigen(t), m);
  return m;
}

}  // namespace vorn

#endif  // VORN_EIGEN_H
