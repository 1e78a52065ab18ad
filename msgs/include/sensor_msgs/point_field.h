// sensor_msgs::PointField: where one named field lies inside each point of a point cloud.
//
// A field is `count` elements of the type `datatype` (one of the codes below), starting `offset`
// bytes after the start of a point. Codes outside INT8..FLOAT64, 0 included, name no type. The
// record is plain data and checks nothing.

#ifndef SENSOR_MSGS_POINT_FIELD_H
#define SENSOR_MSGS_POINT_FIELD_H

#include <cstdint>
#include <string>

namespace sensor_msgs {

// One named field of every point of a cloud.
struct PointField {
  // Element type codes; their sizes in bytes are 1, 1, 2, 2, 4, 4, 4 and 8.
  static constexpr std::uint8_t INT8 = 1;
  static constexpr std::uint8_t UINT8 = 2;
  static constexpr std::uint8_t INT16 = 3;
  static constexpr std::uint8_t UINT16 = 4;
  static constexpr std::uint8_t INT32 = 5;
  static constexpr std::uint8_t UINT32 = 6;
  static constexpr std::uint8_t FLOAT32 = 7;
  static constexpr std::uint8_t FLOAT64 = 8;

  std::string name;           // the field's name, such as "x" or "rgb"
  std::uint32_t offset = 0;   // bytes from the start of a point to the field
  std::uint8_t datatype = 0;  // one of the type codes above
  std::uint32_t count = 0;    // number of elements
};

}  // namespace sensor_msgs

#endif  // SENSOR_MSGS_POINT_FIELD_H
