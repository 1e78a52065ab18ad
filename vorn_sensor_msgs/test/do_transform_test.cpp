// Whole point clouds moved between frames.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <vorn_geometry_msgs/buffer.h>
#include <vorn_sensor_msgs/vorn_sensor_msgs.h>

#include "vorn/exceptions.h"

#include "runtime_error_of.h"

namespace {

using sensor_msgs::PointCloud2;
using Point = std::array<float, 3>;

// A transform record from "A" into "B", stamped 2 s, whose `seq` differs from every cloud's.
vorn::TransformStampedMsg transformOf(const vorn::Vector3Msg& translation,
                                      const vorn::QuaternionMsg& rotation) {
  vorn::TransformStampedMsg t;
  t.header.seq = 123;
  t.header.stamp = vorn::Time(2, 0);
  t.header.frame_id = "B";
  t.child_frame_id = "A";
  t.transform.translation = translation;
  t.transform.rotation = rotation;
  return t;
}

const vorn::TransformStampedMsg kHalfTurnAboutX = transformOf({10, 20, 30}, {1, 0, 0, 0});

// Resizes `cloud` to the points given and writes them through its "x", "y" and "z" fields. Every
// other byte holds a pattern first, so that a lost or shifted byte shows.
void setPoints(PointCloud2& cloud, const std::vector<Point>& points) {
  sensor_msgs::PointCloud2Modifier(cloud).resize(points.size());
  for (std::size_t i = 0; i < cloud.data.size(); ++i) {
    cloud.data[i] = static_cast<std::uint8_t>(7 * i + 1);
  }
  sensor_msgs::PointCloud2Iterator<float> x(cloud, "x"), y(cloud, "y"), z(cloud, "z");
  for (const Point& p : points) {
    *x = p[0];
    *y = p[1];
    *z = p[2];
    ++x, ++y, ++z;
  }
}

std::vector<Point> pointsOf(const PointCloud2& cloud) {
  std::vector<Point> points;
  sensor_msgs::PointCloud2ConstIterator<float> x(cloud, "x"), y(cloud, "y"), z(cloud, "z");
  for (; x != x.end(); ++x, ++y, ++z) points.push_back({*x, *y, *z});
  return points;
}

// A cloud laid out as "xyz" then "rgb": x, y, z at 0, 4, 8, rgb at 16, 32 bytes per point.
PointCloud2 xyzRgbCloud(const std::vector<Point>& points) {
  PointCloud2 cloud;
  sensor_msgs::PointCloud2Modifier(cloud).setPointCloud2FieldsByString(2, "xyz", "rgb");
  setPoints(cloud, points);
  return cloud;
}

// Expects the bytes of `out` outside its "x", "y" and "z" fields to equal those of `in`.
void expectSameNonCoordinateBytes(const PointCloud2& in, const PointCloud2& out) {
  ASSERT_EQ(out.data.size(), in.data.size());
  std::vector<bool> is_coordinate(in.point_step, false);
  for (const sensor_msgs::PointField& field : in.fields) {
    if (field.name != "x" && field.name != "y" && field.name != "z") continue;
    for (std::size_t b = 0; b < sizeof(float); ++b) is_coordinate[field.offset + b] = true;
  }
  for (std::size_t i = 0; i < in.data.size(); ++i) {
    if (is_coordinate[i % in.point_step]) continue;
    EXPECT_EQ(out.data[i], in.data[i]) << "byte " << i;
  }
}

void expectPoints(const std::vector<Point>& actual, const std::vector<Point>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    for (int c = 0; c < 3; ++c) {
      EXPECT_EQ(actual[i][c], expected[i][c]) << "point " << i << " coordinate " << c;
    }
  }
}

