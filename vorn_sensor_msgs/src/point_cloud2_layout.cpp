// Point-cloud layout, field lookup and the check that keeps every field walk inside its data.

#include <cstdarg>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <sensor_msgs/point_cloud2_iterator.h>
#include <sensor_msgs/point_cloud2_modifier.h>

namespace sensor_msgs {
namespace {

std::runtime_error noSuchField(const std::string& name) {
  return std::runtime_error("Field " + name + " does not exist");
}

// Byte of channel `name` inside a packed colour, or -1 if `name` is no channel. The colour is
// stored as b, g, r, a from the lowest byte up, so the position depends on the byte order.
int channelByte(const std::string& name, bool is_bigendian) {
  if (name == "r") return is_bigendian ? 1 : 2;
  if (name == "g") return is_bigendian ? 2 : 1;
  if (name == "b") return is_bigendian ? 3 : 0;
  if (name == "a") return is_bigendian ? 0 : 3;
  return -1;
}

std::runtime_error noSuchType(int datatype) {
  return std::runtime_error("PointField of type " + std::to_string(datatype) + " does not exist");
}

// Layout values are computed in 64 bits and refused, naming what and the value, before they are
// written to a record field too narrow for them.
std::runtime_error doesNotFit(const std::string& what, const std::string& value,
                              const std::string& field) {
  return std::runtime_error(what + " " + value + " does not fit " + field);
}

// `end`, the byte after a field or group named `name`, as the int offsets of the layout carry it.
int checkedEnd(const std::string& name, std::int64_t end) {
  if (end > std::numeric_limits<int>::max()) {
    throw doesNotFit("Field " + name + " end", std::to_string(end),
                     "the largest offset " + std::to_string(std::numeric_limits<int>::max()));
  }
  return static_cast<int>(end);
}

// The row_step of `points` points of `point_step` bytes; `points` fits in 32 bits, so the
// product cannot wrap.
std::uint32_t rowStepOf(std::uint64_t points, std::uint32_t point_step) {
  const std::uint64_t row_step = points * point_step;
  if (row_step > std::numeric_limits<std::uint32_t>::max()) {
    throw doesNotFit("Point cloud row_step",
                     std::to_string(row_step) + " (" + std::to_string(points) + " points of " +
                         std::to_string(point_step) + " bytes)",
                     "its 32-bit field");
  }
  return static_cast<std::uint32_t>(row_step);
}

// The size of `count` blocks of `block` bytes, each below 2^32, as the cloud's data can hold it.
std::size_t dataSizeOf(const PointCloud2& cloud, std::uint64_t count, std::uint64_t block) {
  const std::uint64_t bytes = count * block;
  if (bytes > cloud.data.max_size()) {
    throw doesNotFit("Point cloud data size", std::to_string(bytes),
                     "its byte vector of at most " + std::to_string(cloud.data.max_size()));
  }
  return static_cast<std::size_t>(bytes);
}

// The element size of a type code, 0 for a code that names no type.
int elementSize(int datatype) {
  switch (datatype) {
    case PointField::INT8:
    case PointField::UINT8:
      return 1;
    case PointField::INT16:
    case PointField::UINT16:
      return 2;
    case PointField::INT32:
    case PointField::UINT32:
    case PointField::FLOAT32:
      return 4;
    case PointField::FLOAT64:
      return 8;
    default:
      return 0;
  }
}

// Appends one field group at `offset` and returns the offset after the group, padding included.
int addFieldGroup(PointCloud2& cloud, const std::string& group, int offset) {
  constexpr int kFloat = PointField::FLOAT32;
  if (group == "xyz") {
    for (const char* axis : {"x", "y", "z"}) offset = addPointField(cloud, axis, 1, kFloat, offset);
    return checkedEnd(group, std::int64_t{offset} + elementSize(kFloat));
  }
  if (group == "rgb" || group == "rgba") {
    offset = addPointField(cloud, group, 1, kFloat, offset);
    return checkedEnd(group, std::int64_t{offset} + 3 * elementSize(kFloat));
  }
  throw noSuchField(group);
}

}  // namespace

int sizeOfPointField(int datatype) {
  const int size = elementSize(datatype);
  if (size == 0) throw noSuchType(datatype);
  return size;
}

int addPointField(PointCloud2& cloud, const std::string& name, int count, int datatype,
                  int offset) {
  if (count < 0) {
    throw doesNotFit("Field " + name + " count", std::to_string(count), "its unsigned field");
  }
  if (offset < 0) {
    throw doesNotFit("Field " + name + " offset", std::to_string(offset), "its unsigned field");
  }
  const int size = elementSize(datatype);
  const int end = checkedEnd(name, std::int64_t{offset} + std::int64_t{count} * size);
  PointField field;
  field.name = name;
  field.offset = static_cast<std::uint32_t>(offset);
  field.datatype = static_cast<std::uint8_t>(datatype);
  field.count = static_cast<std::uint32_t>(count);
  cloud.fields.push_back(field);
  // An unknown type is appended first and refused after, as documented.
  if (size == 0) throw noSuchType(datatype);
  return end;
}

void PointCloud2Modifier::setPointCloud2FieldsByString(int n, ...) {
  // Read every name first, so that an unknown one can throw with the argument list closed.
  std::vector<const char*> groups;
  groups.reserve(n > 0 ? static_cast<std::size_t>(n) : 0);
  va_list names;
  va_start(names, n);
  for (int i = 0; i < n; ++i) groups.push_back(va_arg(names, const char*));
  va_end(names);

  // Laid out aside, so that sizes the cloud cannot hold are refused with the cloud unchanged. An
  // unknown group still leaves the groups before it in the cloud's table.
  PointCloud2 layout;
  layout.fields.reserve(groups.size());
  int offset = 0;
  try {
    for (const char* group : groups) offset = addFieldGroup(layout, group, offset);
  } catch (...) {
    cloud_.fields = std::move(layout.fields);
    throw;
  }
  const auto point_step = static_cast<std::uint32_t>(offset);
  const std::uint32_t row_step = rowStepOf(cloud_.width, point_step);
  const std::size_t data_size = dataSizeOf(cloud_, cloud_.height, row_step);

  cloud_.fields = std::move(layout.fields);
  cloud_.point_step = point_step;
  cloud_.row_step = row_step;
  cloud_.data.resize(data_size);
}

void PointCloud2Modifier::resize(std::uint64_t n) {
  // Only a true column keeps its shape; a row and any other shape both end as the single row.
  const bool column = cloud_.width == 1 && cloud_.height != 1;
  if (n > std::numeric_limits<std::uint32_t>::max()) {
    throw doesNotFit("Point cloud point count", std::to_string(n),
                     column ? "its 32-bit height" : "its 32-bit width");
  }
  const std::uint32_t row_step = column ? cloud_.row_step : rowStepOf(n, cloud_.point_step);
  cloud_.data.resize(dataSizeOf(cloud_, n, cloud_.point_step));
  if (column) {
    cloud_.height = static_cast<std::uint32_t>(n);
    return;
  }
  cloud_.height = 1;
  cloud_.width = static_cast<std::uint32_t>(n);
  cloud_.row_step = row_step;
}

namespace impl {

std::size_t fieldOffset(const PointCloud2& cloud, const std::string& field_name) {
  for (const PointField& field : cloud.fields) {
    if (field.name == field_name) return field.offset;
  }
  const int channel = channelByte(field_name, cloud.is_bigendian);
  if (channel >= 0) {
    for (const PointField& field : cloud.fields) {
      if (field.name == "rgb" || field.name == "rgba") {
        return std::size_t{field.offset} + static_cast<std::size_t>(channel);
      }
    }
  }
  throw noSuchField(field_name);
}

void checkWalkStaysInside(const PointCloud2& cloud, const std::string& field_name,
                          std::size_t offset, std::size_t element_size, std::size_t alignment) {
  const std::size_t size = cloud.data.size();
  const std::size_t step = cloud.point_step;
  if (size == 0) return;
  if (step == 0) {
    throw std::runtime_error("Point cloud has " + std::to_string(size) +
                             " bytes of data but a point step of 0");
  }
  if (step > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw std::runtime_error("Point cloud point step " + std::to_string(step) +
                             " exceeds the largest supported step of " +
                             std::to_string(std::numeric_limits<std::int32_t>::max()));
  }
  if (size % step != 0) {
    throw std::runtime_error("Point cloud data size " + std::to_string(size) +
                             " is not a whole multiple of its point step " + std::to_string(step));
  }
  if (offset + element_size > step) {
    throw std::runtime_error("Field " + field_name + " at offset " + std::to_string(offset) +
                             " with " + std::to_string(element_size) +
                             "-byte elements does not fit in the point step " +
                             std::to_string(step));
  }
  // The data starts where the allocator put it; every point then starts a whole step later.
  const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(cloud.data.data()) + offset;
  if (first % alignment != 0 || step % alignment != 0) {
    throw std::runtime_error("Field " + field_name + " at offset " + std::to_string(offset) +
                             " is not aligned for its " + std::to_string(alignment) +
                             "-byte aligned elements in points of " + std::to_string(step) +
                             " bytes");
  }
}

}  // namespace impl
}  // namespace sensor_msgs
