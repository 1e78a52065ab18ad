// Conversions to and from Eigen: every component lands in its place, and both sides move points
// alike.
#include "vorn/eigen.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using vorn::Quaternion;
using vorn::Transform;
using vorn::Vector3;

TEST(Eigen, VectorsAndQuaternionsKeepEveryComponentInItsPlace) {
  const Eigen::Vector3d v = vorn::toEigen(Vector3(1, -2, 3.5));
  EXPECT_EQ(v, Eigen::Vector3d(1, -2, 3.5));
  EXPECT_EQ(vorn::fromEigen(v), Vector3(1, -2, 3.5));

  // Eigen's constructor takes w first; the components must not shift.
  const Quaternion q(0.1, 0.2, 0.3, 0.9);  // not of unit length, and kept so
  const Eigen::Quaterniond e = vorn::toEigen(q);
  EXPECT_EQ(e.x(), 0.1);
  EXPECT_EQ(e.y(), 0.2);
  EXPECT_EQ(e.z(), 0.3);
  EXPECT_EQ(e.w(), 0.9);
  EXPECT_EQ(vorn::fromEigen(e), q);
}

TEST(Eigen, RotationsActAlikeOnBothSides) {
  const Quaternion q = Quaternion::fromRPY(0.3, -0.7, 2.0);
  const Vector3 p(0.5, -1, 2);
  const Eigen::Vector3d rotated = vorn::toEigen(q) * vorn::toEigen(p);
  EXPECT_NEAR((vorn::fromEigen(rotated) - vorn::quatRotate(q, p)).length(), 0.0, 1e-12);
}

TEST(Eigen, TransformsBecomeIsometriesThatMovePointsAlike) {
  const Transform t(Quaternion::fromRPY(0.2, 0.4, -1.3), Vector3(1, 2, -3));
  const Eigen::Isometry3d iso = vorn::toEigen(t);
  const Vector3 p(-0.5, 4, 0.25);
  EXPECT_NEAR((vorn::fromEigen(Eigen::Vector3d(iso * vorn::toEigen(p))) - t(p)).length(), 0.0,
              1e-12);
  EXPECT_EQ(vorn::fromEigen(iso), t);  // element by element, both ways
  // Composition and inversion agree too.
  const Transform u(Quaternion::fromRPY(-1, 0, 0.5), Vector3(0, -1, 0));
  EXPECT_NEAR(
      (vorn::fromEigen(Eigen::Vector3d((iso * vorn::toEigen(u)) * vorn::toEigen(p))) - (t * u)(p))
          .length(),
      0.0, 1e-12);
  EXPECT_NEAR((vorn::fromEigen(Eigen::Vector3d(iso.inverse() * vorn::toEigen(p))) - t.inverse()(p))
                  .length(),
              0.0, 1e-12);
}

TEST(Eigen, TransformRecordsGoBothWays) {
  vorn::TransformMsg m;
  m.translation = {1, 2, 3};
  m.rotation = {0, 0, std::sqrt(0.5), std::sqrt(0.5)};
  const Eigen::Isometry3d iso = vorn::toEigen(m);
  EXPECT_TRUE((iso * Eigen::Vector3d(1, 0, 0)).isApprox(Eigen::Vector3d(1, 3, 3), 1e-12));
  const vorn::TransformMsg back = vorn::toTransformMsg(iso);
  EXPECT_NEAR(back.translation.y, 2, 1e-15);
  EXPECT_NEAR(back.rotation.z, std::sqrt(0.5), 1e-12);
  EXPECT_NEAR(back.rotation.w, std::sqrt(0.5), 1e-12);
}

}  // namespace
