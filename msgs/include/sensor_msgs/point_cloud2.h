// sensor_msgs::PointCloud2: a block of bytes holding many points, with the table of their fields.
//
// The cloud holds `height` rows of `width` points; each point takes `point_step` bytes of `data`
// and each row `row_step` bytes. `fields` says where each named field lies inside a point, and
// `is_bigendian` the byte order of the data. A well-formed cloud has row_step = width·point_step,
// data.size() = height·row_step and every field inside a point; the record itself checks none of
// this. The default cloud is one empty row (`height` 1, `width` 0) with no fields.
//
// sensor_msgs::PointCloud2Modifier lays out and sizes a cloud; the field iterators walk it
// (<sensor_msgs/point_cloud2_iterator.h>).

#ifndef SENSOR_MSGS_POINT_CLOUD2_H
#define SENSOR_MSGS_POINT_CLOUD2_H

#include <cstdint>
#include <vector>

#include <sensor_msgs/point_field.h>
#include <std_msgs/header.h>

namespace sensor_msgs {

// Rows of points packed into bytes, with the table of the fields inside each point.
struct PointCloud2 {
  std_msgs::Header header;         // when, and in which frame, the points hold
  std::uint32_t height = 1;        // number of rows
  std::uint32_t width = 0;         // points per row
  std::vector<PointField> fields;  // where each named field lies inside a point
  bool is_bigendian = false;       // byte order of `data`
  std::uint32_t point_step = 0;    // bytes per point
  std::uint32_t row_step = 0;      // bytes per row
  std::vector<std::uint8_t> data;  // the points, row after row
  bool is_dense = false;           // carried along, never interpreted
};

}  // namespace sensor_msgs

#endif  // SENSOR_MSGS_POINT_CLOUD2_H
