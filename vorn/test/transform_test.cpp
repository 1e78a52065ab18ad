/*
 * Checks the path from quaternion to rotation matrix and back, and the transforms and message
 * conversions built on it. A Transform keeps its rotation as a matrix, so a quaternion passing
 * through one comes back with unit length and possibly the opposite sign, whereas the conversion
 * that takes a quaternion directly leaves it alone. Computed values are compared within 1e-12,
 * copied ones exactly.
 */
#include "vorn/transform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "vorn/matrix3x3.h"

namespace {

using vorn::Matrix3x3;
using vorn::Quaternion;
using vorn::Transform;
using vorn::Vector3;

// A quaternion holds the sine and cosine of half the angle, so a quarter turn uses this one value
// for both.
const double kSin45 = std::sin(M_PI / 4);

// The expected values are nine numbers in row order: row 1, column 2 is expected[5]. A shorter
// list would be read past its end.
void expectRows(const Matrix3x3& m, const std::vector<double>& expected, const std::string& what) {
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      EXPECT_NEAR(m[r][c], expected[3 * r + c], 1e-12)
          << what << " element (" << r << ", " << c << ")";
    }
  }
}

TEST(Matrix3x3, ConvertsQuaternionsBothWays) {
  struct Row {
    std::string name;
    Quaternion in;
    std::vector<double> matrix;
    Quaternion out;
  };
  // A matrix holds neither the length nor the sign of its quaternion, so (0, 0, 0, 2) and (0, 0,
  // 0, -1) both return as (0, 0, 0, 1). The half turns have w = 0 and a trace of -1, so w cannot
  // serve as the divisor and the largest diagonal element selects the component to start from:
  // diagonal (-1, -1, 1) gives i = 2.
  const std::vector<Row> rows = {
      {"non-unit identity",
       Quaternion(0, 0, 0, 2),
       {1, 0, 0, 0, 1, 0, 0, 0, 1},
       Quaternion(0, 0, 0, 1)},
      {"negated identity",
       Quaternion(0, 0, 0, -1),
       {1, 0, 0, 0, 1, 0, 0, 0, 1},
       Quaternion(0, 0, 0, 1)},
      {"half turn about z, branch i = 2",
       Quaternion(0, 0, 1, 0),
       {-1, 0, 0, 0, -1, 0, 0, 0, 1},
       Quaternion(0, 0, 1, 0)},
      {"half turn about (1, 1, 0), tie picks i = 0",
       Quaternion(kSin45, kSin45, 0, 0),
       {0, 1, 0, 1, 0, 0, 0, 0, -1},
       Quaternion(kSin45, kSin45, 0, 0)},
      {"half turn about y, branch i = 1",
       Quaternion(0, 1, 0, 0),
       {-1, 0, 0, 0, 1, 0, 0, 0, -1},
       Quaternion(0, 1, 0, 0)},
      {"quarter turn about z",
       Quaternion(0, 0, kSin45, kSin45),
       {0, -1, 0, 1, 0, 0, 0, 0, 1},
       Quaternion(0, 0, kSin45, kSin45)},
  };
  for (const Row& row : rows) {
    const Matrix3x3 m(row.in);
    expectRows(m, row.matrix, row.name);
    Quaternion q;
    m.getRotation(q);
    EXPECT_NEAR(q.x(), row.out.x(), 1e-12) << row.name;
    EXPECT_NEAR(q.y(), row.out.y(), 1e-12) << row.name;
    EXPECT_NEAR(q.z(), row.out.z(), 1e-12) << row.name;
    EXPECT_NEAR(q.w(), row.out.w(), 1e-12) << row.name;
  }
}

TEST(Matrix3x3, TransposeOfARotationIsItsInverse) {
  // This quaternion is not of unit length, yet its matrix must still be a pure rotation, or the
  // transpose would not undo it.
  const Matrix3x3 m(Quaternion(0.1, -0.2, 0.3, 0.9));
  expectRows(m.transpose() * m, {1, 0, 0, 0, 1, 0, 0, 0, 1}, "transpose * m");
  // Nine different elements expose swapped rows and columns, which a symmetric matrix would hide.
  // The first product element is 1 * 1 + 2 * 4 + 3 * 7 = 30.
  const Matrix3x3 a(1, 2, 3, 4, 5, 6, 7, 8, 9);
  expectRows(a * a, {30, 36, 42, 66, 81, 96, 102, 126, 150}, "product");
  expectRows(a.transpose(), {1, 4, 7, 2, 5, 8, 3, 6, 9}, "transpose");
}

