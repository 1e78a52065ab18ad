// Whole-cloud transformation in single precision.

#include "vorn_sensor_msgs/do_transform.h"

#include <Eigen/Geometry>

#include <cstring>

#include <sensor_msgs/point_cloud2_iterator.h>

namespace vorn {
namespace {

// The rotation matrix of `q` by the unit-quaternion formula, used on `q` as it is: a quaternion
// that is not of unit length gives a matrix that is not a rotation. Eigen leaves the result of
// its own conversion unspecified for such quaternions, so the formula is spelled out here.
Eigen::Matrix3f unnormalisedRotationMatrix(const Eigen::Quaternionf& q) {
  const float tx = 2 * q.x();
  const float ty = 2 * q.y();
  const float tz = 2 * q.z();
  Eigen::Matrix3f r;
  r << 1 - (ty * q.y() + tz * q.z()), tx * q.y() - tz * q.w(), tx * q.z() + ty * q.w(),
      tx * q.y() + tz * q.w(), 1 - (tx * q.x() + tz * q.z()), ty * q.z() - tx * q.w(),
      tx * q.z() - ty * q.w(), ty * q.z() + tx * q.w(), 1 - (tx * q.x() + ty * q.y());
  return r;
}

// The record's transform narrowed to float: p ↦ R·p + t.
Eigen::Affine3f affineOf(const TransformMsg& transform) {
  const QuaternionMsg& r = transform.rotation;
  const Vector3Msg& t = transform.translation;
  const Eigen::Quaternionf rotation(static_cast<float>(r.w), static_cast<float>(r.x),
                                    static_cast<float>(r.y), static_cast<float>(r.z));
  const Eigen::Translation3f translation(static_cast<float>(t.x), static_cast<float>(t.y),
                                         static_cast<float>(t.z));
  return translation * unnormalisedRotationMatrix(rotation);
}

// A float stored at any byte address. A cloud's fields need not be aligned for a float, and a
// float iterator refuses those that are not, so the coordinates are walked as four-byte cells
// and copied in and out.
struct FloatCell {
  unsigned char bytes[sizeof(float)];

  float get() const {
    float value;
    std::memcpy(&value, bytes, sizeof value);
    return value;
  }
  void set(float value) { std::memcpy(bytes, &value, sizeof value); }
};

}  // namespace

template <>
void doTransform(const sensor_msgs::PointCloud2& in, sensor_msgs::PointCloud2& out,
                 const TransformStampedMsg& transform) {
  // The copy carries every byte that is not a coordinate and the input's `seq`; when `out`
  // already has room for the data, copy assignment reuses it.
  out = in;
  detail::stampFromTransform(transform, out.header);

  const Eigen::Affine3f a = affineOf(transform.transform);

  // After the copy `out` holds the input's points, so the walk reads and writes the output alone:
  // one pass over one block of memory instead of two, and the same answer whether or not `in` and
  // `out` are one object. Making the iterators checks the cloud, so past this point every access
  // stays inside its data; a missing field throws here, after the copy.
  sensor_msgs::PointCloud2Iterator<FloatCell> x(out, "x");
  sensor_msgs::PointCloud2Iterator<FloatCell> y(out, "y");
  sensor_msgs::PointCloud2Iterator<FloatCell> z(out, "z");
  for (const auto end = x.end(); x != end; ++x, ++y, ++z) {
    const Eigen::Vector3f p = a * Eigen::Vector3f((*x).get(), (*y).get(), (*z).get());
    (*x).set(p.x());
    (*y).set(p.y());
    (*z).set(p.z());
  }
}

}  // namespace vorn
