// Point-cloud layout: the sizes of field types, appending fields, and laying out a whole cloud.
//
// sizeOfPointField(datatype)  the size in bytes of one element of a PointField type code
// addPointField(...)          appends one field and returns the first free byte after it
// PointCloud2Modifier         lays out a cloud's fields from group names and sets its point count
//
//   sensor_msgs::PointCloud2 cloud;
//   sensor_msgs::PointCloud2Modifier modifier(cloud);
//   modifier.setPointCloud2FieldsByString(2, "xyz", "rgb");  // x, y, z at 0, 4, 8; rgb at 16
//   modifier.resize(100);                                    // 100 zeroed points of 32 bytes

#ifndef SENSOR_MSGS_POINT_CLOUD2_MODIFIER_H
#define SENSOR_MSGS_POINT_CLOUD2_MODIFIER_H

#include <cstdint>
#include <string>

#include <sensor_msgs/point_cloud2.h>
#include <vorn_sensor_msgs/vorn_sensor_msgs_export.h>

namespace sensor_msgs {

// sizeOfPointField()
//
// Returns the size in bytes of one element of the type `datatype` (a PointField code, INT8 to
// FLOAT64). Any other code, 0 included, throws std::runtime_error
// "PointField of type <code> does not exist".
VORN_SENSOR_MSGS_EXPORT int sizeOfPointField(int datatype);

// addPointField()
//
// Appends a field `name` of `count` elements of `datatype` at `offset` to the cloud's field table
// and returns offset + count·sizeOfPointField(datatype), the first byte after the field. The field
// is appended before its size is looked up: an unknown datatype leaves it in place and throws.
// A negative count or offset, or an end beyond the largest int, throws std::runtime_error naming
// the field and the value ("Field big end 17179869176 does not fit the largest offset
// 2147483647") with nothing appended.
VORN_SENSOR_MSGS_EXPORT int addPointField(PointCloud2& cloud, const std::string& name, int count,
                                          int datatype, int offset);

// PointCloud2Modifier
//
// Lays out and sizes the one cloud it refers to; it holds nothing else, and the cloud must outlive
// it. Every field it creates is a single FLOAT32.
class VORN_SENSOR_MSGS_EXPORT PointCloud2Modifier {
 public:
  // A modifier of `cloud`, which it neither copies nor changes until asked.
  explicit PointCloud2Modifier(PointCloud2& cloud) : cloud_(cloud) {}

  // Replaces the field table with the groups named by the `n` further arguments, each a
  // NUL-terminated string, packed from offset 0 in the order given. Each group takes 16 bytes:
  // "xyz" is the fields x, y and z at +0, +4 and +8 and four bytes of padding; "rgb" or "rgba" is
  // one packed colour field of that name at +0 and twelve bytes of padding. Then point_step is the
  // packed size, row_step = width·point_step with the current width, and data is resized to
  // height·row_step bytes, keeping existing bytes and zeroing new ones.
  //
  // Any other name throws std::runtime_error "Field <name> does not exist"; the groups before it
  // stay in the table, and point_step, row_step and data keep their old values. Sizes are
  // computed in 64 bits: a row_step beyond 32 bits or data beyond the largest byte vector throws
  // std::runtime_error naming the field and the value, with the cloud unchanged.
  void setPointCloud2FieldsByString(int n, ...);

  // Sets the number of points to `n`: data becomes n·point_step bytes (new bytes zero). A single
  // row (height 1) gets width n; a single column (width 1, height above 1) gets height n and keeps
  // its row_step; any other shape becomes the single row of n points. A single row's row_step
  // becomes n·point_step. An `n` beyond 32 bits, a row_step beyond 32 bits or data beyond the
  // largest byte vector throws std::runtime_error naming the field and the value ("Point cloud
  // point count 1152921504606846976 does not fit its 32-bit width"), with the cloud unchanged.
  void resize(std::uint64_t n);

 private:
  PointCloud2& cloud_;
};

}  // namespace sensor_msgs

#endif  // SENSOR_MSGS_POINT_CLOUD2_MODIFIER_H
