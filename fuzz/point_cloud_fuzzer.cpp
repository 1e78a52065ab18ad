// Hands arbitrary point clouds (any header, shape, field table and data, well formed or not) to
// the modifier, the field iterators and the whole-cloud doTransform. Every failure must be a
// plain std::runtime_error with one of the library's messages, and every success must keep its
// promises: a walk visits each point once, a layout matches its groups, and a transformed cloud
// differs from its input only in the x, y and z bytes, the same whether transformed in place or
// into another cloud.
#include <sensor_msgs/point_cloud2_iterator.h>
#include <sensor_msgs/point_cloud2_modifier.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <typeinfo>
#include <vector>

#include "fuzz_support.h"
#include "vorn_sensor_msgs/do_transform.h"

namespace {

using sensor_msgs::PointCloud2;
using vorn_fuzz::anyDouble;
using vorn_fuzz::check;
using vorn_fuzz::finding;
using vorn_fuzz::pick;

constexpr std::size_t kMaxData = 4096;

bool startsWith(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

// Whether `message` is one the iterators give for the field `name`: it does not exist, or the
// cloud's walk over it would leave the data. A message read through what() ends at the first
// NUL, so the expected texts are cut there too.
bool iteratorMessage(const std::string& message, const std::string& name) {
  const auto cut = [](const std::string& text) { return std::string(text.c_str()); };
  return message == cut("Field " + name + " does not exist") ||
         startsWith(message, cut("Field " + name + " at offset ")) ||
         startsWith(message, "Point cloud ");
}

// Runs `op`; a throw must be a plain std::runtime_error whose message `allowed` accepts.
// Returns whether it threw.
bool expectCloudError(const std::function<bool(const std::string&)>& allowed,
                      const std::function<void()>& op) {
  try {
    op();
  } catch (const std::runtime_error& e) {
    if (typeid(e) != typeid(std::runtime_error)) finding("exception of another type", e.what());
    if (!allowed(e.what())) finding("undocumented message", e.what());
    return true;
  } catch (...) {
    finding("exception not derived from std::runtime_error");
  }
  return false;
}

std::string fieldName(FuzzedDataProvider& in) {
  if (in.ConsumeBool()) return in.ConsumeRandomLengthString(12);
  return pick<const char*>(in, {"x", "y", "z", "rgb", "rgba", "r", "g", "b", "a", "intensity"});
}

uint32_t smallOrAny(FuzzedDataProvider& in, uint32_t small_limit) {
  return in.ConsumeBool() ? in.ConsumeIntegralInRange<uint32_t>(0, small_limit)
                          : in.ConsumeIntegral<uint32_t>();
}

PointCloud2 anyCloud(FuzzedDataProvider& in) {
  PointCloud2 cloud;
  cloud.header.seq = in.ConsumeIntegral<uint32_t>();
  cloud.header.frame_id = in.ConsumeRandomLengthString(8);
  cloud.height = smallOrAny(in, 4);
  cloud.width = smallOrAny(in, 16);
  cloud.is_bigendian = in.ConsumeBool();
  cloud.point_step = smallOrAny(in, 48);
  cloud.row_step =
      in.ConsumeBool() ? cloud.width * cloud.point_step : in.ConsumeIntegral<uint32_t>();
  cloud.is_dense = in.ConsumeBool();
  const int fields = in.ConsumeIntegralInRange<int>(0, 6);
  for (int i = 0; i < fields; ++i) {
    sensor_msgs::PointField field;
    field.name = fieldName(in);
    field.offset = smallOrAny(in, 48);
    field.datatype = in.ConsumeIntegral<uint8_t>();
    field.count = smallOrAny(in, 4);
    cloud.fields.push_back(field);
  }
  // Mostly data that matches the shape, sometimes any length at all.
  const uint64_t shaped = uint64_t{cloud.height} * cloud.row_step;
  const std::size_t size = in.ConsumeBool() && shaped <= kMaxData
                               ? static_cast<std::size_t>(shaped)
                               : in.ConsumeIntegralInRange<std::size_t>(0, 256);
  cloud.data = in.ConsumeBytes<uint8_t>(size);
  cloud.data.resize(size, 0x5a);
  return cloud;
}

bool sameLayout(const PointCloud2& a, const PointCloud2& b) {
  if (a.fields.size() != b.fields.size()) return false;
  for (std::size_t i = 0; i < a.fields.size(); ++i) {
    const sensor_msgs::PointField& f = a.fields[i];
    const sensor_msgs::PointField& g = b.fields[i];
    if (f.name != g.name || f.offset != g.offset || f.datatype != g.datatype ||
        f.count != g.count) {
      return false;
    }
  }
  return a.height == b.height && a.width == b.width && a.is_bigendian == b.is_bigendian &&
         a.point_step == b.point_step && a.row_step == b.row_step && a.is_dense == b.is_dense &&
         a.data.size() == b.data.size();
}

void layOut(FuzzedDataProvider& in, PointCloud2& cloud) {
  // Keep the byte block small: the modifier sizes it from height, width and point step.
  cloud.height = in.ConsumeIntegralInRange<uint32_t>(0, 4);
  cloud.width = in.ConsumeIntegralInRange<uint32_t>(0, 16);
  std::string groups[3];
  const int n = in.ConsumeIntegralInRange<int>(0, 3);
  for (int i = 0; i < n; ++i) {
    // The names travel as C strings: whatever follows a NUL is not part of them.
    groups[i] = in.ConsumeBool() ? in.ConsumeRandomLengthString(6).c_str()
                                 : pick<const char*>(in, {"xyz", "rgb", "rgba"});
  }
  const std::string* unknown = nullptr;
  for (int i = 0; i < n && unknown == nullptr; ++i) {
    if (groups[i] != "xyz" && groups[i] != "rgb" && groups[i] != "rgba") unknown = &groups[i];
  }
  sensor_msgs::PointCloud2Modifier modifier(cloud);
  const bool threw = expectCloudError(
      [&](const std::string& m) {
        return unknown != nullptr && m == "Field " + *unknown + " does not exist";
      },
      [&] {
        modifier.setPointCloud2FieldsByString(n, groups[0].c_str(), groups[1].c_str(),
                                              groups[2].c_str());
      });
  if (threw) return;
  check(unknown == nullptr, "unknown group accepted");
  check(cloud.point_step == 16u * static_cast<uint32_t>(n), "wrong point step");
  check(cloud.row_step == cloud.width * cloud.point_step, "wrong row step");
  check(cloud.data.size() == std::size_t{cloud.height} * cloud.row_step, "wrong data size");
  std::size_t expected_fields = 0;
  for (int i = 0; i < n; ++i) expected_fields += groups[i] == "xyz" ? 3 : 1;
  check(cloud.fields.size() == expected_fields, "wrong field count");
}

void resize(FuzzedDataProvider& in, PointCloud2& cloud) {
  const uint64_t n = in.ConsumeIntegralInRange<uint64_t>(0, 64);
  if (n * cloud.point_step > kMaxData) return;
  const PointCloud2 before = cloud;
  sensor_msgs::PointCloud2Modifier(cloud).resize(n);
  check(cloud.data.size() == n * before.point_step, "resize: wrong data size");
  const std::size_t kept = std::min(cloud.data.size(), before.data.size());
  check(kept == 0 || std::memcmp(cloud.data.data(), before.data.data(), kept) == 0,
        "resize lost data");
  if (before.height == 1 || before.width != 1) {
    check(cloud.height == 1 && cloud.width == n && cloud.row_step == n * before.point_step,
          "resize: wrong row shape");
  } else {
    check(cloud.height == n && cloud.width == 1 && cloud.row_step == before.row_step,
          "resize: wrong column shape");
  }
}

// Walks one field to its end, reading every element and writing through a writable iterator.
template <typename T, typename Iterator, typename Cloud>
void walk(Cloud& cloud, const std::string& name, bool write) {
  std::size_t steps = 0;
  expectCloudError([&](const std::string& m) { return iteratorMessage(m, name); },
                   [&] {
                     Iterator it(cloud, name);
                     for (const Iterator end = it.end(); it != end; ++it) {
                       check(++steps <= cloud.data.size(), "walk does not end");
                       T value = *it;
                       (void)value;
                       if constexpr (!std::is_const_v<std::remove_reference_t<decltype(*it)>>) {
                         if (write) *it = value;
                       }
                     }
                     const std::size_t points =
                         cloud.data.empty() ? 0 : cloud.data.size() / cloud.point_step;
                     check(steps == points, "walk did not visit every point once");
                   });
}

template <typename T>
void walkAs(FuzzedDataProvider& in, PointCloud2& cloud) {
  const std::string name = fieldName(in);
  if (in.ConsumeBool()) {
    walk<T, sensor_msgs::PointCloud2Iterator<T>>(cloud, name, in.ConsumeBool());
  } else {
    walk<T, sensor_msgs::PointCloud2ConstIterator<T>>(static_cast<const PointCloud2&>(cloud), name,
                                                      false);
  }
}

// The bytes doTransform may change: the four bytes of "x", "y" and "z" in every point.
std::vector<bool> coordinateBytes(const PointCloud2& cloud) {
  std::vector<bool> mask(cloud.data.size(), false);
  for (const char* name : {"x", "y", "z"}) {
    const std::size_t offset = sensor_msgs::impl::fieldOffset(cloud, name);
    for (std::size_t point = 0; point + offset + 4 <= cloud.data.size();
         point += cloud.point_step) {
      for (std::size_t i = 0; i < 4; ++i) mask[point + offset + i] = true;
    }
  }
  return mask;
}

void transform(FuzzedDataProvider& in, const PointCloud2& cloud) {
  vorn::TransformStampedMsg t;
  t.header.seq = in.ConsumeIntegral<uint32_t>();
  t.header.stamp = vorn::Time(in.ConsumeIntegral<uint32_t>(), in.ConsumeIntegral<uint32_t>());
  t.header.frame_id = in.ConsumeRandomLengthString(8);
  t.child_frame_id = cloud.header.frame_id;
  vorn::Vector3Msg& p = t.transform.translation;
  vorn::QuaternionMsg& q = t.transform.rotation;
  for (double* value : {&p.x, &p.y, &p.z, &q.x, &q.y, &q.z, &q.w}) *value = anyDouble(in);

  const auto allowed = [](const std::string& m) {
    return iteratorMessage(m, "x") || iteratorMessage(m, "y") || iteratorMessage(m, "z");
  };
  PointCloud2 out;
  if (in.ConsumeBool()) out = anyCloud(in);
  const bool threw = expectCloudError(allowed, [&] { vorn::doTransform(cloud, out, t); });

  // Whether it threw or not, out holds the copy with the new header.
  check(sameLayout(out, cloud), "transformed cloud has another layout");
  check(out.header.seq == cloud.header.seq && out.header.frame_id == t.header.frame_id &&
            out.header.stamp.sec == t.header.stamp.sec &&
            out.header.stamp.nsec == t.header.stamp.nsec,
        "transformed cloud has the wrong header");
  if (threw) {
    check(out.data == cloud.data, "a failed transform changed points");
  } else {
    const std::vector<bool> mask = coordinateBytes(cloud);
    for (std::size_t i = 0; i < cloud.data.size(); ++i) {
      check(mask[i] || out.data[i] == cloud.data[i], "a byte outside x, y, z changed");
    }
  }

  PointCloud2 in_place = cloud;
  const bool threw_in_place =
      expectCloudError(allowed, [&] { vorn::doTransform(in_place, in_place, t); });
  check(threw_in_place == threw && in_place.data == out.data,
        "transforming in place differs from transforming into another cloud");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  PointCloud2 cloud = anyCloud(in);
  while (in.remaining_bytes() > 0) {
    switch (in.ConsumeIntegralInRange<int>(0, 6)) {
      case 0:
        layOut(in, cloud);
        break;
      case 1:
        resize(in, cloud);
        break;
      case 2:
        walkAs<float>(in, cloud);
        break;
      case 3:
        walkAs<uint8_t>(in, cloud);
        break;
      case 4:
        walkAs<double>(in, cloud);
        break;
      case 5:
        walkAs<int16_t>(in, cloud);
        break;
      default:
        transform(in, cloud);
        break;
    }
  }
  return 0;
}
