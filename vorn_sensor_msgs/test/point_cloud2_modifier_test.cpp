// Point-cloud layout: field sizes, appending fields, laying out groups and resizing a cloud.
#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <sensor_msgs/point_cloud2_modifier.h>

#include "runtime_error_of.h"

namespace {

using sensor_msgs::PointCloud2;
using sensor_msgs::PointCloud2Modifier;
using sensor_msgs::PointField;

// Checks a field laid out from a group name. Such fields, colour included, are single FLOAT32
// values, so only the name and offset vary. The checks after the first print the name, which tells
// apart several calls in one test.
void expectField(const PointField& field, const std::string& name, std::uint32_t offset) {
  EXPECT_EQ(field.name, name);
  EXPECT_EQ(field.offset, offset) << name;
  EXPECT_EQ(field.datatype, PointField::FLOAT32) << name;
  EXPECT_EQ(field.count, 1u) << name;
}

// Datatype codes run from 1 to 8 without gaps. The pairs are plain numbers rather than PointField
// constants, so the test pins the codes themselves as well as the sizes.
TEST(SizeOfPointField, GivesEachTypeItsSizeAndRefusesOtherCodes) {
  const struct {
    int datatype;
    int size;
  } rows[] = {{1, 1}, {2, 1}, {3, 2}, {4, 2}, {5, 4}, {6, 4}, {7, 4}, {8, 8}};
  for (const auto& row : rows) {
    EXPECT_EQ(sensor_msgs::sizeOfPointField(row.datatype), row.size) << "row " << row.datatype;
  }
  // 0 and 9 lie just outside the valid range at either end. -1 shows that a negative code is
  // reported as passed, not wrapped to a large unsigned number.
  for (int code : {0, 9, -1}) {
    EXPECT_EQ(runtimeErrorOf([&] { sensor_msgs::sizeOfPointField(code); }),
              "PointField of type " + std::to_string(code) + " does not exist");
  }
}

// The returned end is the offset plus count times element size: 4 + 3 * 8 = 28. A caller can use
// it as the offset of the next field.
TEST(AddPointField, AppendsTheFieldAndReturnsTheByteAfterIt) {
  PointCloud2 cloud;
  EXPECT_EQ(sensor_msgs::addPointField(cloud, "intensity", 3, PointField::FLOAT64, 4), 28);
  // This must be an ASSERT, because indexing fields[0] below would be undefined if nothing had
  // been appended.
  ASSERT_EQ(cloud.fields.size(), 1u);
  EXPECT_EQ(cloud.fields[0].name, "intensity");
  EXPECT_EQ(cloud.fields[0].offset, 4u);
  EXPECT_EQ(cloud.fields[0].datatype, PointField::FLOAT64);
  EXPECT_EQ(cloud.fields[0].count, 3u);
}

// An unknown type does not undo the append: the call throws, yet the field stays in the cloud.
// This differs from a count, offset or end that does not fit, which leaves the fields untouched.
TEST(AddPointField, KeepsAFieldOfUnknownTypeAndThenThrows) {
  PointCloud2 cloud;
  EXPECT_EQ(runtimeErrorOf([&] { sensor_msgs::addPointField(cloud, "odd", 1, 9, 0); }),
            "PointField of type 9 does not exist");
  ASSERT_EQ(cloud.fields.size(), 1u);
  EXPECT_EQ(cloud.fields[0].datatype, 9u);
}

// Each group starts on a 16-byte boundary: x, y and z fill 12 bytes and are padded to 16, then rgb
// uses 4 bytes at 16 and is padded to 32. Laying out fields on an empty cloud sets only the point
// step; the row step and data stay empty until resize gives it points.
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

// The name decides only what the field is called: "rgba" is still one FLOAT32 in a 16-byte group.
TEST(PointCloud2Modifier, NamesAColourFieldAsPassed) {
  PointCloud2 cloud;
  PointCloud2Modifier(cloud).setPointCloud2FieldsByString(1, "rgba");
  ASSERT_EQ(cloud.fields.size(), 1u);
  expectField(cloud.fields[0], "rgba", 0);
  EXPECT_EQ(cloud.point_step, 16u);
}

// A new layout replaces the fields and resizes the data for the existing points, here from 2 * 16
// = 32 to 2 * 32 = 64 bytes. Bytes keep their position and are not moved to follow their fields,
// so byte 0 is still 7 although it now belongs to rgb instead of x. Added bytes are zero.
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

// Groups are handled in order and the old fields are dropped first. After the second failure the
// three fields are x, y and z, with rgb gone. The step of 16 suits either layout, since each is a
// single group.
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

// Counts, offsets, row steps and byte counts are computed in 64 bits; one that does not fit the
// record field meant to hold it throws, naming the field and the value, with the cloud as it was.
TEST(CloudLayout, RefusesSizesItsFieldsCannotHoldLeavingTheCloudUnchanged) {
  constexpr int kIntMax = std::numeric_limits<int>::max();
  // One refused change: width, height and point_step describe the cloud before it, and change
  // makes the call that must throw.
  struct Row {
    const char* name;
    std::uint32_t width, height, point_step;
    std::function<void(PointCloud2&)> change;
    std::string message;
  };
  // Gives a 16-byte point step, so the rows using it overflow through their width and height: 2^28
  // points make a row of exactly 2^32 bytes, one more than 32 bits hold. With 2^28 - 1 points the
  // row fits, and the total data size is what fails.
  const auto fields = [](PointCloud2& cloud) {
    PointCloud2Modifier(cloud).setPointCloud2FieldsByString(1, "xyz");
  };
  const Row rows[] = {
      {"a count that ends past the largest offset", 0, 1, 0,
       [](PointCloud2& c) {
         // The end is 2147483647 * 8 = 17179869176, which needs 64-bit arithmetic to be reported
         // correctly.
         sensor_msgs::addPointField(c, "big", kIntMax, PointField::FLOAT64, 0);
       },
       "Field big end 17179869176 does not fit the largest offset 2147483647"},
      {"an offset that ends past the largest offset", 0, 1, 0,
       [](PointCloud2& c) {
         sensor_msgs::addPointField(c, "far", 1, PointField::FLOAT32, kIntMax - 1);
       },
       "Field far end 2147483650 does not fit the largest offset 2147483647"},
      {"a negative count", 0, 1, 0,
       [](PointCloud2& c) { sensor_msgs::addPointField(c, "neg", -1, PointField::FLOAT32, 0); },
       "Field neg count -1 does not fit its unsigned field"},
      {"a negative offset", 0, 1, 0,
       [](PointCloud2& c) { sensor_msgs::addPointField(c, "neg", 1, PointField::FLOAT32, -4); },
       "Field neg offset -4 does not fit its unsigned field"},
      {"a row step past 32 bits", 1u << 28, 1, 0, fields,
       "Point cloud row_step 4294967296 (268435456 points of 16 bytes) does not fit its 32-bit "
       "field"},
      {"data past the largest byte vector", (1u << 28) - 1, 4294967295u, 0, fields,
       "Point cloud data size 18446744000695107600 does not fit its byte vector of at most " +
           std::to_string(std::vector<std::uint8_t>().max_size())},
      {"a point count past 32 bits", 0, 1, 16,
       [](PointCloud2& c) { PointCloud2Modifier(c).resize(1ull << 60); },
       "Point cloud point count 1152921504606846976 does not fit its 32-bit width"},
      {"a column past 32 bits", 1, 2, 16,
       [](PointCloud2& c) { PointCloud2Modifier(c).resize(1ull << 32); },
       "Point cloud point count 4294967296 does not fit its 32-bit height"},
      {"a resized row step past 32 bits", 0, 1, 16,
       [](PointCloud2& c) { PointCloud2Modifier(c).resize(1ull << 28); },
       "Point cloud row_step 4294967296 (268435456 points of 16 bytes) does not fit its 32-bit "
       "field"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    PointCloud2 cloud;
    cloud.width = row.width;
    cloud.height = row.height;
    cloud.point_step = row.point_step;
    // The row step of 7 and the three 0xAB bytes match none of the layouts being tried, so a
    // partial update before the throw would show in the checks below.
    cloud.row_step = 7;
    cloud.data.assign(3, 0xAB);
    sensor_msgs::addPointField(cloud, "old", 1, PointField::UINT8, 0);
    EXPECT_EQ(runtimeErrorOf([&] { row.change(cloud); }), row.message);
    // Laying out groups normally discards existing fields, so finding "old" alone also shows that
    // a refused layout did not replace them.
    EXPECT_EQ(cloud.fields.size(), 1u);
    EXPECT_EQ(cloud.fields.back().name, "old");
    EXPECT_EQ(cloud.width, row.width);
    EXPECT_EQ(cloud.height, row.height);
    EXPECT_EQ(cloud.point_step, row.point_step);
    EXPECT_EQ(cloud.row_step, 7u);
    EXPECT_EQ(cloud.data, std::vector<std::uint8_t>(3, 0xAB));
  }
}

// Height 1 keeps a row and puts the count in width; width 1 with another height keeps a column and
// puts it in height. The 2 by 4 grid becomes one row of 5. Each case ends with 5 * 16 = 80 bytes,
// but the column's row step stays at one point, 16.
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
    // The shape is set by hand after the layout call, which computes the row step itself, so
    // resize starts from exactly the values in the table.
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
