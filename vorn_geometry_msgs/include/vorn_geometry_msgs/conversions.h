// Conversions between the message records and the library's values.
//
// Records (`std_msgs`, `geometry_msgs`) are what callers exchange; values (`vorn::Vector3`,
// `vorn::Quaternion`, `vorn::Transform`, `vorn::Stamped`) are what the library computes with and
// `vorn::TransformStampedMsg` is what the buffer stores. Every function here is a pure copy or
// rebuild: nothing is validated, normalised or reported, so NaNs, empty frame names and non-unit
// quaternions pass through as given.
//
// - `convertTime` moves a stamp between `robot::Time` and `vorn::Time`, field by field and exactly.
// - `convertQuaternion`, `toMsg` and `fromMsg` move vectors, points, quaternions, poses and
//   transforms; `fromMsg(record, value&)` always takes the record first.
// - `convertToTransformStampedMsg` and `convertToTransformStamped` move a stamped transform between
//   the record and the buffer's own record, keeping every field including `seq`.
// - The stamped forms move a `vorn::Stamped` value to and from its stamped record. A stamped value
//   has no sequence number and no child frame: `fromMsg` drops `seq` and `child_frame_id`, a new
//   record from `toMsg` has `seq` 0 and an empty `child_frame_id`, and `toMsg(value, out)` leaves
//   the `seq` already in `out` alone.
//
// A rotation that passes through a `vorn::Transform` comes back as the unit quaternion extracted
// from its matrix, which may differ in sign or scale from the one put in; a bare quaternion
// conversion keeps the four numbers unchanged.
//
//   geometry_msgs::PoseStamped msg;   // filled by a caller
//   vorn::Stamped<vorn::Transform> pose;
//   vorn::fromMsg(msg, pose);          // stamp, frame and pose; seq dropped
//   geometry_msgs::PoseStamped back;
//   vorn::toMsg(pose, back);
#ifndef VORN_GEOMETRY_MSGS_CONVERSIONS_H
#define VORN_GEOMETRY_MSGS_CONVERSIONS_H

#include <geometry_msgs/point.h>
#include <geometry_msgs/point_stamped.h>
#include <geometry_msgs/pose.h>
#include <geometry_msgs/pose_stamped.h>
#include <geometry_msgs/quaternion.h>
#include <geometry_msgs/quaternion_stamped.h>
#include <geometry_msgs/transform.h>
#include <geometry_msgs/transform_stamped.h>
#include <geometry_msgs/vector3.h>
#include <geometry_msgs/vector3_stamped.h>
#include <robot/time.h>
#include <std_msgs/header.h>

#include "vorn/matrix3x3.h"
#include "vorn/quaternion.h"
#include "vorn/time.h"
#include "vorn/transform.h"
#include "vorn/transform_msgs.h"
#include "vorn/vector3.h"
#include "vorn_geometry_msgs/stamped.h"

