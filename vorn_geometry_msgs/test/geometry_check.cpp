// Poses and pose covariances moved between frames, by hand-made transforms and by a buffer's
// lookups.
#include <array>
#include <string>

#include <gtest/gtest.h>

#include "vorn/buffer_core.h"
#include "vorn_geometry_msgs/vorn_geometry_msgs.h"

namespace {

// Absolute slack for values worked out by hand. Some covariance checks use tighter bounds of their
// own: 1e-9, 1e-12 or exact equality.
constexpr double kTolerance = 1e-3;
constexpr double kHalfPi = 1.5707963267948966;

using Covariance = std::array<double, 36>;

// The 6x6 matrix lies row by row in 36 entries, so entry (row, col) is at 6 * row + col and the
// diagonal is at 0, 7, 14, 21, 28 and 35. The empty braces zero the rest, which the loop does not
// touch.
Covariance identityCovariance() {
  Covariance m{};
  for (int i = 0; i < 6; ++i) m[7 * i] = 1.0;
  return m;
}

// The identity with entries 1, 6 and 12 also set: an upper-left block that is not symmetric, so
// a transposed or mis-indexed rotation shows.
Covariance skewedCovariance() {
  Covariance m = identityCovariance();
  // These are entries (0, 1), (1, 0) and (2, 0), so the block's rows become (1, 1, 0), (1, 1, 0)
  // and (1, 0, 1). Only (2, 0) has no mirror image.
  m[1] = m[6] = m[12] = 1.0;
  return m;
}

// The quarter turn of -90 degrees about x: rows (1, 0, 0), (0, 0, 1), (0, -1, 0).
vorn::Transform minusQuarterTurnAboutX(const vorn::Vector3& origin = vorn::Vector3(0, 0, 0)) {
  // Maps (x, y, z) to (x, z, -y) and then adds the origin.
  return vorn::Transform(vorn::Quaternion(vorn::Vector3(1, 0, 0), -kHalfPi), origin);
}

// Entries of the 3x3 block whose top-left corner is (row, col).
void expectBlock(const Covariance& m, int row, int col, const std::array<double, 9>& expected) {
  for (int i = 0; i < 3; ++i) {
    for (int j = 0; j < 3; ++j) {
      // For corner (3, 3) with i = 1 and j = 2 this is 6 * 4 + 3 + 2 = 29, compared with
      // expected[5].
      const int index = 6 * (row + i) + col + j;
      EXPECT_NEAR(m[index], expected[3 * i + j], kTolerance) << "entry " << index;
    }
  }
}

constexpr std::array<double, 9> kIdentityBlock = {1, 0, 0, 0, 1, 0, 0, 0, 1};
constexpr std::array<double, 9> kZeroBlock = {};
// The skewed block rotated by the -90 degree turn about x.
constexpr std::array<double, 9> kRotatedSkewedBlock = {1, 0, -1, 1, 1, 0, -1, 0, 1};

// The orientation is given as x, y, z, w and compared by component, so a quaternion and its
// negation do not both pass, although they stand for the same rotation. Expected values need the
// sign that the library returns.
void expectPose(const geometry_msgs::Pose& pose, const std::array<double, 3>& position,
                const std::array<double, 4>& orientation) {
  EXPECT_NEAR(pose.position.x, position[0], kTolerance);
  EXPECT_NEAR(pose.position.y, position[1], kTolerance);
  EXPECT_NEAR(pose.position.z, position[2], kTolerance);
  EXPECT_NEAR(pose.orientation.x, orientation[0], kTolerance);
  EXPECT_NEAR(pose.orientation.y, orientation[1], kTolerance);
  EXPECT_NEAR(pose.orientation.z, orientation[2], kTolerance);
  EXPECT_NEAR(pose.orientation.w, orientation[3], kTolerance);
}

TEST(TransformCovariance, RotatesEveryBlockOnItsOwn) {
  // Each block holds the skewed pattern scaled by its own factor, so blocks that are swapped,
  // skipped or mixed give the wrong factor somewhere.
  const Covariance skewed = skewedCovariance();
  // The (row, col) corners of the four 3x3 blocks; block b gets the factor b + 1.
  const int corners[4][2] = {{0, 0}, {0, 3}, {3, 0}, {3, 3}};
  Covariance m{};
  for (int b = 0; b < 4; ++b) {
    for (int i = 0; i < 3; ++i) {
      for (int j = 0; j < 3; ++j) {
        // For b = 2, i = 2, j = 0 this sets entry 6 * 5 + 0 = 30 to 3 * skewed[12] = 3.
        m[6 * (corners[b][0] + i) + corners[b][1] + j] = (b + 1) * skewed[6 * i + j];
      }
    }
  }
  // Each block S must come out as R * S * R^T. For the first row of the skewed block, R keeps (1,
  // 1, 0) and R^T on the right makes it (1, 0, -1), the first row of kRotatedSkewedBlock.
  const Covariance rotated = vorn::transformCovariance(m, minusQuarterTurnAboutX());
  for (int b = 0; b < 4; ++b) {
    SCOPED_TRACE("block " + std::to_string(b));
    std::array<double, 9> expected = kRotatedSkewedBlock;
    // Rotation is linear, so the factor passes straight through: entry 2 of the last block is -1 *
    // 4 = -4.
    for (double& e : expected) e *= b + 1;
    expectBlock(rotated, corners[b][0], corners[b][1], expected);
  }
}

// R * R^T is the identity only while R is orthogonal. The third axis is not of unit length, so a
// scale leaking from it into the rotation would show on the diagonal.
TEST(TransformCovariance, KeepsTheIdentityUnderAnyRotation) {
  const vorn::Quaternion rotations[] = {
      vorn::Quaternion(vorn::Vector3(1, 0, 0), -kHalfPi),
      vorn::Quaternion(vorn::Vector3(0, 0, 1), 0.3),
      vorn::Quaternion(vorn::Vector3(1, -2, 0.5), 2.5),
  };
  for (const vorn::Quaternion& q : rotations) {
    const Covariance rotated =
        vorn::transformCovariance(identityCovariance(), vorn::Transform(q, vorn::Vector3(4, 5, 6)));
    for (int i = 0; i < 36; ++i) {
      EXPECT_NEAR(rotated[i], identityCovariance()[i], 1e-9)
          << "entry " << i << " for rotation (" << q.x() << ", " << q.y() << ", " << q.z() << ", "
          << q.w() << ")";
    }
  }
}

TEST(TransformCovariance, IgnoresTheTranslation) {
  Covariance m;
  // Distinct values without symmetry, so no two entries can stand in for each other.
  for (int i = 0; i < 36; ++i) m[i] = i + 1;
  const Covariance unmoved = vorn::transformCovariance(m, minusQuarterTurnAboutX());
  const Covariance moved =
      vorn::transformCovariance(m, minusQuarterTurnAboutX(vorn::Vector3(100, -20, 3)));
  // Exact equality holds because the rotation is the same in both calls and the origin must not
  // enter the arithmetic at all.
  for (int i = 0; i < 36; ++i) EXPECT_EQ(moved[i], unmoved[i]) << "entry " << i;
}

// A half turn about x at (10, 20, 30), stamped 2 s, from "A" to "B".
vorn::TransformStampedMsg halfTurnAToB() {
  vorn::TransformStampedMsg t;
  t.header.seq = 0;
  t.header.stamp = vorn::Time(2, 0);
  t.header.frame_id = "A";
  t.child_frame_id = "B";
  t.transform.translation = {10, 20, 30};
  // The order is x, y, z, w, so this is x = 1 and w = 0. The record takes coordinates in "B" to
  // "A": (x, y, z) becomes (10 + x, 20 - y, 30 - z).
  t.transform.rotation = {1, 0, 0, 0};
  return t;
}

geometry_msgs::Pose poseAt123HalfTurn() {
  geometry_msgs::Pose pose;
  pose.position.x = 1;
  pose.position.y = 2;
  pose.position.z = 3;
  pose.orientation = geometry_msgs::Quaternion(1, 0, 0, 0);
  return pose;
}

// The position is (10 + 1, 20 - 2, 30 - 3) = (11, 18, 27). Multiplying the two quaternions
// directly would give w = -1, the same rotation, but the check asks for w = +1.
TEST(DoTransform, ComposesThePoseAfterTheTransform) {
  geometry_msgs::Pose out;
  vorn::doTransform(poseAt123HalfTurn(), out, halfTurnAToB());
  // Half turn about x maps (1, 2, 3) to (1, -2, -3); two half turns are no turn.
  expectPose(out, {11, 18, 27}, {0, 0, 0, 1});
}

TEST(DoTransform, StampsAndFramesFromTheTransformAndKeepsTheOutputSeq) {
  geometry_msgs::PoseStamped in;
  in.header.seq = 5;
  // The input's stamp and frame differ from the transform's 2 s and "A", so copying the input's
  // header would fail the checks below.
  in.header.stamp = robot::Time(99.0);
  in.header.frame_id = "B";
  in.pose = poseAt123HalfTurn();
  geometry_msgs::PoseStamped out;
  // 42 differs from the input's 5 and the transform's 0, which tells apart the three places a seq
  // could come from.
  out.header.seq = 42;
  vorn::doTransform(in, out, halfTurnAToB());
  expectPose(out.pose, {11, 18, 27}, {0, 0, 0, 1});
  EXPECT_EQ(out.header.stamp, robot::Time(2.0));
  EXPECT_EQ(out.header.frame_id, "A");
  EXPECT_EQ(out.header.seq, 42u);

  // The record with a covariance follows the same header rule; it starts from the same input
  // header and the same output seq.
  geometry_msgs::PoseWithCovarianceStamped in_cov;
  in_cov.header = in.header;
  in_cov.pose.pose = in.pose;
  in_cov.pose.covariance = identityCovariance();
  geometry_msgs::PoseWithCovarianceStamped out_cov;
  out_cov.header.seq = 42;
  vorn::doTransform(in_cov, out_cov, halfTurnAToB());
  expectPose(out_cov.pose.pose, {11, 18, 27}, {0, 0, 0, 1});
  EXPECT_EQ(out_cov.header.stamp, robot::Time(2.0));
  EXPECT_EQ(out_cov.header.frame_id, "A");
  EXPECT_EQ(out_cov.header.seq, 42u);
}

// The pose carries a half turn of its own. Composing it with the -90 degree turn gives +90
// degrees, and a covariance rotated by that would have +1 at entry 2 instead of -1.
TEST(DoTransform, RotatesTheCovarianceByTheTransformAloneNotByThePose) {
  geometry_msgs::PoseWithCovarianceStamped in;
  in.pose.pose = poseAt123HalfTurn();
  in.pose.covariance = skewedCovariance();
  vorn::TransformStampedMsg turn;
  turn.header.stamp = vorn::Time(2, 0);
  turn.header.frame_id = "A";
  vorn::transformVORNToMsg(minusQuarterTurnAboutX(vorn::Vector3(1, 2, 3)), turn.transform);
  geometry_msgs::PoseWithCovarianceStamped out;
  vorn::doTransform(in, out, turn);
  expectBlock(out.pose.covariance, 0, 0, kRotatedSkewedBlock);
  // The lower-right block starts as the identity and the other two as zero, so they must stay that
  // way; anything else means that blocks were mixed.
  expectBlock(out.pose.covariance, 3, 3, kIdentityBlock);
  expectBlock(out.pose.covariance, 0, 3, kZeroBlock);
  expectBlock(out.pose.covariance, 3, 0, kZeroBlock);
}

// Each case first writes to a separate output for reference, then passes one object as both input
// and output and expects the same result.
TEST(DoTransform, WorksInPlace) {
  vorn::TransformStampedMsg t = halfTurnAToB();
  // A rotation that is not its own inverse, so reading a half-written output shows.
  vorn::transformVORNToMsg(minusQuarterTurnAboutX(vorn::Vector3(10, 20, 30)), t.transform);

  {
    SCOPED_TRACE("Pose");
    const geometry_msgs::Pose in = poseAt123HalfTurn();
    geometry_msgs::Pose expected;
    vorn::doTransform(in, expected, t);
    geometry_msgs::Pose pose = in;
    // The position should become (11, 23, 28). Writing y before z is computed would feed 23
    // instead of 2 into z and give 30 - 23 = 7.
    vorn::doTransform(pose, pose, t);
    expectPose(pose, {expected.position.x, expected.position.y, expected.position.z},
               {expected.orientation.x, expected.orientation.y, expected.orientation.z,
                expected.orientation.w});
  }
  {
    SCOPED_TRACE("PoseStamped");
    geometry_msgs::PoseStamped in;
    in.header.seq = 3;
    in.pose = poseAt123HalfTurn();
    geometry_msgs::PoseStamped expected = in;
    vorn::doTransform(in, expected, t);
    geometry_msgs::PoseStamped pose = in;
    vorn::doTransform(pose, pose, t);
    expectPose(pose.pose,
               {expected.pose.position.x, expected.pose.position.y, expected.pose.position.z},
               {expected.pose.orientation.x, expected.pose.orientation.y,
                expected.pose.orientation.z, expected.pose.orientation.w});
    EXPECT_EQ(pose.header.frame_id, "A");
    // The output's seq is the one kept, and here the output is the input itself, so its 3 survives
    // while the frame is overwritten.
    EXPECT_EQ(pose.header.seq, 3u);
  }
  {
    SCOPED_TRACE("PoseWithCovarianceStamped");
    geometry_msgs::PoseWithCovarianceStamped in;
    in.pose.pose = poseAt123HalfTurn();
    in.pose.covariance = skewedCovariance();
    geometry_msgs::PoseWithCovarianceStamped expected;
    vorn::doTransform(in, expected, t);
    geometry_msgs::PoseWithCovarianceStamped pose = in;
    vorn::doTransform(pose, pose, t);
    const geometry_msgs::Pose& e = expected.pose.pose;
    expectPose(pose.pose.pose, {e.position.x, e.position.y, e.position.z},
               {e.orientation.x, e.orientation.y, e.orientation.z, e.orientation.w});
    for (int i = 0; i < 36; ++i) {
      EXPECT_NEAR(pose.pose.covariance[i], expected.pose.covariance[i], 1e-12) << "entry " << i;
    }
    // Comparing the two runs alone would miss an error they share, so one block is also held
    // against the hand-worked values.
    expectBlock(pose.pose.covariance, 0, 0, kRotatedSkewedBlock);
  }
}

// A buffer with a 10 s window holding the half turn from "A" to "B" at 2 s.
class SharedBuffer : public ::testing::Test {
 protected:
  // A failed assertion here keeps the test body from running against an empty buffer.
  void SetUp() override { ASSERT_TRUE(buffer_.setTransform(halfTurnAToB(), "test", false)); }

