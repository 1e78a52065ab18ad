// Text output of the geometry records. The stamped transform goes through the buffer's record,
// so both write one block.
#include "vorn_geometry_msgs/record_output.h"

#include <ostream>
#include <string>

#include <std_msgs/header.h>

#include "vorn/transform_msgs.h"
#include "vorn_geometry_msgs/conversions.h"

namespace geometry_msgs {

namespace {

// The first two lines of a stamped block: "<kind>: [frame]" and "  stamp: <seconds>".
std::ostream& writeHead(std::ostream& os, const char* kind, const std_msgs::Header& header) {
  // The stamp is written as a double of seconds under the stream's own precision, so 12.5 s prints
  // as 12.5, while at the default six digits 1234567.5 s prints as 1.23457e+06; set a higher
  // precision on the stream when stamps must be told apart.
  return os << kind << ": [" << header.frame_id << "]\n  stamp: " << header.stamp.toSec() << "\n";
}

std::ostream& writePoseLines(std::ostream& os, const Pose& pose) {
  return os << "  position: " << pose.position << "\n  orientation: " << pose.orientation << "\n";
}

// Writes the entries on one line in storage order, with the separator put before each entry but
// the first, so no comma trails and an empty array would give "()".
std::ostream& writeCovariance(std::ostream& os, const PoseWithCovariance& p) {
  os << '(';
  for (size_t i = 0; i < p.covariance.size(); ++i) os << (i == 0 ? "" : ", ") << p.covariance[i];
  return os << ')';
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const Vector3& v) {
  return os << '(' << v.x << ", " << v.y << ", " << v.z << ')';
}

std::ostream& operator<<(std::ostream& os, const Point& p) {
  return os << '(' << p.x << ", " << p.y << ", " << p.z << ')';
}

std::ostream& operator<<(std::ostream& os, const Quaternion& q) {
  return os << '(' << q.x << ", " << q.y << ", " << q.z << ", " << q.w << ')';
}

// The unstamped forms stay on one line with no newline at the end, so they can be embedded in
// other text; the stamped blocks end their last line themselves.
std::ostream& operator<<(std::ostream& os, const Pose& pose) {
  return os << "position: " << pose.position << ", orientation: " << pose.orientation;
}

// The pose and the label are streamed while the argument is evaluated, so they come out before the
// opening bracket of the covariance.
std::ostream& operator<<(std::ostream& os, const PoseWithCovariance& p) {
  return writeCovariance(os << p.pose << ", covariance: ", p);
}

std::ostream& operator<<(std::ostream& os, const Transform& t) {
  return os << "translation: " << t.translation << ", rotation: " << t.rotation;
}

std::ostream& operator<<(std::ostream& os, const PointStamped& p) {
  return writeHead(os, "Point", p.header) << "  point: " << p.point << "\n";
}

std::ostream& operator<<(std::ostream& os, const Vector3Stamped& v) {
  return writeHead(os, "Vector3", v.header) << "  vector: " << v.vector << "\n";
}

std::ostream& operator<<(std::ostream& os, const QuaternionStamped& q) {
  return writeHead(os, "Quaternion", q.header) << "  quaternion: " << q.quaternion << "\n";
}

std::ostream& operator<<(std::ostream& os, const PoseStamped& p) {
  return writePoseLines(writeHead(os, "Pose", p.header), p.pose);
}

// Passes the inner pose, not the pose with covariance, whose one-line form would put everything on
// a single line.
std::ostream& operator<<(std::ostream& os, const PoseWithCovarianceStamped& p) {
  writePoseLines(writeHead(os, "PoseWithCovariance", p.header), p.pose.pose);
  return writeCovariance(os << "  covariance: ", p.pose) << "\n";
}

// The head line names two frames, as in "Transform: [world] -> [sensor]", which writeHead cannot
// give, as it sees only the header.
std::ostream& operator<<(std::ostream& os, const TransformStamped& t) {
  return os << vorn::convertToTransformStampedMsg(t);
}

}  // namespace geometry_msgs