namespace vorn {

// convertTime(): the same seconds and nanoseconds in the other time library. Neither direction
// normalises or range-checks, so a round trip returns exactly what went in:
//
//   robot::Time r = vorn::convertTime(vorn::Time(5, 7));   // sec 5, nsec 7
inline robot::Time convertTime(const Time& time) {
  robot::Time result;
  result.sec = time.sec;
  result.nsec = time.nsec;
  return result;
}

// The other direction: a `robot::Time` as the buffer's stamp.
inline Time convertTime(const robot::Time& time) {
  Time result;
  result.sec = time.sec;
  result.nsec = time.nsec;
  return result;
}

// convertQuaternion(): the four components x, y, z, w, copied without normalising.
inline Quaternion convertQuaternion(const geometry_msgs::Quaternion& q) {
  return Quaternion(q.x, q.y, q.z, q.w);
}

// The other direction: the library's quaternion as a record.
inline geometry_msgs::Quaternion convertQuaternion(const Quaternion& q) {
  return geometry_msgs::Quaternion(q.x(), q.y(), q.z(), q.w());
}

// ---- Vectors, points and quaternions ----

// The vector as a free-vector record.
inline geometry_msgs::Vector3 toMsg(const Vector3& in) {
  geometry_msgs::Vector3 out;
  out.x = in.getX();
  out.y = in.getY();
  out.z = in.getZ();
  return out;
}

// Sets `out` to the record's components.
inline void fromMsg(const geometry_msgs::Vector3& in, Vector3& out) {
  out = Vector3(in.x, in.y, in.z);
}

// Writes the vector into the point record `out` and returns it.
inline geometry_msgs::Point& toMsg(const Vector3& in, geometry_msgs::Point& out) {
  out.x = in.getX();
  out.y = in.getY();
  out.z = in.getZ();
  return out;
}

// Sets `out` to the point's coordinates.
inline void fromMsg(const geometry_msgs::Point& in, Vector3& out) {
  out = Vector3(in.x, in.y, in.z);
}

// The quaternion as a record, components unchanged.
inline geometry_msgs::Quaternion toMsg(const Quaternion& in) {
  geometry_msgs::Quaternion out;
  out.w = in.getW();
  out.x = in.getX();
  out.y = in.getY();
  out.z = in.getZ();
  return out;
}

// Sets `out` to the record's components, unchanged.
inline void fromMsg(const geometry_msgs::Quaternion& in, Quaternion& out) {
  out = Quaternion(in.x, in.y, in.z, in.w);
}

// ---- Poses and transforms ----

// Writes the transform into the pose record `out` (origin as position, rotation as
// orientation) and returns it.
inline geometry_msgs::Pose& toMsg(const Transform& in, geometry_msgs::Pose& out) {
  toMsg(in.getOrigin(), out.position);
  out.orientation = toMsg(in.getRotation());
  return out;
}

// Sets `out` to the pose: position as origin, orientation as rotation.
inline void fromMsg(const geometry_msgs::Pose& in, Transform& out) {
  out.setOrigin(Vector3(in.position.x, in.position.y, in.position.z));
  out.setRotation(convertQuaternion(in.orientation));
}

// The transform as a record.
inline geometry_msgs::Transform toMsg(const Transform& in) {
  geometry_msgs::Transform out;
  out.translation = toMsg(in.getOrigin());
  out.rotation = toMsg(in.getRotation());
  return out;
}

// Sets `out` to the record's translation and rotation.
inline void fromMsg(const geometry_msgs::Transform& in, Transform& out) {
  out.setOrigin(Vector3(in.translation.x, in.translation.y, in.translation.z));
  out.setRotation(convertQuaternion(in.rotation));
}

// Sets `out` to the buffer record's translation and rotation.
inline void fromMsg(const TransformMsg& in, Transform& out) { transformMsgToVORN(in, out); }

// ---- Stamped transform records ----

namespace detail {

// The transform of either stamped transform record: the buffer's and the message's share field
// names, so one body reads both. Header and frame names play no part.
template <class TransformStampedRecord>
Transform transformOfRecord(const TransformStampedRecord& in) {
  const auto& t = in.transform;
  Transform out;
  out.setOrigin(Vector3(t.translation.x, t.translation.y, t.translation.z));
  out.setBasis(Matrix3x3(Quaternion(t.rotation.x, t.rotation.y, t.rotation.z, t.rotation.w)));
  return out;
}

// Copies every field of one stamped transform record into a new record of the other kind.
template <class To, class From>
To copyTransformStamped(const From& in) {
  To out;
  out.header.seq = in.header.seq;
  out.header.stamp = convertTime(in.header.stamp);
  out.header.frame_id = in.header.frame_id;
  out.child_frame_id = in.child_frame_id;
  out.transform.translation.x = in.transform.translation.x;
  out.transform.translation.y = in.transform.translation.y;
  out.transform.translation.z = in.transform.translation.z;
  out.transform.rotation.x = in.transform.rotation.x;
  out.transform.rotation.y = in.transform.rotation.y;
  out.transform.rotation.z = in.transform.rotation.z;
  out.transform.rotation.w = in.transform.rotation.w;
  return out;
}

}  // namespace detail

// convertToTransform(): the record's translation and rotation as a transform; the header and the
// child frame are ignored.
inline Transform convertToTransform(const TransformStampedMsg& in) {
  return detail::transformOfRecord(in);
}

// The same for the message record.
inline Transform convertToTransform(const geometry_msgs::TransformStamped& in) {
  return detail::transformOfRecord(in);
}

// convertToTransformStampedMsg(): the message as the buffer's record, every field kept.
inline TransformStampedMsg convertToTransformStampedMsg(const geometry_msgs::TransformStamped& in) {
  return detail::copyTransformStamped<TransformStampedMsg>(in);
}

// convertToTransformStamped(): the buffer's record as a message, every field kept.
inline geometry_msgs::TransformStamped convertToTransformStamped(const TransformStampedMsg& in) {
  return detail::copyTransformStamped<geometry_msgs::TransformStamped>(in);
}

// ---- Stamped values ----

namespace detail {

// Fills `out` from a stamped record's header and payload: stamp and frame from the header (its
// `seq` is dropped), the value part through the payload's own `fromMsg`.
template <class T, class Payload>
void fromStampedMsg(const std_msgs::Header& header, const Payload& payload, Stamped<T>& out) {
  out.stamp_ = convertTime(header.stamp);
  out.frame_id_ = header.frame_id;
  T value;
  fromMsg(payload, value);
  out.setData(value);
}

// Writes the stamp and frame of `in` into `header`, leaving its `seq` as it was.
template <class T>
void writeHeader(const Stamped<T>& in, std_msgs::Header& header) {
  header.stamp = convertTime(in.stamp_);
  header.frame_id = in.frame_id_;
}

}  // namespace detail

// The stamped vector as a new record with `seq` 0.
inline geometry_msgs::Vector3Stamped toMsg(const Stamped<Vector3>& in) {
  geometry_msgs::Vector3Stamped out;
  detail::writeHeader(in, out.header);
  out.vector = toMsg(static_cast<const Vector3&>(in));
  return out;
}

// Sets `out` to the record's stamp, frame and vector.
inline void fromMsg(const geometry_msgs::Vector3Stamped& in, Stamped<Vector3>& out) {
  detail::fromStampedMsg(in.header, in.vector, out);
}

// Writes the stamped vector into the point record `out`, keeping its `seq`, and returns a copy
// of it.
inline geometry_msgs::PointStamped toMsg(const Stamped<Vector3>& in,
                                         geometry_msgs::PointStamped& out) {
  detail::writeHeader(in, out.header);
  toMsg(static_cast<const Vector3&>(in), out.point);
  return out;
}

// Sets `out` to the record's stamp, frame and point.
inline void fromMsg(const geometry_msgs::PointStamped& in, Stamped<Vector3>& out) {
  detail::fromStampedMsg(in.header, in.point, out);
}

// The stamped rotation as a new record with `seq` 0.
inline geometry_msgs::QuaternionStamped toMsg(const Stamped<Quaternion>& in) {
  geometry_msgs::QuaternionStamped out;
  detail::writeHeader(in, out.header);
  out.quaternion = toMsg(static_cast<const Quaternion&>(in));
  return out;
}

// Sets `out` to the record's stamp, frame and quaternion.
inline void fromMsg(const geometry_msgs::QuaternionStamped& in, Stamped<Quaternion>& out) {
  detail::fromStampedMsg(in.header, in.quaternion, out);
}

// Writes the stamped transform into the pose record `out`, keeping its `seq`, and returns a copy
// of it.
inline geometry_msgs::PoseStamped toMsg(const Stamped<Transform>& in,
                                        geometry_msgs::PoseStamped& out) {
  detail::writeHeader(in, out.header);
  toMsg(static_cast<const Transform&>(in), out.pose);
  return out;
}

// Sets `out` to the record's stamp, frame and pose.
inline void fromMsg(const geometry_msgs::PoseStamped& in, Stamped<Transform>& out) {
  detail::fromStampedMsg(in.header, in.pose, out);
}

// A new record with `seq` 0 and an empty `child_frame_id`: a stamped value names no child frame.
inline geometry_msgs::TransformStamped toMsg(const Stamped<Transform>& in) {
  geometry_msgs::TransformStamped out;
  detail::writeHeader(in, out.header);
  out.transform = toMsg(static_cast<const Transform&>(in));
  return out;
}

// Ignores the record's `child_frame_id` and `seq`.
inline void fromMsg(const geometry_msgs::TransformStamped& in, Stamped<Transform>& out) {
  detail::fromStampedMsg(in.header, in.transform, out);
}

}  // namespace vorn

#endif  // VORN_GEOMETRY_MSGS_CONVERSIONS_H
