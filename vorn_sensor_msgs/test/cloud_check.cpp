// A point cloud looked up and moved between two frames of a buffer, end to end.
#include <cstddef>
#include <cstdint>

#include <gtest/gtest.h>

#include <geometry_msgs/transform_stamped.h>
#include <vorn_geometry_msgs/vorn_geometry_msgs.h>
#include <vorn_sensor_msgs/vorn_sensor_msgs.h>

#include "vorn/buffer_core.h"

namespace {

constexpr float kTolerance = 1e-3f;

// A buffer keeping 10 s holding one transform: "B" in "A" at 2 s, a half turn about x at
// (10, 20, 30), inserted through the message record as a publisher would send it.
class CloudCheck : public ::testing::Test {
 protected:
  CloudCheck() : buffer_(vorn::Duration(10.0)) {
    geometry_msgs::TransformStamped t;
    t.header.stamp = robot::Time(2, 0);
    t.header.frame_id = "A";
    t.child_frame_id = "B";
    t.transform.translation.x = 10;
    t.transform.translation.y = 20;
    t.transform.translation.z = 30;
    t.transform.rotation = geometry_msgs::Quaternion(1, 0, 0, 0);
    EXPECT_TRUE(buffer_.setTransform(vorn::convertToTransformStampedMsg(t), "test", false));

    sensor_msgs::PointCloud2Modifier modifier(cloud_);
    modifier.setPointCloud2FieldsByString(2, "xyz", "rgb");
    modifier.resize(1);
    sensor_msgs::PointCloud2Iterator<float> x(cloud_, "x"), y(cloud_, "y"), z(cloud_, "z");
    *x = 1;
    *y = 2;
    *z = 3;
    cloud_.header.seq = 17;
    cloud_.header.stamp = robot::Time(2, 0);
    cloud_.header.frame_id = "A";
  }

  // The cloud in "B", through a fresh lookup.
  sensor_msgs::PointCloud2 cloudInB() const {
    sensor_msgs::PointCloud2 out;
    vorn::doTransform(cloud_, out, buffer_.lookupTransform("B", "A", vorn::Time(2, 0)));
    return out;
  }

  static void expectPoint(const sensor_msgs::PointCloud2& cloud, float x, float y, float z) {
    sensor_msgs::PointCloud2ConstIterator<float> xs(cloud, "x"), ys(cloud, "y"), zs(cloud, "z");
    ASSERT_TRUE(xs != xs.end());
    EXPECT_NEAR(*xs, x, kTolerance);
    EXPECT_NEAR(*ys, y, kTolerance);
    EXPECT_NEAR(*zs, z, kTolerance);
  }

  vorn::BufferCore buffer_;
  sensor_msgs::PointCloud2 cloud_;
};

TEST_F(CloudCheck, MovesThePointFromAIntoB) {
  // The lookup inverts the stored transform: (1, 2, 3) turned to (1, -2, -3), then shifted by
  // -R·t = (-10, 20, 30).
  expectPoint(cloudInB(), -9, 18, 27);
}

TEST_F(CloudCheck, GivesTheSameCloudWhenRepeated) {
  const sensor_msgs::PointCloud2 first = cloudInB();
  const sensor_msgs::PointCloud2 second = cloudInB();
  expectPoint(second, -9, 18, 27);
  EXPECT_EQ(second.data, first.data);
}

TEST_F(CloudCheck, KeepsTheLayoutAndTakesStampAndFrameFromTheLookup) {
  const sensor_msgs::PointCloud2 out = cloudInB();
  EXPECT_EQ(out.point_step, 32u);
  EXPECT_EQ(out.width, 1u);
  EXPECT_EQ(out.height, 1u);
  ASSERT_EQ(out.fields.size(), 4u);
  const char* const names[] = {"x", "y", "z", "rgb"};
  const std::uint32_t offsets[] = {0, 4, 8, 16};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(out.fields[i].name, names[i]) << "field " << i;
    EXPECT_EQ(out.fields[i].offset, offsets[i]) << "field " << i;
  }
  ASSERT_EQ(out.data.size(), 32u);
  for (std::size_t b = 16; b < 20; ++b) EXPECT_EQ(out.data[b], 0) << "rgb byte " << b;
  EXPECT_EQ(out.header.stamp, robot::Time(2, 0));
  EXPECT_EQ(out.header.frame_id, "B");
  EXPECT_EQ(out.header.seq, 17u);
}

}  // namespace
