// Text output of the value types and the buffer's records. The forms are those the example
// program prints: vectors as "(x, y, z)", rotations as "(x, y, z, w)", and time in the time
// library's "<seconds>.<nine digits>".
#include <iomanip>
#include <ostream>

#include "vorn/quaternion.h"
#include "vorn/time.h"
#include "vorn/transform.h"
#include "vorn/transform_msgs.h"
#include "vorn/vector3.h"

namespace vorn {

namespace {

// Writes "<whole>.<nine digits>" with the caller's formatting restored afterwards; the digits are
// forced to decimal, right-aligned and zero-padded whatever the stream was set to.
std::ostream& writeSecondsAndNanoseconds(std::ostream& os, bool negative, uint64_t whole,
                                         uint64_t nanoseconds) {
  const std::ios_base::fmtflags flags = os.flags();
  const char fill = os.fill();
  if (negative) os << '-';
  os << std::dec << whole << '.' << std::right << std::setw(9) << std::setfill('0') << nanoseconds;
  os.flags(flags);
  os.fill(fill);
  return os;
}

std::ostream& writeTriple(std::ostream& os, double x, double y, double z) {
  return os << '(' << x << ", " << y << ", " << z << ')';
}

std::ostream& writeQuadruple(std::ostream& os, double x, double y, double z, double w) {
  return os << '(' << x << ", " << y << ", " << z << ", " << w << ')';
}

}  // namespace

std::ostream& operator<<(std::ostream& os, const Time& t) {
  return writeSecondsAndNanoseconds(os, false, t.sec, t.nsec);
}

std::ostream& operator<<(std::ostream& os, const Duration& d) {
  // A normalised negative span {s, n} with n > 0 is -( -s - 1 ) seconds and 1e9 - n nanoseconds.
  const int64_t total = static_cast<int64_t>(d.sec) * 1000000000 + d.nsec;
  const uint64_t magnitude =
      total < 0 ? static_cast<uint64_t>(-total) : static_cast<uint64_t>(total);
  return writeSecondsAndNanoseconds(os, total < 0, magnitude / 1000000000, magnitude % 1000000000);
}

std::ostream& operator<<(std::ostream& os, const Vector3& v) {
  return writeTriple(os, v.x(), v.y(), v.z());
}

std::ostream& operator<<(std::ostream& os, const Quaternion& q) {
  return writeQuadruple(os, q.x(), q.y(), q.z(), q.w());
}

std::ostream& operator<<(std::ostream& os, const Transform& t) {
  return os << "translation: " << t.getOrigin() << ", rotation: " << t.getRotation();
}

std::ostream& operator<<(std::ostream& os, const TransformStampedMsg& msg) {
  const Vector3Msg& t = msg.transform.translation;
  const QuaternionMsg& r = msg.transform.rotation;
  os << "Transform: [" << msg.header.frame_id << "] -> [" << msg.child_frame_id << "]\n";
  os << "  stamp: " << msg.header.stamp.toSec() << "\n";
  writeTriple(os << "  translation: ", t.x, t.y, t.z) << "\n";
  writeQuadruple(os << "  rotation: ", r.x, r.y, r.z, r.w) << "\n";
  return os;
}

}  // namespace vorn
