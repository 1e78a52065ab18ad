// The arithmetic users reach for on the value types: vector operators (and the pointer forms they
// replace), roll/pitch/yaw and axis/angle of quaternions, inverse transforms, and text output.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "vorn/quaternion.h"
#include "vorn/time.h"
#include "vorn/transform.h"
#include "vorn/transform_msgs.h"
#include "vorn/vector3.h"

namespace {

using vorn::Quaternion;
using vorn::Transform;
using vorn::Vector3;

// Whether `a OP b` compiles for two vectors, and what it gives.
template <class A, class B, class = void>
struct HasLess : std::false_type {};
// Chosen only when the comparison compiles; otherwise substitution fails quietly and the primary
// template answers false. That lets the assertions below state that an expression must not
// compile.
template <class A, class B>
struct HasLess<A, B, std::void_t<decltype(std::declval<A>() < std::declval<B>())>>
    : std::true_type {};
template <class A, class B, class = void>
struct HasPlus : std::false_type {};
// The same detection for addition, with separate types so that a vector plus an integer can be
// asked about.
template <class A, class B>
struct HasPlus<A, B, std::void_t<decltype(std::declval<A>() + std::declval<B>())>>
    : std::true_type {};

// Vector3 converts to const double*, so without operators of its own the built-in pointer ones
// would step in and this difference would be a std::ptrdiff_t.
static_assert(std::is_same_v<decltype(Vector3() - Vector3()), Vector3>,
              "the difference of two vectors is a vector, not a pointer difference");
// Comparing pointers gives bool as well, so this alone does not prove a comparison of values; the
// test with copy_of_a does.
static_assert(std::is_same_v<decltype(Vector3() == Vector3()), bool>);
static_assert(!HasLess<Vector3, Vector3>::value, "vectors have no order");
// Through the pointer conversion, v + 1 would otherwise compile and yield the address of the
// second element.
static_assert(!HasPlus<Vector3, int>::value, "an integer offset is no vector");
static_assert(std::is_convertible_v<Vector3, const double*>, "the array view stays");

template <class T>
std::string text(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

TEST(Vector3, OperatorsAreThoseOfVectors) {
  const Vector3 a(1, 2, 3);
  const Vector3 b(5, -1, 0.5);
  // A separate object with equal elements: comparing addresses instead of contents would call the
  // two different.
  const Vector3 copy_of_a = a;
  EXPECT_EQ(a - b, Vector3(-4, 3, 2.5));
  EXPECT_EQ(b - b, Vector3(0, 0, 0));
  EXPECT_EQ(a * 2.0, Vector3(2, 4, 6));
  EXPECT_EQ(0.5 * a, Vector3(0.5, 1, 1.5));
  EXPECT_EQ(a / 2.0, Vector3(0.5, 1, 1.5));
  EXPECT_TRUE(a == copy_of_a);
  EXPECT_FALSE(a != copy_of_a);
  EXPECT_TRUE(a != b);
  // NaN equals nothing, itself included, so a vector holding one is unequal even to an identical
  // vector.
  EXPECT_FALSE(Vector3(NAN, 0, 0) == Vector3(NAN, 0, 0));

  // Each step works on the result of the one before: a + b, back to a, then -a, and finally -a /
  // -2 = (0.5, 1, 1.5). The numbers are exact in binary, so exact equality holds.
  Vector3 c = a;
  c += b;
  EXPECT_EQ(c, Vector3(6, 1, 3.5));
  c -= b;
  EXPECT_EQ(c, a);
  c *= -1.0;
  EXPECT_EQ(c, -a);
  c /= -2.0;
  EXPECT_EQ(c, Vector3(0.5, 1, 1.5));
  const double* array = a;
  EXPECT_EQ(array[2], 3.0);
}

TEST(Vector3, CrossProductIsRightHandedAndOrthogonal) {
  EXPECT_EQ(Vector3(1, 0, 0).cross(Vector3(0, 1, 0)), Vector3(0, 0, 1));
  EXPECT_EQ(Vector3(0, 1, 0).cross(Vector3(1, 0, 0)), Vector3(0, 0, -1));
  const Vector3 a(1, 2, 3), b(-2, 0.5, 4);
  const Vector3 n = a.cross(b);
  // By components: 2 * 4 - 3 * 0.5 = 6.5, 3 * -2 - 1 * 4 = -10 and 1 * 0.5 - 2 * -2 = 4.5.
  EXPECT_EQ(n, Vector3(6.5, -10, 4.5));
  EXPECT_DOUBLE_EQ(n.dot(a), 0.0);
  EXPECT_DOUBLE_EQ(n.dot(b), 0.0);
  EXPECT_EQ(a.cross(a), Vector3(0, 0, 0));
}

// fromRPY(getRPY(q)) must be q's rotation, and away from gimbal lock the angles come back too.
TEST(Quaternion, RollPitchYawRoundTripsIncludingGimbalLock) {
  struct Row {
    const char* name;
    double roll, pitch, yaw;
    bool angles_unique;
  };
  const double h = M_PI / 2;
  // At a pitch of +90 degrees roll and yaw turn about the same line and only roll - yaw matters,
  // so 0.4 and 0.9 may return as -0.5 and 0. At -90 it is roll + yaw, here 1.3. The rows 1e-7
  // short of the poles must still give back both angles, so the special case has to begin closer
  // to the pole than that.
  const std::vector<Row> rows = {
      {"zero", 0, 0, 0, true},
      {"roll only", 0.7, 0, 0, true},
      {"pitch only", 0, -0.4, 0, true},
      {"yaw only", 0, 0, 2.5, true},
      {"all three", 0.3, -1.1, -2.9, true},
      {"pitch just below +90", 0.2, h - 1e-7, -0.5, true},
      {"pitch just above -90", -0.6, -h + 1e-7, 1.3, true},
      {"pitch +90", 0.4, h, 0.9, false},
      {"pitch -90", 0.4, -h, 0.9, false},
      {"pitch +90, turns past pi", 2.8, h, -2.9, false},
      {"pitch -90, no roll", 0, -h, 1.2, false},
  };
  for (const Row& row : rows) {
    const Quaternion q = Quaternion::fromRPY(row.roll, row.pitch, row.yaw);
    EXPECT_NEAR(q.length2(), 1.0, 1e-15) << row.name;
    double roll, pitch, yaw;
    q.getRPY(roll, pitch, yaw);
    const Quaternion back = Quaternion::fromRPY(roll, pitch, yaw);
    // A quaternion and its negative are the same rotation, so the two are compared by the angle
    // between them and by their effect on a vector, not component by component.
    EXPECT_NEAR(back.angleShortestPath(q), 0.0, 1e-7) << row.name;
    // The same vector must come out of both rotations.
    const Vector3 v(0.3, -1.2, 2.0);
    EXPECT_NEAR((vorn::quatRotate(back, v) - vorn::quatRotate(q, v)).length(), 0.0, 1e-12)
        << row.name;
    // Pitch is determined even at the poles, so it is checked for each row.
    EXPECT_NEAR(pitch, row.pitch, 1e-7) << row.name;
    if (row.angles_unique) {
      EXPECT_NEAR(roll, row.roll, 1e-6) << row.name;
      EXPECT_NEAR(yaw, row.yaw, 1e-6) << row.name;
    } else {
      // At the poles the whole turn is put into roll and yaw is exactly zero, which makes the
      // answer definite.
      EXPECT_EQ(yaw, 0.0) << row.name;
    }
  }
}

TEST(Quaternion, RollPitchYawAreTheFixedAxesXThenYThenZ) {
  const Quaternion q = Quaternion::fromRPY(0.1, 0.2, 0.3);
  // The rightmost factor acts first, so this is roll about x, then pitch about y, then yaw about
  // z. Reversing the product would describe a different rotation.
  const Quaternion composed = Quaternion(Vector3(0, 0, 1), 0.3) *
                              Quaternion(Vector3(0, 1, 0), 0.2) * Quaternion(Vector3(1, 0, 0), 0.1);
  EXPECT_NEAR(q.angleShortestPath(composed), 0.0, 1e-12);
  Quaternion set;
  set.setRPY(0.1, 0.2, 0.3);
  // No tolerance here: setRPY and fromRPY must agree to the last bit.
  EXPECT_EQ(set, q);
}

TEST(Quaternion, AnglesOfANonUnitQuaternionAreThoseOfItsNormalisedForm) {
  const Quaternion unit = Quaternion::fromRPY(0.5, -0.25, 1.5);
  // Tripling each component makes the squared length 9 but keeps the rotation. Code that took w
  // directly as the cosine of the half angle would go wrong here.
  const Quaternion scaled(unit.x() * 3, unit.y() * 3, unit.z() * 3, unit.w() * 3);
  double r1, p1, y1, r2, p2, y2;
  unit.getRPY(r1, p1, y1);
  scaled.getRPY(r2, p2, y2);
  EXPECT_NEAR(r1, r2, 1e-12);
  EXPECT_NEAR(p1, p2, 1e-12);
  EXPECT_NEAR(y1, y2, 1e-12);
  EXPECT_NEAR(scaled.getAngle(), unit.getAngle(), 1e-12);
  EXPECT_NEAR((scaled.getAxis() - unit.getAxis()).length(), 0.0, 1e-12);
  EXPECT_NEAR(scaled.normalized().length(), 1.0, 1e-15);
}

TEST(Quaternion, AngleAndAxisGiveBackTheRotation) {
  // 1 + 4 + 4 = 9, so dividing by 3 gives a unit vector that can be compared directly with
  // getAxis().
  const Vector3 axis = Vector3(1, 2, 2) / 3.0;
  const Quaternion q(axis * 7.0, 0.8);  // the axis length does not matter
  EXPECT_NEAR(q.getAngle(), 0.8, 1e-12);
  EXPECT_NEAR((q.getAxis() - axis).length(), 0.0, 1e-12);
  // The negated quaternion turns the other way round about the same axis.
  EXPECT_NEAR((-q).getAngle(), 2 * M_PI - 0.8, 1e-12);
  // No turn at all has no axis of its own.
  EXPECT_EQ(Quaternion(0, 0, 0, 1).getAngle(), 0.0);
  // x, y and z are all zero, so there is no direction to scale to unit length; the x axis is
  // returned in place of a NaN vector.
  EXPECT_EQ(Quaternion(0, 0, 0, 1).getAxis(), Vector3(1, 0, 0));
}

TEST(Transform, InverseUndoesAndInverseTimesRelates) {
  const Transform a(Quaternion::fromRPY(0.3, -0.2, 1.1), Vector3(1, -2, 0.5));
  const Transform b(Quaternion::fromRPY(-1.0, 0.4, 0.2), Vector3(-3, 0.25, 2));
  const Vector3 p(0.7, 0.1, -4);
  EXPECT_NEAR((a.inverse()(a(p)) - p).length(), 0.0, 1e-12);
  EXPECT_NEAR((a(a.inverse()(p)) - p).length(), 0.0, 1e-12);
  // inverseTimes(b) means a.inverse() * b, the transform that leads to b when a is applied after
  // it. Both readings are checked on a point.
  const Transform relative = a.inverseTimes(b);
  const Transform expected = a.inverse() * b;
  EXPECT_NEAR((relative(p) - expected(p)).length(), 0.0, 1e-12);
  EXPECT_NEAR((a * relative)(p).x(), b(p).x(), 1e-12);
  EXPECT_EQ(Transform::getIdentity() * p, p);
  // Exact equality still holds if the inverse yields negative zeros, because -0.0 == 0.0.
  EXPECT_EQ(Transform::getIdentity().inverse(), Transform::getIdentity());
  EXPECT_TRUE(a == a);
  EXPECT_TRUE(a != b);
}

TEST(StreamOutput, WritesTheFormsTheExampleProgramPrints) {
  EXPECT_EQ(text(Vector3(1.1, 2, 0.2)), "(1.1, 2, 0.2)");
  EXPECT_EQ(text(Quaternion(0, 0, 0, 1)), "(0, 0, 0, 1)");
  EXPECT_EQ(text(Transform(Quaternion(0, 0, 0, 1), Vector3(1, 2, 3))),
            "translation: (1, 2, 3), rotation: (0, 0, 0, 1)");
  vorn::TransformStampedMsg msg;
  msg.header.frame_id = "world";
  msg.child_frame_id = "sensor";
  // The record prints this stamp as plain seconds, "1", and not in the nine-digit form that a Time
  // has on its own.
  msg.header.stamp = vorn::Time::fromSec(1.0);
  msg.transform.translation = {1.1, 2, 0.2};
  msg.transform.rotation = {0, 0, 0, 1};
  EXPECT_EQ(text(msg),
            "Transform: [world] -> [sensor]\n"
            "  stamp: 1\n"
            "  translation: (1.1, 2, 0.2)\n"
            "  rotation: (0, 0, 0, 1)\n");
}

TEST(StreamOutput, TimeAndDurationAreSecondsWithNineDigits) {
  // Negative spans are stored with positive nanoseconds, so the fields cannot be printed one after
  // the other: -0.5 is (-1, 500000000) and would read as -1.500000000. The sign has to be worked
  // out for the span as a whole.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {text(vorn::Time(1, 5)), "1.000000005"},
      {text(vorn::Time()), "0.000000000"},
      {text(vorn::Duration(2, 500000000)), "2.500000000"},
      {text(vorn::Duration(-0.5)), "-0.500000000"},
      {text(vorn::Duration(0, -1)), "-0.000000001"},
      {text(vorn::Duration(-3, 0)), "-3.000000000"},
  };
  for (const auto& [got, expected] : rows) EXPECT_EQ(got, expected);
  // The caller's formatting survives.
  std::ostringstream out;
  // Time must print decimal seconds and zero padding whatever the stream is set to: 16 and not 10,
  // zeros and not asterisks. The ff after it shows that hex is still in force for the caller.
  out << std::hex << std::setfill('*') << vorn::Time(16, 1) << ' ' << 255;
  EXPECT_EQ(out.str(), "16.000000001 ff");
}

}  // namespace