  // GoogleTest builds a new fixture object for each test, so a transform added in one test is not
  // seen by another.
  vorn::BufferCore buffer_{vorn::Duration(10.0)};
};

geometry_msgs::PoseStamped poseInA() {
  geometry_msgs::PoseStamped pose;
  pose.header.stamp = robot::Time(2.0);
  pose.header.frame_id = "A";
  pose.pose = poseAt123HalfTurn();
  return pose;
}

TEST_F(SharedBuffer, MovesAPoseIntoTheLookupsTargetFrame) {
  const struct {
    const char* name;
    // A zero time asks for the latest transform. With a single entry at 2 s both rows must agree,
    // and the output must carry 2 s, not the zero that was asked for.
    vorn::Time time;
  } rows[] = {{"latest", vorn::Time()}, {"at 2 s", vorn::Time(2, 0)}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    geometry_msgs::PoseStamped out;
    vorn::doTransform(poseInA(), out, buffer_.lookupTransform("B", "A", row.time));
    // The lookup from "A" to "B" is the inverse of the stored record: the same half turn with
    // origin (-10, 20, 30). So (1, 2, 3) goes to (1, -2, -3) and then to (-9, 18, 27).
    expectPose(out.pose, {-9, 18, 27}, {0, 0, 0, 1});
    EXPECT_NEAR(out.header.stamp.toSec(), 2.0, kTolerance);
    EXPECT_EQ(out.header.frame_id, "B");
  }
}

TEST_F(SharedBuffer, MovesAPoseWithCovarianceAndKeepsAnIdentityCovariance) {
  geometry_msgs::PoseWithCovarianceStamped in;
  in.header = poseInA().header;
  in.pose.pose = poseAt123HalfTurn();
  in.pose.covariance = identityCovariance();
  geometry_msgs::PoseWithCovarianceStamped out;
  vorn::doTransform(in, out, buffer_.lookupTransform("B", "A", vorn::Time(2, 0)));
  expectPose(out.pose.pose, {-9, 18, 27}, {0, 0, 0, 1});
  EXPECT_NEAR(out.header.stamp.toSec(), 2.0, kTolerance);
  EXPECT_EQ(out.header.frame_id, "B");
  // The diagonal entries, 7 * i for i from 0 to 5.
  for (const int i : {0, 7, 14, 21, 28, 35}) {
    EXPECT_NEAR(out.pose.covariance[i], 1.0, kTolerance) << "entry " << i;
  }
}

TEST_F(SharedBuffer, RotatesACovarianceByTheInverseOfTheStoredTurn) {
  // The stored turn is +90 degrees, from "rotated" to "A". Looking it up the other way gives -90
  // degrees, which is why kRotatedSkewedBlock applies again; without the inversion, entry 2 would
  // be +1.
  const vorn::Quaternion quarter_turn(vorn::Vector3(1, 0, 0), kHalfPi);
  geometry_msgs::TransformStamped rotated;
  rotated.header.stamp = robot::Time(2.0);
  rotated.header.frame_id = "A";
  rotated.child_frame_id = "rotated";
  rotated.transform.rotation = geometry_msgs::Quaternion(quarter_turn.x(), quarter_turn.y(),
                                                         quarter_turn.z(), quarter_turn.w());
  // The lookup below depends on this entry, so a refusal ends the test here.
  ASSERT_TRUE(
      buffer_.setTransform(vorn::convertToTransformStampedMsg(rotated), "rotation_test", false));

  const vorn::Transform looked_up =
      vorn::convertToTransform(buffer_.lookupTransform("rotated", "A", vorn::Time(2, 0)));
  const Covariance m = vorn::transformCovariance(skewedCovariance(), looked_up);
  expectBlock(m, 0, 0, kRotatedSkewedBlock);
  expectBlock(m, 3, 3, kIdentityBlock);
  expectBlock(m, 0, 3, kZeroBlock);
  expectBlock(m, 3, 0, kZeroBlock);
}

}  // namespace
