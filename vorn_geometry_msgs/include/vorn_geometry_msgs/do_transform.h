// Applying a looked-up transform to points, vectors, rotations, poses, transforms and pose
// covariances.
//
// `doTransform(in, out, transform)` re-expresses `in`, given in the transform's child frame, in
// its parent frame: for a record returned by `BufferCore::lookupTransform(target, source, time)`
// that takes a pose in `source` to the same pose in `target`. The caller looks up, then applies;
// nothing here calls the buffer (`vorn::Buffer::transform` does both). Stamped outputs take their
// stamp and frame from the transform's header and keep the `seq` already in `out`; the input
// header is not read. Every form reads its input before it writes its output, so `in` and `out`
// may be the same object.
//
// What moves how: a point (`Point`, `PointStamped`) is rotated and translated; a free vector
// (`Vector3`, `Vector3Stamped`) is only rotated; a rotation (`Quaternion`, `QuaternionStamped`)
// is turned by the transform's rotation, R · q; a pose or a transform (`Pose`, `PoseStamped`,
// `PoseWithCovarianceStamped`, `Transform`, `TransformStamped`) is composed with it, and a
// stamped transform keeps its `child_frame_id`.
//
// `doTransform` is one template with a specialisation per record; other record families (point
// clouds, for instance) add their own specialisations beside their records. A type without one
// fails to compile with a message that names the records supported, never at link time.
//
// `transformCovariance` rotates a 6x6 pose covariance (row-major, position rows and columns 0-2,
// orientation 3-5) by the transform's rotation: each 3x3 block B becomes R · B · Rᵀ. The
// translation changes nothing, no lever-arm terms are added and nothing is symmetrised.
//
//   vorn::TransformStampedMsg t = buffer.lookupTransform("map", "robot", vorn::Time());
//   geometry_msgs::PoseStamped in_map;
//   vorn::doTransform(pose_in_robot, in_map, t);   // stamped t.header.stamp, framed "map"
#ifndef VORN_GEOMETRY_MSGS_DO_TRANSFORM_H
#define VORN_GEOMETRY_MSGS_DO_TRANSFORM_H

#include <array>
#include <initializer_list>

#include <type_traits>

#include <geometry_msgs/point.h>
#include <geometry_msgs/point_stamped.h>
#include <geometry_msgs/pose.h>
#include <geometry_msgs/pose_stamped.h>
#include <geometry_msgs/pose_with_covariance_stamped.h>
#include <geometry_msgs/quaternion.h>
#include <geometry_msgs/quaternion_stamped.h>
#include <geometry_msgs/transform.h>
#include <geometry_msgs/transform_stamped.h>
#include <geometry_msgs/vector3.h>
#include <geometry_msgs/vector3_stamped.h>
#include <std_msgs/header.h>

#include "vorn/matrix3x3.h"
#include "vorn/quaternion.h"
#include "vorn/transform.h"
#include "vorn/transform_msgs.h"
#include "vorn/vector3.h"
#include "vorn_geometry_msgs/conversions.h"

namespace vorn {

namespace detail {
template <class T>
struct NoDoTransform : std::false_type {};
}  // namespace detail

// doTransform(in, out, transform): `in` re-expressed through `transform`, written to `out`.
// Defined only for the records that specialise it; any other type stops the compilation here.
template <class T>
void doTransform(const T& in, T& out, const TransformStampedMsg& transform) {
  static_assert(detail::NoDoTransform<T>::value,
                "vorn::doTransform has no form for this type. It takes the geometry_msgs records "
                "Point, Vector3, Quaternion, Pose, Transform and their Stamped forms, "
                "PoseWithCovarianceStamped, and sensor_msgs::PointCloud2 once "
                "<vorn_sensor_msgs/do_transform.h> is included.");
  (void)in;
  (void)out;
  (void)transform;
}

// transformCovariance(covariance, transform): each of the four 3x3 blocks of the row-major 6x6
// `covariance` turned into R · B · Rᵀ, with R the basis of `transform`.
inline std::array<double, 36> transformCovariance(const std::array<double, 36>& covariance,
                                                  const Transform& transform) {
  const Matrix3x3& r = transform.getBasis();
  const Matrix3x3 r_transposed = r.transpose();
  std::array<double, 36> out;
  for (const int row : {0, 3}) {
    for (const int col : {0, 3}) {
      const auto at = [row, col](int i, int j) { return 6 * (row + i) + col + j; };
      const Matrix3x3 block(covariance[at(0, 0)], covariance[at(0, 1)], covariance[at(0, 2)],
                            covariance[at(1, 0)], covariance[at(1, 1)], covariance[at(1, 2)],
                            covariance[at(2, 0)], covariance[at(2, 1)], covariance[at(2, 2)]);
      const Matrix3x3 rotated = (r * block) * r_transposed;
      for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) out[at(i, j)] = rotated[i][j];
      }
    }
  }
  return out;
}

