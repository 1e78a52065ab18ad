// Point-cloud layout: field sizes, appending fields, laying out groups and resizing a cloud.
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include <sensor_msgs/point_cloud2_modifier.h>

#include "runtime_error_of.h"

namespace {

using sensor_msgs::PointCloud2;
using sensor_msgs::PointCloud2Modifier;
using sensor_msgs::PointField;

void expectField(const PointField& field, const std::string& name, std::uint32_t offset) {
  EXPECT_EQ(field.name, name);
  EXPECT_EQ(field.offset, offset) << name;
  EXPECT_EQ(field.datatype, PointField::FLOAT32) << name;
  EXPECT_EQ(field.count, 1u) << name;
}

TEST(SizeOfPointField, GivesEachTypeItsSizeAndRefusesOtherCodes) {
  const struct {
    int datatype;
    int size;
  } rows[] = {{1, 1}, {2, 1}, {3, 2}, {4, 2}, {5, 4}, {6, 4}, {7, 4}, {8, 8}};
  for (const auto& row : rows) {
    EXPECT_EQ(sensor_msgs::sizeOfPointField(row.datatype), row.size) << "row " << row.datatype;
  }
  for (int code : {0, 9, -1}) {
    EXPECT_EQ(runtimeErrorOf([&] { sensor_msgs::sizeOfPointField(code); }),
              "PointField of type " + std::to_string(code) + " does not exist");
  }
}

TEST(AddPointField, AppendsTheFieldAndReturnsTheByteAfterIt) {
  PointCloud2 cloud;
  EXPECT_EQ(sensor_msgs::addPointField(cloud, "intensity", 3, PointField::FLOAT64, 4), 28);
  ASSERT_EQ(cloud.fields.size(), 1u);
  EXPECT_EQ(cloud.fields[0].name, "intensity");
  EXPECT_EQ(cloud.fields[0].offset, 4u);
  EXPECT_EQ(cloud.fields[0].datatype, PointField::FLOAT64);
  EXPECT_EQ(cloud.fields[0].count, 3u);
}

TEST(AddPointField, KeepsAFieldOfUnknownTypeAndThenThrows) {
  PointCloud2 cloud;
  EXPECT_EQ(runtimeErrorOf([&] { sensor_msgs::addPointField(cloud, "odd", 1, 9, 0); }),
            "PointField of type 9 does not exist");
  ASSERT_EQ(cloud.fields.size(), 1u);
  EXPECT_EQ(cloud.fields[0].datatype, 9u);
}

TEST(PointCloud2Modifier, LaysOutPositionAndColourInSixteenByteGroups) {
  PointCloud2 cloud;
  PointCloud2Modifier modifier(cloud);
  modifier.setPointCloud2FieldsByString(2, "xyz", "rgb");

  ASSERT_EQ(cloud.fields.size(), 4u);
  expectField(cloud.fields[0], "x", 0);
  expectField(cloud.fields[1], "y", 4);
  expectField(cloud.fields[2], "z", 8);
  expectField(cloud.fields[3], "rgb", 16);
  EXPECT_EQ(cloud.point_step, 32u);
  EXPECT_EQ(cloud.row_step, 0u);
  EXPECT_TRUE(cloud.data.empty());

  modifier.resize(1);
  EXPECT_EQ(cloud.width, 1u);
  EXPECT_EQ(cloud.height, 1u);
  EXPECT_EQ(cloud.row_step, 32u);
  EXPECT_EQ(cloud.data, std::vector<std::uint8_t>(32, 0));
}

TEST(PointCloud2Modifier, NamesAColourFieldAsPassed) {
  PointCloud2 cloud;
  PointCloud2Modifier(cloud).setPointCloud2FieldsByString(1, "rgba");
  ASSERT_EQ(cloud.fields.size(), 1u);
  expectField(cloud.fields[0], "rgba", 0);
  EXPECT_EQ(cloud.point_step, 16u);
}

TEST(PointCloud2Modifier, ReplacesTheLayoutOfASizedCloudKeepingItsBytes) {
  PointCloud2 cloud;
  PointCloud2Modifier modifier(cloud);
  modifier.setPointCloud2FieldsByString(1, "xyz");
  modifier.resize(2);
  cloud.data[0] = 7;

  modifier.setPointCloud2FieldsByString(2, "rgb", "xyz");
  expectField(cloud.fields[0], "rgb", 0);
  expectField(cloud.fields[1], "x", 16);
  EXPECT_EQ(cloud.point_step, 32u);
  EXPECT_EQ(cloud.row_step, 64u);
  ASSERT_EQ(cloud.data.size(), 64u);
  EXPECT_EQ(cloud.data[0], 7);
  EXPECT_EQ(cloud.data[63], 0);
}

TEST(PointCloud2Modifier, RefusesAnUnknownGroupKeepingTheGroupsBeforeIt) {
  PointCloud2 cloud;
  PointCloud2Modifier modifier(cloud);
  EXPECT_EQ(runtimeErrorOf([&] { modifier.setPointCloud2FieldsByString(1, "normals"); }),
            "Field normals does not exist");
  EXPECT_TRUE(cloud.fields.empty());

  modifier.setPointCloud2FieldsByString(1, "rgb");
  EXPECT_EQ(runtimeErrorOf([&] { modifier.setPointCloud2FieldsByString(2, "xyz", "normals"); }),
            "Field normals does not exist");
  EXPECT_EQ(cloud.fields.size(), 3u);
  EXPECT_EQ(cloud.point_step, 16u);
}

TEST(PointCloud2Modifier, ResizeKeepsARowOrAColumnAndFlattensAnyOtherShape) {
  const struct {
    const char* name;
    std::uint32_t height, width, row_step;
    std::uint32_t want_height, want_width, want_row_step;
  } rows[] = {
      {"row", 1, 3, 48, 1, 5, 80},
      {"column", 3, 1, 16, 5, 1, 16},
      {"grid", 2, 4, 64, 1, 5, 80},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PointCloud2 cloud;
    PointCloud2Modifier modifier(cloud);
    modifier.setPointCloud2FieldsByString(1, "xyz");
    cloud.height = row.height;
    cloud.width = row.width;
    cloud.row_step = row.row_step;
    modifier.resize(5);
    EXPECT_EQ(cloud.height, row.want_height);
    EXPECT_EQ(cloud.width, row.want_width);
    EXPECT_EQ(cloud.row_step, row.want_row_step);
    EXPECT_EQ(cloud.data.size(), 80u);
  }
}

}  // namespace
