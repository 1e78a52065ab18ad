// The message records as plain values: their defaults and the datatype codes of point fields.
#include <gtest/gtest.h>

#include <geometry_msgs/point_stamped.h>
#include <geometry_msgs/pose_stamped.h>
#include <geometry_msgs/pose_with_covariance_stamped.h>
#include <geometry_msgs/quaternion_stamped.h>
#include <geometry_msgs/transform_stamped.h>
#include <geometry_msgs/vector3_stamped.h>
#include <sensor_msgs/point_cloud2.h>
#include <std_msgs/header.h>

namespace {

// Compares exactly, with no tolerance. The identity rotation is (0, 0, 0, 1), so w has to default
// to 1; four zeros would describe no rotation.
void expectIdentity(const geometry_msgs::Quaternion& q) {
  EXPECT_EQ(q.x, 0.0);
  EXPECT_EQ(q.y, 0.0);
  EXPECT_EQ(q.z, 0.0);
  EXPECT_EQ(q.w, 1.0);
}

void expectDefaultHeader(const std_msgs::Header& header) {
  EXPECT_EQ(header.seq, 0u);
  EXPECT_TRUE(header.stamp.isZero());
  EXPECT_TRUE(header.frame_id.empty());
}

TEST(MessageRecords, DefaultToZeroAndTheIdentityRotation) {
  expectDefaultHeader(std_msgs::Header{});

  {
    // The helpers are shared, so a failure inside one reports the helper's own line. The trace
    // adds which record was being checked, and ends with the enclosing braces.
    SCOPED_TRACE("Quaternion");
    expectIdentity(geometry_msgs::Quaternion{});
  }
  const geometry_msgs::TransformStamped transform;
  {
    SCOPED_TRACE("TransformStamped");
    expectDefaultHeader(transform.header);
    EXPECT_TRUE(transform.child_frame_id.empty());
    EXPECT_EQ(transform.transform.translation.x, 0.0);
    EXPECT_EQ(transform.transform.translation.y, 0.0);
    EXPECT_EQ(transform.transform.translation.z, 0.0);
    expectIdentity(transform.transform.rotation);
  }
  const geometry_msgs::PoseWithCovarianceStamped pose;
  {
    SCOPED_TRACE("PoseWithCovarianceStamped");
    expectDefaultHeader(pose.header);
    EXPECT_EQ(pose.pose.pose.position.x, 0.0);
    EXPECT_EQ(pose.pose.pose.position.y, 0.0);
    EXPECT_EQ(pose.pose.pose.position.z, 0.0);
    expectIdentity(pose.pose.pose.orientation);
    for (double entry : pose.pose.covariance) EXPECT_EQ(entry, 0.0);
  }
  {
    // One component stands for the vector and the point here; the quaternion is checked in full
    // because its w differs from the other defaults.
    SCOPED_TRACE("stamped vector, point and quaternion");
    EXPECT_EQ(geometry_msgs::Vector3Stamped{}.vector.z, 0.0);
    EXPECT_EQ(geometry_msgs::PointStamped{}.point.z, 0.0);
    expectIdentity(geometry_msgs::QuaternionStamped{}.quaternion);
  }
}

TEST(MessageRecords, QuaternionKeepsComponentsUnnormalised) {
  // The squares of these two components sum to about 0.99999999976, not 1. A constructor that
  // normalised would change both values, and the exact comparisons below would fail.
  const geometry_msgs::Quaternion q(0, 0, 0.7071067811, 0.7071067811);
  EXPECT_EQ(q.x, 0.0);
  EXPECT_EQ(q.y, 0.0);
  EXPECT_EQ(q.z, 0.7071067811);
  EXPECT_EQ(q.w, 0.7071067811);
}

TEST(MessageRecords, CopyOfAStampedPoseIsIndependent) {
  geometry_msgs::PoseStamped source;
  source.header.frame_id = "map";
  source.pose.position.x = 1.0;

  // Changes both a string and a number in the copy, so shared storage of either kind would show up
  // in `source`.
  geometry_msgs::PoseStamped copy = source;
  copy.header.frame_id = "odom";
  copy.pose.position.x = 2.0;

  EXPECT_EQ(source.header.frame_id, "map");
  EXPECT_EQ(source.pose.position.x, 1.0);
}

// Height 1 with width 0 means one row of no points, which agrees with the zero steps and the empty
// data.
TEST(PointCloudRecords, DefaultCloudIsOneEmptyRow) {
  const sensor_msgs::PointCloud2 cloud;
  expectDefaultHeader(cloud.header);
  EXPECT_EQ(cloud.height, 1u);
  EXPECT_EQ(cloud.width, 0u);
  EXPECT_TRUE(cloud.fields.empty());
  EXPECT_FALSE(cloud.is_bigendian);
  EXPECT_EQ(cloud.point_step, 0u);
  EXPECT_EQ(cloud.row_step, 0u);
  EXPECT_TRUE(cloud.data.empty());
  EXPECT_FALSE(cloud.is_dense);

  const sensor_msgs::PointField field;
  EXPECT_TRUE(field.name.empty());
  EXPECT_EQ(field.offset, 0u);
  // Zero is none of the datatype codes, which start at 1 in the next test, so a default field has
  // no valid type until one is set.
  EXPECT_EQ(field.datatype, 0u);
  EXPECT_EQ(field.count, 0u);
}

TEST(PointCloudRecords, DatatypeCodesRunFromInt8ToFloat64) {
  using F = sensor_msgs::PointField;
  const int codes[] = {F::INT8,  F::UINT8,  F::INT16,   F::UINT16,
                       F::INT32, F::UINT32, F::FLOAT32, F::FLOAT64};
  // The array lists the codes in their numeric order, so INT8 at index 0 must be 1 and FLOAT64 at
  // index 7 must be 8.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(codes[i], i + 1) << "row " << i;
}

}  // namespace