namespace detail {

// Writes x · in to `out`; `in` is read in full first, so the two may be one object.
inline void transformPose(const geometry_msgs::Pose& in, geometry_msgs::Pose& out,
                          const Transform& x) {
  Vector3 position;
  fromMsg(in.position, position);
  Quaternion orientation;
  fromMsg(in.orientation, orientation);
  toMsg(x * Transform(orientation, position), out);
}

// Stamps and frames `header` from the transform record; its `seq` stays as it was.
inline void stampFromTransform(const TransformStampedMsg& transform, std_msgs::Header& header) {
  header.stamp = convertTime(transform.header.stamp);
  header.frame_id = transform.header.frame_id;
}

// The rotation of the record, its four numbers as stored.
inline Quaternion rotationOfRecord(const TransformStampedMsg& transform) {
  const QuaternionMsg& r = transform.transform.rotation;
  return Quaternion(r.x, r.y, r.z, r.w);
}

}  // namespace detail

// The point moved through the transform: R · p + t. The header and child frame are not used.
template <>
inline void doTransform(const geometry_msgs::Point& in, geometry_msgs::Point& out,
                        const TransformStampedMsg& transform) {
  Vector3 p;
  fromMsg(in, p);
  toMsg(convertToTransform(transform)(p), out);
}

// The free vector turned by the transform's rotation alone: R · v.
template <>
inline void doTransform(const geometry_msgs::Vector3& in, geometry_msgs::Vector3& out,
                        const TransformStampedMsg& transform) {
  Vector3 v;
  fromMsg(in, v);
  out = toMsg(quatRotate(detail::rotationOfRecord(transform).normalized(), v));
}

// The rotation turned by the transform's: R · q, not renormalised.
template <>
inline void doTransform(const geometry_msgs::Quaternion& in, geometry_msgs::Quaternion& out,
                        const TransformStampedMsg& transform) {
  out = toMsg(detail::rotationOfRecord(transform) * convertQuaternion(in));
}

// The transform composed after the looked-up one: T · in.
template <>
inline void doTransform(const geometry_msgs::Transform& in, geometry_msgs::Transform& out,
                        const TransformStampedMsg& transform) {
  Transform x;
  fromMsg(in, x);
  out = toMsg(convertToTransform(transform) * x);
}

// The stamped point moved as above, stamped and framed from the transform record.
template <>
inline void doTransform(const geometry_msgs::PointStamped& in, geometry_msgs::PointStamped& out,
                        const TransformStampedMsg& transform) {
  doTransform(in.point, out.point, transform);
  detail::stampFromTransform(transform, out.header);
}

// The stamped free vector turned as above, stamped and framed from the transform record.
template <>
inline void doTransform(const geometry_msgs::Vector3Stamped& in, geometry_msgs::Vector3Stamped& out,
                        const TransformStampedMsg& transform) {
  doTransform(in.vector, out.vector, transform);
  detail::stampFromTransform(transform, out.header);
}

// The stamped rotation turned as above, stamped and framed from the transform record.
template <>
inline void doTransform(const geometry_msgs::QuaternionStamped& in,
                        geometry_msgs::QuaternionStamped& out,
                        const TransformStampedMsg& transform) {
  doTransform(in.quaternion, out.quaternion, transform);
  detail::stampFromTransform(transform, out.header);
}

// The stamped transform composed as above: its parent becomes the transform's parent, with the
// transform's stamp, and its child frame stays its own.
template <>
inline void doTransform(const geometry_msgs::TransformStamped& in,
                        geometry_msgs::TransformStamped& out,
                        const TransformStampedMsg& transform) {
  doTransform(in.transform, out.transform, transform);
  out.child_frame_id = in.child_frame_id;
  detail::stampFromTransform(transform, out.header);
}

// The pose composed with the transform: position R · p + t, orientation that of R times the
// pose's rotation. The transform's header and child frame are not used.
template <>
inline void doTransform(const geometry_msgs::Pose& in, geometry_msgs::Pose& out,
                        const TransformStampedMsg& transform) {
  Transform x;
  fromMsg(transform.transform, x);
  detail::transformPose(in, out, x);
}

// The pose transformed as above, stamped and framed from the transform record.
template <>
inline void doTransform(const geometry_msgs::PoseStamped& in, geometry_msgs::PoseStamped& out,
                        const TransformStampedMsg& transform) {
  doTransform(in.pose, out.pose, transform);
  detail::stampFromTransform(transform, out.header);
}

// The pose transformed as above, stamped and framed from the transform record, and the
// covariance rotated by the transform alone (not composed with the pose). The covariance is
// written last, so it is still the input's when it is read.
template <>
inline void doTransform(const geometry_msgs::PoseWithCovarianceStamped& in,
                        geometry_msgs::PoseWithCovarianceStamped& out,
                        const TransformStampedMsg& transform) {
  Transform x;
  fromMsg(transform.transform, x);
  detail::transformPose(in.pose.pose, out.pose.pose, x);
  detail::stampFromTransform(transform, out.header);
  out.pose.covariance = transformCovariance(in.pose.covariance, x);
}

// doTransform(in, out, transform) with the message form of the transform record, as returned by
// `vorn::Buffer::lookupTransform`.
template <class T>
void doTransform(const T& in, T& out, const geometry_msgs::TransformStamped& transform) {
  doTransform(in, out, convertToTransformStampedMsg(transform));
}

}  // namespace vorn

#endif  // VORN_GEOMETRY_MSGS_DO_TRANSFORM_H