TEST(Transform, AppliesAndComposes) {
  const Transform turn(Quaternion(0, 0, kSin45, kSin45), Vector3(1, 0, 0));
  // Rotation comes before translation: (1, 0, 0) turns to (0, 1, 0) and then shifts to (1, 1, 0).
  // The other order would give (0, 2, 0).
  const Vector3 p = turn(Vector3(1, 0, 0));
  EXPECT_NEAR(p.x(), 1.0, 1e-12);
  EXPECT_NEAR(p.y(), 1.0, 1e-12);
  EXPECT_NEAR(p.z(), 0.0, 1e-12);

  // The origin of the product is the left transform applied to the origin of the right one, again
  // (1, 1, 0), while two quarter turns make a half turn.
  const Transform twice = turn * turn;
  expectRows(twice.getBasis(), {-1, 0, 0, 0, -1, 0, 0, 0, 1}, "composition");
  EXPECT_NEAR(twice.getOrigin().x(), 1.0, 1e-12);
  EXPECT_NEAR(twice.getOrigin().y(), 1.0, 1e-12);
  EXPECT_NEAR(twice.getOrigin().z(), 0.0, 1e-12);
}

TEST(Transform, RecordRoundTripNormalisesTheRotation) {
  struct Row {
    const char* name;
    vorn::QuaternionMsg in;
    vorn::QuaternionMsg out;
  };
  const std::vector<Row> rows = {
      {"(0, 0, 0, 2)", {0, 0, 0, 2}, {0, 0, 0, 1}},
      {"(0, 0, 0, -1)", {0, 0, 0, -1}, {0, 0, 0, 1}},
  };
  for (const Row& row : rows) {
    // The same record is input and output, so a rotation left unwritten would keep its old value
    // and fail the checks below.
    vorn::TransformMsg msg{{1, 2, 3}, row.in};
    Transform t;
    vorn::transformMsgToVORN(msg, t);
    vorn::transformVORNToMsg(t, msg);
    EXPECT_NEAR(msg.rotation.x, row.out.x, 1e-12) << row.name;
    EXPECT_NEAR(msg.rotation.y, row.out.y, 1e-12) << row.name;
    EXPECT_NEAR(msg.rotation.z, row.out.z, 1e-12) << row.name;
    EXPECT_NEAR(msg.rotation.w, row.out.w, 1e-12) << row.name;
    EXPECT_EQ(msg.translation.z, 3.0) << row.name;
  }
}

TEST(Transform, StampedConversionKeepsSeqAndOverwritesTheRest) {
  vorn::TransformStampedMsg msg;
  // The conversion has no argument for seq, so the caller's number has to survive while the stamp
  // and both frame names are replaced.
  msg.header.seq = 42;
  msg.header.frame_id = "old_parent";
  msg.child_frame_id = "old_child";
  const Transform t(Quaternion(0, 0, 0, 1), Vector3(1, 2, 3));
  vorn::transformVORNToMsg(t, msg, vorn::Time(7, 8), "parent", "child");
  EXPECT_EQ(msg.header.seq, 42u);
  EXPECT_EQ(msg.header.stamp, vorn::Time(7, 8));
  EXPECT_EQ(msg.header.frame_id, "parent");
  EXPECT_EQ(msg.child_frame_id, "child");
  EXPECT_EQ(msg.transform.translation.y, 2.0);

  // The quaternion form copies the rotation unchanged, without normalising it.
  vorn::transformVORNToMsg(Quaternion(0, 0, 0, 2), Vector3(4, 5, 6), msg, vorn::Time(9, 0), "p",
                           "c");
  EXPECT_EQ(msg.transform.rotation.w, 2.0);
  EXPECT_EQ(msg.transform.translation.x, 4.0);
  EXPECT_EQ(msg.header.seq, 42u);
  EXPECT_EQ(msg.child_frame_id, "c");
}

}  // namespace
