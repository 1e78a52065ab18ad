// Text output of the geometry records, in the forms the library's own values and records use.
//
// Vectors and points are written "(x, y, z)", quaternions "(x, y, z, w)", poses "position: (...),
// orientation: (...)" and transforms "translation: (...), rotation: (...)". A stamped record is a
// block of lines, each ending in a newline: a first line naming the kind and the frame in
// brackets, then the stamp in seconds, then the payload, one line per part:
//
//   Point: [map]
//     stamp: 12.5
//     point: (1, 2, 0)
//
// `geometry_msgs::TransformStamped` writes the block of `vorn::TransformStampedMsg`, "Transform:
// [parent] -> [child]" first. Every number, the stamp included, is written in the stream's own
// format, so `std::fixed` and `std::setprecision(9)` give nanoseconds of a stamp. The
// declarations pull in only <iosfwd>; the definitions live in the library.
#ifndef VORN_GEOMETRY_MSGS_RECORD_OUTPUT_H
#define VORN_GEOMETRY_MSGS_RECORD_OUTPUT_H

#include <iosfwd>

#include <geometry_msgs/point.h>
#include <geometry_msgs/point_stamped.h>
#include <geometry_msgs/pose.h>
#include <geometry_msgs/pose_stamped.h>
#include <geometry_msgs/pose_with_covariance.h>
#include <geometry_msgs/pose_with_covariance_stamped.h>
#include <geometry_msgs/quaternion.h>
#include <geometry_msgs/quaternion_stamped.h>
#include <geometry_msgs/transform.h>
#include <geometry_msgs/transform_stamped.h>
#include <geometry_msgs/vector3.h>
#include <geometry_msgs/vector3_stamped.h>

#include "vorn_geometry_msgs/vorn_geometry_msgs_export.h"

namespace geometry_msgs {

// "(x, y, z)".
VORN_GEOMETRY_MSGS_EXPORT std::ostream& operator<<(std::ostream& os, const Vector3& v);
// "(x, y, z)".
VORN_GEOMETRY_MSGS_EXPORT std::ostream& operator<<(std::ostream& os, const Point& p);
// "(x, y, z, w)".
VORN_GEOMETRY_MSGS_EXPORT std::ostream& operator<<(std::ostream& os, const Quaternion& q);
// "position: (x, y, z), orientation: (x, y, z, w)".
VORN_GEOMETRY_MSGS_EXPORT std::ostream& operator<<(std::ostream& os, const Pose& pose);
// The pose as above, then ", covariance: (" and the 36 entries row by row, then ")".
VORN_GEOMETRY_MSGS_EXPORT std::ostream& operator<<(std::ostream& os, const PoseWithCovariance& p);
// "translation: (x, y, z), rotation: (x, y, z, w)".
VORN_GEOMETRY_MSGS_EXPORT std::ostream& operator<<(std::ostream& os, const Transform& t);

// The block "Point: [frame]", "  stamp: s", "  point: (x, y, z)".
VORN_GEOMETRY_MSGS_EXPORT std::ostream& operator<<(std::ostream& os, const PointStamped& p);
// The block "Vector3: [frame]", "  stamp: s", "  vector: (x, y, z)".
VORN_GEOMETRY_MSGS_EXPORT std::ostream& operator<<(std::ostream& os, const Vector3Stamped& v);
// The block "Quaternion: [frame]", "  stamp: s", "  quaternion: (x, y, z, w)".
VORN_GEOMETRY_MSGS_EXPORT std::ostream& operator<<(std::ostream& os, const QuaternionStamped& q);
// The block "Pose: [frame]", "  stamp: s", "  position: (...)", "  orientation: (...)".
VORN_GEOMETRY_MSGS_EXPORT std::ostream& operator<<(std::ostream& os, const PoseStamped& p);
// The block "PoseWithCovariance: [frame]", stamp, position and orientation lines as for a
// pose, then "  covariance: (...)" with the 36 entries row by row.
VORN_GEOMETRY_MSGS_EXPORT std::ostream& operator<<(std::ostream& os,
                                                   const PoseWithCovarianceStamped& p);
// The block "Transform: [parent] -> [child]", "  stamp: s", "  translation: (...)",
// "  rotation: (...)", as `vorn::TransformStampedMsg` writes it.
VORN_GEOMETRY_MSGS_EXPORT std::ostream& operator<<(std::ostream& os, const TransformStamped& t);

}  // namespace geometry_msgs

#endif  // VORN_GEOMETRY_MSGS_RECORD_OUTPUT_H
