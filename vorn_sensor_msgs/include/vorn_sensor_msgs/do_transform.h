// Moving a whole point cloud into another frame in one call.
//
// `doTransform(in, out, transform)` writes to `out` a copy of `in` in which the "x", "y" and "z"
// of every point have been re-expressed through a record returned by
// `BufferCore::lookupTransform(target, source, time)`, with `source` the cloud's frame. Every
// other byte of every point, colour included, arrives unchanged, and so does the layout. The
// header takes its stamp and frame from the transform record and its `seq` from `in`.
//
// The arithmetic is single precision: the record's components are narrowed to float, and the
// rotation matrix is the unit-quaternion formula applied to the quaternion as given, without
// normalising it, so a quaternion that is not of unit length also scales and shears. Points are
// found by name; their fields may lie in any order at any offset, aligned for a float or not,
// and are read and written as floats whatever their declared type. `in` and `out` may be the same
// object.
//
// A cloud without an "x", "y" or "z" field throws std::runtime_error "Field <name> does not
// exist", and a cloud whose walk would leave its data throws std::runtime_error naming the
// fault. Either way `out` already holds the copy with its new header and no point has been
// transformed.
//
//   vorn::TransformStampedMsg t = buffer.lookupTransform("map", cloud.header.frame_id, stamp);
//   sensor_msgs::PointCloud2 in_map;
//   vorn::doTransform(cloud, in_map, t);   // stamped t.header.stamp, framed "map"

#ifndef VORN_SENSOR_MSGS_DO_TRANSFORM_H
#define VORN_SENSOR_MSGS_DO_TRANSFORM_H

#include <sensor_msgs/point_cloud2.h>

#include "vorn/transform_msgs.h"
#include "vorn_geometry_msgs/do_transform.h"
#include "vorn_sensor_msgs/vorn_sensor_msgs_export.h"

namespace vorn {

// The cloud copied into `out` with its points moved through `transform`, as described above.
template <>
VORN_SENSOR_MSGS_EXPORT void doTransform(const sensor_msgs::PointCloud2& in,
                                         sensor_msgs::PointCloud2& out,
                                         const TransformStampedMsg& transform);

}  // namespace vorn

#endif  // VORN_SENSOR_MSGS_DO_TRANSFORM_H
