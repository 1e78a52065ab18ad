/*
 * Checks the scalar, vector and quaternion arithmetic against results worked out by hand.
 * Components come in the order x, y, z, w, and a rotation by an angle a about a unit axis holds
 * axis * sin(a/2) and cos(a/2), so the constants below are sines and cosines of half angles. The
 * two expectNear overloads compare component by component within 1e-12, while EXPECT_EQ demands
 * the exact value.
 */
#include "vorn/quaternion.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "vorn/scalar.h"
#include "vorn/vector3.h"

namespace {

using vorn::Quaternion;
using vorn::Vector3;

const double kSin45 = std::sin(M_PI / 4);
const double kSin22 = std::sin(M_PI / 8);
const double kCos22 = std::cos(M_PI / 8);

void expectNear(const Quaternion& actual, const Quaternion& expected, const char* what) {
  EXPECT_NEAR(actual.x(), expected.x(), 1e-12) << what;
  EXPECT_NEAR(actual.y(), expected.y(), 1e-12) << what;
  EXPECT_NEAR(actual.z(), expected.z(), 1e-12) << what;
  EXPECT_NEAR(actual.w(), expected.w(), 1e-12) << what;
}

void expectNear(const Vector3& actual, const Vector3& expected, const char* what) {
  EXPECT_NEAR(actual.x(), expected.x(), 1e-12) << what;
  EXPECT_NEAR(actual.y(), expected.y(), 1e-12) << what;
  EXPECT_NEAR(actual.z(), expected.z(), 1e-12) << what;
}

// Rounding can push a cosine slightly past 1, where std::acos returns NaN; clamping turns
// 1.0000001 into acos(1) = 0 and -2 into acos(-1) = pi, while NaN still passes through.
TEST(Scalar, AcosClampsItsArgument) {
  EXPECT_EQ(vorn::vornAcos(1.0000001), 0.0);
  EXPECT_EQ(vorn::vornAcos(-2.0), M_PI);
  EXPECT_TRUE(std::isnan(vorn::vornAcos(NAN)));
}

TEST(Vector3, InterpolatesAndExtrapolatesAlongTheLine) {
  Vector3 v;
  v.setInterpolate3(Vector3(0, 0, 0), Vector3(4, 8, -4), 0.25);
  expectNear(v, Vector3(1, 2, -1), "rt 0.25");
  v.setInterpolate3(Vector3(0, 0, 0), Vector3(4, 8, -4), 1.5);
  expectNear(v, Vector3(6, 12, -6), "rt 1.5");
  const Vector3 w(7, 8, 9);
  const double* array = w;
  EXPECT_EQ(array[2], 9.0);
}

TEST(Quaternion, AxisAngleIgnoresTheAxisLength) {
  const Quaternion q(Vector3(0, 0, 2), M_PI / 2);
  expectNear(q, Quaternion(0, 0, kSin45, kSin45), "axis (0, 0, 2)");
  expectNear(Quaternion(Vector3(0, 0, 1), M_PI / 2), q, "axis (0, 0, 1)");
}

TEST(Quaternion, InverseIsTheConjugate) {
  // Nothing is divided by the squared length: w stays 2, where a full inverse would give 0.5, so
  // the result undoes a rotation only for unit quaternions.
  const Quaternion q = Quaternion(0, 0, 0, 2).inverse();
  EXPECT_EQ(q.w(), 2.0);
  const Quaternion r = Quaternion(1, 2, 3, 4).inverse();
  expectNear(r, Quaternion(-1, -2, -3, 4), "conjugate");
}

TEST(Quaternion, ProductIsHamiltonWithIdentityOnBothSides) {
  const Quaternion identity(0, 0, 0, 1);
  const Quaternion q(0.1, -0.2, 0.3, 0.9);
  expectNear(identity * q, q, "identity on the left");
  expectNear(q * identity, q, "identity on the right");
  // i × j = k, but j × i = -k.
  expectNear(Quaternion(1, 0, 0, 0) * Quaternion(0, 1, 0, 0), Quaternion(0, 0, 1, 0), "i j");
  expectNear(Quaternion(0, 1, 0, 0) * Quaternion(1, 0, 0, 0), Quaternion(0, 0, -1, 0), "j i");
  Quaternion p = q;
  p *= q;
  expectNear(p, q * q, "operator*=");
}

TEST(Quaternion, RotatesVectors) {
  const Quaternion quarter(0, 0, kSin45, kSin45);
  expectNear(vorn::quatRotate(quarter, Vector3(1, 0, 0)), Vector3(0, 1, 0), "unit");
  // A non-unit quaternion scales by its squared length.
  expectNear(vorn::quatRotate(Quaternion(0, 0, 0, 2), Vector3(1, 2, 3)), Vector3(4, 8, 12),
             "scaled");
}

TEST(Quaternion, AngleShortestPathTreatsNegationAsTheSameOrientation) {
  const Quaternion q(0.1, -0.2, 0.3, 0.9);
  EXPECT_NEAR(Quaternion(0, 0, 0, 1).angleShortestPath(Quaternion(0, 0, 1, 0)), M_PI, 1e-12);
  // q has squared length 0.95, so without dividing by the lengths its angle to itself would not
  // come out as 0. The tolerance is wide because acos near 1 turns a rounding error of 1e-16 into
  // about 1e-8.
  EXPECT_NEAR(q.angleShortestPath(-q), 0.0, 1e-7);
  EXPECT_NEAR(q.angleShortestPath(q), 0.0, 1e-7);
}

TEST(Quaternion, SlerpTakesTheShorterArc) {
  const Quaternion identity(0, 0, 0, 1);
  const Quaternion quarter(0, 0, kSin45, kSin45);
  expectNear(vorn::slerp(identity, quarter, 0.5), Quaternion(0, 0, kSin22, kCos22), "halfway");
  expectNear(identity.slerp(quarter, 0.0), identity, "t = 0");
  expectNear(identity.slerp(quarter, 1.0), quarter, "t = 1");
  // With a negative dot product the path ends at -q, the same orientation as q.
  expectNear(identity.slerp(-quarter, 1.0), quarter, "negative dot, t = 1");
}

// Equal orientations leave no arc, so the sine a slerp divides by is 0; the first argument must
// come back exactly, even for t = 2 and for -q.
TEST(Quaternion, SlerpBetweenEqualOrientationsReturnsTheFirstUnchanged) {
  const Quaternion q(0, 0, 0, 1);
  for (const double t : {0.0, 0.3, 1.0, 2.0}) {
    const Quaternion same = q.slerp(q, t);
    const Quaternion negated = q.slerp(-q, t);
    EXPECT_EQ(same.w(), 1.0) << "t = " << t;
    EXPECT_EQ(negated.w(), 1.0) << "t = " << t;
  }
}

}  // namespace
