// Field iterators: finding fields and colour channels, walking the points, and refusing clouds
// whose walk would leave the data or misalign an element.
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include <sensor_msgs/point_cloud2_iterator.h>

#include "runtime_error_of.h"

namespace {

using sensor_msgs::PointCloud2;
using sensor_msgs::PointCloud2ConstIterator;
using sensor_msgs::PointCloud2Iterator;

// A cloud of `points` zeroed points laid out as "xyz" then "rgb": x, y, z at 0, 4, 8, rgb at 16,
// 32 bytes per point.
PointCloud2 xyzRgbCloud(std::uint64_t points) {
  PointCloud2 cloud;
  sensor_msgs::PointCloud2Modifier modifier(cloud);
  modifier.setPointCloud2FieldsByString(2, "xyz", "rgb");
  modifier.resize(points);
  return cloud;
}

template <typename Iterator>
int stepsToEnd(Iterator it) {
  int steps = 0;
  for (const Iterator end = it.end(); it != end; ++it) ++steps;
  return steps;
}

TEST(PointCloud2Iterator, FindsColourChannelsByByteOrder) {
  const struct {
    const char* channel;
    std::ptrdiff_t little_endian, big_endian;
  } rows[] = {{"r", 18, 17}, {"g", 17, 18}, {"b", 16, 19}, {"a", 19, 16}};
  PointCloud2 cloud = xyzRgbCloud(2);
  for (bool big_endian : {false, true}) {
    cloud.is_bigendian = big_endian;
    for (const auto& row : rows) {
      const std::ptrdiff_t want = big_endian ? row.big_endian : row.little_endian;
      PointCloud2Iterator<std::uint8_t> it(cloud, row.channel);
      EXPECT_EQ(&*it - cloud.data.data(), want) << "row " << row.channel << " big " << big_endian;
      ++it;
      EXPECT_EQ(&*it - cloud.data.data(), want + 32) << "row " << row.channel;
    }
  }
}

TEST(PointCloud2Iterator, PrefersAFieldNamedLikeAChannel) {
  PointCloud2 cloud = xyzRgbCloud(1);
  sensor_msgs::addPointField(cloud, "r", 1, sensor_msgs::PointField::UINT8, 28);
  PointCloud2ConstIterator<std::uint8_t> r(cloud, "r");
  EXPECT_EQ(&*r - cloud.data.data(), 28);
}

TEST(PointCloud2Iterator, RefusesAMissingFieldOrChannel) {
  const PointCloud2 cloud = xyzRgbCloud(1);
  EXPECT_EQ(runtimeErrorOf([&] { PointCloud2ConstIterator<float>(cloud, "w"); }),
            "Field w does not exist");
  EXPECT_EQ(runtimeErrorOf([] { PointCloud2ConstIterator<float>(PointCloud2{}, "x"); }),
            "Field x does not exist");

  PointCloud2 colourless;
  sensor_msgs::PointCloud2Modifier(colourless).setPointCloud2FieldsByString(1, "xyz");
  EXPECT_EQ(runtimeErrorOf([&] { PointCloud2Iterator<std::uint8_t>(colourless, "r"); }),
            "Field r does not exist");
}

TEST(PointCloud2Iterator, WritesFloatsAtTheFieldOffsets) {
  PointCloud2 cloud = xyzRgbCloud(1);
  PointCloud2Iterator<float> x(cloud, "x"), y(cloud, "y"), z(cloud, "z");
  *x = 1.0f;
  *y = 2.0f;
  *z = 3.0f;

  const float want[] = {1.0f, 2.0f, 3.0f};
  EXPECT_EQ(std::memcmp(cloud.data.data(), want, sizeof want), 0);
  for (int byte = 16; byte < 20; ++byte) EXPECT_EQ(cloud.data[byte], 0) << "byte " << byte;

  PointCloud2ConstIterator<float> read_z(cloud, "z");
  EXPECT_EQ(*read_z, 3.0f);
}

TEST(PointCloud2Iterator, WalksEachPointOnce) {
  for (std::uint64_t points : {0, 1, 5}) {
    const PointCloud2 cloud = xyzRgbCloud(points);
    EXPECT_EQ(stepsToEnd(PointCloud2ConstIterator<float>(cloud, "x")), static_cast<int>(points))
        << "row " << points;
    EXPECT_EQ(stepsToEnd(PointCloud2ConstIterator<std::uint8_t>(cloud, "a")),
              static_cast<int>(points))
        << "row " << points;
  }
}

TEST(PointCloud2Iterator, AcceptsAnyLayoutWithoutData) {
  PointCloud2 cloud;
  sensor_msgs::addPointField(cloud, "x", 1, sensor_msgs::PointField::FLOAT32, 100);
  EXPECT_EQ(stepsToEnd(PointCloud2Iterator<float>(cloud, "x")), 0);
}

// Clouds from outside whose walk would leave the data: each is refused when the iterator is made,
// by both iterators, with a message naming the sizes involved.
TEST(PointCloud2Iterator, RefusesMalformedClouds) {
  const struct {
    const char* name;
    std::size_t data_size;
    std::uint32_t point_step;
    const char* field;
    std::string message;
  } rows[] = {
      {"partial last point", 40, 32, "x",
       "Point cloud data size 40 is not a whole multiple of its point step 32"},
      {"zero point step", 32, 0, "x", "Point cloud has 32 bytes of data but a point step of 0"},
      {"point step beyond the signed range", 32, 3000000000u, "x",
       "Point cloud point step 3000000000 exceeds the largest supported step of 2147483647"},
      {"field partly outside", 30, 10, "z",
       "Field z at offset 8 with 4-byte elements does not fit in the point step 10"},
      {"field wholly outside", 32, 8, "z",
       "Field z at offset 8 with 4-byte elements does not fit in the point step 8"},
      {"channel outside", 34, 17, "a",
       "Field a at offset 19 with 4-byte elements does not fit in the point step 17"},
  };
  for (const auto& row : rows) {
    PointCloud2 cloud = xyzRgbCloud(1);
    cloud.data.resize(row.data_size);
    cloud.point_step = row.point_step;
    EXPECT_EQ(runtimeErrorOf([&] { PointCloud2Iterator<float>(cloud, row.field); }), row.message)
        << "row " << row.name;
    EXPECT_EQ(runtimeErrorOf([&] { PointCloud2ConstIterator<float>(cloud, row.field); }),
              row.message)
        << "row " << row.name;
  }
}

// A float or a double read through a misaligned reference is undefined behaviour, so a field whose
// elements would sit at such an address in any point is refused; its bytes can still be walked.
TEST(PointCloud2Iterator, RefusesFieldsNotAlignedForTheElementType) {
  const struct {
    const char* name;
    std::uint32_t offset;
    std::uint32_t point_step;
    std::string float_message;
  } rows[] = {
      {"odd offset", 1, 8,
       "Field v at offset 1 is not aligned for its 4-byte aligned elements in points of 8 bytes"},
      {"odd point step", 0, 6,
       "Field v at offset 0 is not aligned for its 4-byte aligned elements in points of 6 bytes"},
  };
  for (const auto& row : rows) {
    PointCloud2 cloud;
    sensor_msgs::addPointField(cloud, "v", 1, sensor_msgs::PointField::FLOAT32, row.offset);
    cloud.point_step = row.point_step;
    cloud.data.resize(3 * row.point_step);
    EXPECT_EQ(runtimeErrorOf([&] { PointCloud2Iterator<float>(cloud, "v"); }), row.float_message)
        << "row " << row.name;
    EXPECT_EQ(runtimeErrorOf([&] { PointCloud2ConstIterator<float>(cloud, "v"); }),
              row.float_message)
        << "row " << row.name;
    EXPECT_EQ(stepsToEnd(PointCloud2ConstIterator<std::uint8_t>(cloud, "v")), 3)
        << "row " << row.name;
  }
  // Alignment is that of the element type: a float at offset 4 is fine, a double there is not.
  PointCloud2 cloud = xyzRgbCloud(2);
  EXPECT_EQ(stepsToEnd(PointCloud2Iterator<float>(cloud, "y")), 2);
  EXPECT_EQ(runtimeErrorOf([&] { PointCloud2Iterator<double>(cloud, "y"); }),
            "Field y at offset 4 is not aligned for its 8-byte aligned elements in points of 32 "
            "bytes");
}

// set_field places an existing iterator on a field of a cloud, as its constructor does, and
// answers the field's offset; a field it cannot walk leaves the iterator where it was.
TEST(PointCloud2Iterator, SetFieldMovesTheIteratorOntoAFieldOfAnyCloud) {
  const PointCloud2 two = xyzRgbCloud(2);
  PointCloud2 three = xyzRgbCloud(3);
  three.is_bigendian = true;
  PointCloud2ConstIterator<std::uint8_t> it(two, "x");
  EXPECT_EQ(it.set_field(three, "g"), 18u);
  EXPECT_EQ(&*it - three.data.data(), 18);
  EXPECT_EQ(stepsToEnd(it), 3);

  EXPECT_EQ(runtimeErrorOf([&] { it.set_field(two, "w"); }), "Field w does not exist");
  EXPECT_EQ(&*it - three.data.data(), 18);

  PointCloud2Iterator<float> z(three, "x");
  EXPECT_EQ(z.set_field(three, "z"), 8u);
  *z = 5.0f;
  float stored;
  std::memcpy(&stored, three.data.data() + 8, sizeof stored);
  EXPECT_EQ(stored, 5.0f);
}

TEST(PointCloud2Iterator, AcceptsAnElementEndingAtThePointsEnd) {
  PointCloud2 cloud = xyzRgbCloud(3);
  cloud.point_step = 12;
  cloud.data.resize(36);
  EXPECT_EQ(stepsToEnd(PointCloud2Iterator<float>(cloud, "z")), 3);
}

}  // namespace
