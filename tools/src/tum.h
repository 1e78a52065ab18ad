// Trajectories in the TUM text format.
//
// A TUM file holds one pose a line, eight numbers separated by blanks or tabs:
//
//   timestamp tx ty tz qx qy qz qw
//
// the time in seconds, the position of the moving frame in its reference frame, and its
// orientation as a quaternion with the scalar part last. Lines that are empty or start with '#'
// (after leading blanks) are comments. This is the format trajectory-evaluation tools read.
//
// Reading is all or nothing: the first malformed line refuses the whole file, with its line
// number and text in the message, so that an import never holds half a dataset without saying so.
// A line is malformed when it does not hold exactly eight numbers, when a number is not finite,
// when the timestamp is negative, beyond the 32-bit seconds of a stamp, or not later than the
// one of the pose before (a trajectory moves on in time), or when the quaternion
// is so far from unit length that the buffer would refuse it (squared length off by 0.01 or
// more). Timestamps are read exactly, digit by digit, to the nanosecond (further digits round to
// the nearest), and written back the same way, so that a stamp survives a round trip unchanged.
//
//   std::vector<vorn_tools::TumPose> poses = vorn_tools::readTumFile("groundtruth.txt");
//   vorn_tools::writeTumFile("copy.txt", poses, {"world <- camera"});
#ifndef VORN_TOOLS_TUM_H
#define VORN_TOOLS_TUM_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "output_file.h"
#include "recording.h"
#include "vorn/time.h"

namespace vorn_tools {

// One line of a TUM file.
struct TumPose {
  vorn::Time stamp;       // exact to the nanosecond
  double translation[3];  // tx, ty, tz
  double rotation[4];     // qx, qy, qz, qw
};

// A malformed line: `what()` is "<source>:<line>: <reason>: '<text>'".
class TumFormatError : public CommandError {
 public:
  // TumFormatError(source, line, reason, text): the message for line `line` of `source`.
  TumFormatError(const std::string& source, std::size_t line, const std::string& reason,
                 std::string_view text);
  // The 1-based number of the malformed line.
  std::size_t line() const { return line_; }

 private:
  std::size_t line_;
};

// parseTum(text, source): every pose of the TUM text `text`, in file order. `source` names the
// text in messages. Throws `TumFormatError` at the first malformed line.
std::vector<TumPose> parseTum(std::string_view text, const std::string& source);

// readTumFile(path): parseTum of the file's contents. Throws `CommandError` when the file cannot
// be read, `TumFormatError` for a malformed line.
std::vector<TumPose> readTumFile(const std::string& path);

// formatTumLine(pose): the line for `pose`, without line feed: the stamp as seconds with nine
// decimals, then each value in the shortest form that reads back to the same double.
std::string formatTumLine(const TumPose& pose);

// writeTumFile(path, poses, comments): writes each comment as a "# " line, then one line per
// pose, under a temporary name renamed onto `path` when complete. Throws `CommandError` when the
// file cannot be written; `path` is then left as it was.
void writeTumFile(const std::string& path, const std::vector<TumPose>& poses,
                  const std::vector<std::string>& comments);

// appendTumPoses(writer, poses, parent, child, authority, is_static, after_each): appends every
// pose as the link `parent` -> `child` sent by `authority` (as a static link when `is_static`),
// each a batch of its own received at its stamp, so that a replay keeps the trajectory's own
// pace. `after_each`, when given, runs after each pose.
void appendTumPoses(RecordingWriter& writer, const std::vector<TumPose>& poses,
                    const std::string& parent, const std::string& child,
                    const std::string& authority, bool is_static = false,
                    const std::function<void()>& after_each = {});

}  // namespace vorn_tools

#endif  // VORN_TOOLS_TUM_H