TEST(CloudDoTransform, RotatesEachPointThenTranslatesIt) {
  // Every expected value is exact in single precision.
  const struct {
    const char* name;
    vorn::TransformStampedMsg transform;
    std::vector<Point> in, out;
  } rows[] = {
      {"identity",
       transformOf({0, 0, 0}, {0, 0, 0, 1}),
       {{1.1f, -2.7e10f, 3.3e-30f}, {123456.7f, 1e-7f, -42.0f}},
       {{1.1f, -2.7e10f, 3.3e-30f}, {123456.7f, 1e-7f, -42.0f}}},
      {"pure translation",
       transformOf({1, 0, 0}, {0, 0, 0, 1}),
       {{0.5f, -2, 3}, {-1, 7.25f, -0.125f}},
       {{1.5f, -2, 3}, {0, 7.25f, -0.125f}}},
      {"half turn about x, then the translation",
       kHalfTurnAboutX,
       {{1, 2, 3}, {0, 0, 0}},
       {{11, 18, 27}, {10, 20, 30}}},
      // (0, 0, 1, 1) has length √2: used as given it scales as well as turns.
      {"quaternion not of unit length",
       transformOf({0, 0, 0}, {0, 0, 1, 1}),
       {{1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
       {{-1, 2, 0}, {-2, -1, 0}, {0, 0, 1}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string("row ") + row.name);
    const PointCloud2 in = xyzRgbCloud(row.in);
    PointCloud2 out;
    vorn::doTransform(in, out, row.transform);
    expectPoints(pointsOf(out), row.out);
  }
}

TEST(CloudDoTransform, KeepsLayoutAndOtherBytesAndTakesSeqFromTheInputAndStampFromTheTransform) {
  PointCloud2 in = xyzRgbCloud({{1, 2, 3}, {4, 5, 6}, {7, 8, 9}});
  in.header.seq = 7;
  in.header.stamp = robot::Time(99, 5);
  in.header.frame_id = "A";
  in.is_dense = true;
  // An output holding something else entirely, header included.
  PointCloud2 out = xyzRgbCloud({{0, 0, 0}});
  out.header.seq = 55;
  out.header.frame_id = "C";
  out.fields.pop_back();

  vorn::doTransform(in, out, kHalfTurnAboutX);

  EXPECT_EQ(out.header.seq, 7u);
  EXPECT_EQ(out.header.stamp, robot::Time(2, 0));
  EXPECT_EQ(out.header.frame_id, "B");
  EXPECT_EQ(out.height, in.height);
  EXPECT_EQ(out.width, 3u);
  EXPECT_EQ(out.point_step, 32u);
  EXPECT_EQ(out.row_step, in.row_step);
  EXPECT_EQ(out.is_bigendian, in.is_bigendian);
  EXPECT_TRUE(out.is_dense);
  ASSERT_EQ(out.fields.size(), in.fields.size());
  for (std::size_t i = 0; i < in.fields.size(); ++i) {
    EXPECT_EQ(out.fields[i].name, in.fields[i].name) << "field " << i;
    EXPECT_EQ(out.fields[i].offset, in.fields[i].offset) << "field " << i;
    EXPECT_EQ(out.fields[i].datatype, in.fields[i].datatype) << "field " << i;
    EXPECT_EQ(out.fields[i].count, in.fields[i].count) << "field " << i;
  }
  expectSameNonCoordinateBytes(in, out);
  expectPoints(pointsOf(out), {{11, 18, 27}, {14, 15, 24}, {17, 12, 21}});
}

TEST(CloudDoTransform, ReusesAnOutputDataBlockOfTheRightSize) {
  const PointCloud2 in = xyzRgbCloud({{1, 2, 3}, {4, 5, 6}});
  PointCloud2 out = in;
  const std::uint8_t* const block = out.data.data();
  vorn::doTransform(in, out, kHalfTurnAboutX);
  EXPECT_EQ(out.data.data(), block);
}

TEST(CloudDoTransform, GivesAnEmptyCloudItsNewHeaderAndNoPoints) {
  PointCloud2 in = xyzRgbCloud({});
  in.header.seq = 4;
  PointCloud2 out;
  vorn::doTransform(in, out, kHalfTurnAboutX);
  EXPECT_TRUE(out.data.empty());
  EXPECT_EQ(out.fields.size(), 4u);
  EXPECT_EQ(out.header.seq, 4u);
  EXPECT_EQ(out.header.stamp, robot::Time(2, 0));
  EXPECT_EQ(out.header.frame_id, "B");
}

TEST(CloudDoTransform, FindsTheCoordinatesByNameInAnyOrderAtAnyOffset) {
  PointCloud2 rgb_first;
  sensor_msgs::PointCloud2Modifier(rgb_first).setPointCloud2FieldsByString(2, "rgb", "xyz");

  // z, then a one-byte intensity, then x and y far apart, in a 28-byte point.
  PointCloud2 scattered;
  sensor_msgs::addPointField(scattered, "z", 1, sensor_msgs::PointField::FLOAT32, 0);
  sensor_msgs::addPointField(scattered, "intensity", 1, sensor_msgs::PointField::UINT8, 4);
  sensor_msgs::addPointField(scattered, "x", 1, sensor_msgs::PointField::FLOAT32, 12);
  sensor_msgs::addPointField(scattered, "y", 1, sensor_msgs::PointField::FLOAT32, 24);
  scattered.point_step = 28;

  const struct {
    const char* name;
    PointCloud2 layout;
  } rows[] = {{"rgb before xyz", rgb_first}, {"scattered", scattered}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string("row ") + row.name);
    PointCloud2 in = row.layout;
    setPoints(in, {{1, 2, 3}, {-1, 0, 5}});
    PointCloud2 out;
    vorn::doTransform(in, out, kHalfTurnAboutX);
    expectPoints(pointsOf(out), {{11, 18, 27}, {9, 20, 25}});
    expectSameNonCoordinateBytes(in, out);
  }
}

// A packed layout: a one-byte intensity, then x, y and z at offsets 1, 5 and 9 of a 13-byte point,
// so that no coordinate is aligned for a float. The points are written and read byte-wise.
TEST(CloudDoTransform, TransformsCoordinatesThatAreNotAlignedForAFloat) {
  PointCloud2 in;
  sensor_msgs::addPointField(in, "intensity", 1, sensor_msgs::PointField::UINT8, 0);
  sensor_msgs::addPointField(in, "x", 1, sensor_msgs::PointField::FLOAT32, 1);
  sensor_msgs::addPointField(in, "y", 1, sensor_msgs::PointField::FLOAT32, 5);
  sensor_msgs::addPointField(in, "z", 1, sensor_msgs::PointField::FLOAT32, 9);
  in.point_step = 13;
  const std::vector<Point> points = {{1, 2, 3}, {-1, 0, 5}};
  in.data.resize(points.size() * in.point_step);
  for (std::size_t i = 0; i < points.size(); ++i) {
    in.data[i * in.point_step] = static_cast<std::uint8_t>(200 + i);
    std::memcpy(&in.data[i * in.point_step + 1], points[i].data(), sizeof(Point));
  }

  PointCloud2 out;
  vorn::doTransform(in, out, kHalfTurnAboutX);

  std::vector<Point> moved(points.size());
  for (std::size_t i = 0; i < points.size(); ++i) {
    std::memcpy(moved[i].data(), &out.data[i * out.point_step + 1], sizeof(Point));
  }
  expectPoints(moved, {{11, 18, 27}, {9, 20, 25}});
  expectSameNonCoordinateBytes(in, out);
}

TEST(CloudDoTransform, TransformsInPlaceAsIntoASeparateCloud) {
  // A quarter turn about z: a point half written before it is read comes out wrong.
  const vorn::TransformStampedMsg quarter_turn =
      transformOf({1, -2, 0.5}, {0, 0, 0.70710678118654752, 0.70710678118654752});
  PointCloud2 cloud = xyzRgbCloud({{1, 2, 3}, {-4, 0.5f, 6}});
  cloud.header.seq = 9;
  PointCloud2 separate;
  vorn::doTransform(cloud, separate, quarter_turn);
  vorn::doTransform(cloud, cloud, quarter_turn);
  expectPoints(pointsOf(cloud), pointsOf(separate));
  EXPECT_EQ(cloud.data, separate.data);
  EXPECT_EQ(cloud.header.seq, 9u);
  EXPECT_EQ(cloud.header.frame_id, "B");
}

// Runs doTransform(in, out, kHalfTurnAboutX), expecting a std::runtime_error; returns its message.
std::string transformError(const PointCloud2& in, PointCloud2& out) {
  return runtimeErrorOf([&] { vorn::doTransform(in, out, kHalfTurnAboutX); });
}

// Expects `out` to be the untransformed copy of `in` under the transform's header.
void expectCopyWithNewHeader(const PointCloud2& in, const PointCloud2& out) {
  EXPECT_EQ(out.data, in.data);
  EXPECT_EQ(out.fields.size(), in.fields.size());
  EXPECT_EQ(out.point_step, in.point_step);
  EXPECT_EQ(out.header.seq, in.header.seq);
  EXPECT_EQ(out.header.stamp, robot::Time(2, 0));
  EXPECT_EQ(out.header.frame_id, "B");
}

TEST(CloudDoTransform, NamesAMissingCoordinateAfterCopyingTheCloud) {
  for (const char* missing : {"x", "y", "z"}) {
    SCOPED_TRACE(std::string("row ") + missing);
    PointCloud2 in;
    int offset = 0;
    for (const char* name : {"x", "y", "z"}) {
      if (std::string(name) == missing) continue;
      offset = sensor_msgs::addPointField(in, name, 1, sensor_msgs::PointField::FLOAT32, offset);
    }
    in.point_step = static_cast<std::uint32_t>(offset);
    sensor_msgs::PointCloud2Modifier(in).resize(2);
    in.data[0] = 0x3f;  // a byte that only a copy of the data carries
    in.header.seq = 6;
    PointCloud2 out;
    EXPECT_EQ(transformError(in, out), std::string("Field ") + missing + " does not exist");
    expectCopyWithNewHeader(in, out);
  }
}

TEST(CloudDoTransform, RefusesAMalformedCloudBeforeTouchingAPoint) {
  PointCloud2 ragged = xyzRgbCloud({{1, 2, 3}});
  ragged.data.resize(ragged.data.size() + 3);
  PointCloud2 stepless = xyzRgbCloud({{1, 2, 3}});
  stepless.point_step = 0;
  // z starts 2 bytes before the end of the point.
  PointCloud2 overhanging = xyzRgbCloud({{1, 2, 3}, {4, 5, 6}});
  overhanging.fields[2].offset = 30;
  // Points of 8 bytes, too short for the z at 8 that the layout still declares.
  PointCloud2 short_step = xyzRgbCloud({{1, 2, 3}, {4, 5, 6}});
  short_step.point_step = 8;

  const struct {
    const char* name;
    const PointCloud2& in;
  } rows[] = {{"data not a whole number of points", ragged},
              {"zero point step", stepless},
              {"field past the end of a point", overhanging},
              {"point step shorter than the fields", short_step}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string("row ") + row.name);
    PointCloud2 out;
    const std::string message = transformError(row.in, out);
    EXPECT_EQ(message.find("does not exist"), std::string::npos) << message;
    expectCopyWithNewHeader(row.in, out);
  }
}

// The application buffer moves a cloud through the same doTransform, looked up at the cloud's
// own stamp and frame.
TEST(CloudDoTransform, TheBufferMovesACloudAsDoTransformDoes) {
  vorn::Buffer buffer;
  buffer.setTransform(vorn::convertToTransformStamped(kHalfTurnAboutX), "test");
  PointCloud2 cloud = xyzRgbCloud({{1, 2, 3}, {-4, 0.5f, 6}});
  cloud.header.frame_id = "A";
  cloud.header.stamp = robot::Time(2, 0);
  cloud.header.seq = 9;

  const PointCloud2 moved = buffer.transform(cloud, "B");
  PointCloud2 expected;
  vorn::doTransform(cloud, expected, kHalfTurnAboutX);
  EXPECT_EQ(moved.header.frame_id, "B");
  EXPECT_EQ(moved.header.seq, 9u);
  EXPECT_EQ(pointsOf(moved), pointsOf(expected));
  EXPECT_EQ(moved.data, expected.data);

  cloud.header.frame_id = "nowhere";
  EXPECT_THROW(buffer.transform(cloud, "B"), vorn::LookupException);
}

}  // namespace
