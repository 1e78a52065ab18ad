/*
 * Converts between trajectory text and poses, and feeds poses to a recording. On the way in, the
 * file is read whole, cut into lines, and each line split into fields that become an exact stamp
 * and seven doubles. Failures travel up as a reason text, empty for success, until the line loop
 * turns the first one into an exception carrying the line number. On the way out, poses are
 * formatted into one string, written to a temporary file and committed. Appending to a recording
 * reuses a single batch, and the caller still has to finish the writer.
 */
#include "tum.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iterator>
#include <limits>

#include "nanoseconds.h"

namespace vorn_tools {

namespace {

constexpr uint64_t kNanosecondsPerSecond = 1000000000;
// Held in 64 bits so that adding 1 for the exclusive upper bound gives 4294967296; in 32 bits it
// would wrap to 0.
constexpr uint64_t kLastSecond = std::numeric_limits<uint32_t>::max();

// Carriage return counts as blank, so in a file with CRLF line ends it does not stick to the last
// number and make it unparsable.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The next blank-separated field of `line` from `position`, empty at the end of the line.
std::string_view nextField(std::string_view line, std::size_t& position) {
  while (position < line.size() && isBlank(line[position])) ++position;
  // On return `position` is just past the field, so repeated calls walk the line. The field is a
  // view into `line` and must not outlive its text.
  const std::size_t begin = position;
  while (position < line.size() && !isBlank(line[position])) ++position;
  return line.substr(begin, position - begin);
}

// True only if the number takes up the whole field, so "1.5x" and an empty field fail.
// `std::from_chars` ignores the locale and accepts no leading '+', but does accept "inf" and
// "nan", which is why callers test for finiteness themselves.
bool parseDouble(std::string_view field, double& value) {
  const char* end = field.data() + field.size();
  const auto result = std::from_chars(field.data(), end, value);
  return result.ec == std::errc() && result.ptr == end;
}

// parseStamp(field, stamp): reads a non-negative decimal number of seconds exactly into seconds
// and nanoseconds, rounding digits beyond the ninth decimal to the nearest nanosecond. A number
// with an exponent goes through a double, nanosecond-exact only as far as a double is. Gives an
// empty text on success, otherwise why the field is no stamp.
std::string parseStamp(std::string_view field, vorn::Time& stamp) {
  if (field.find_first_of("eE") != std::string_view::npos) {
    double seconds = 0;
    if (!parseDouble(field, seconds) || !std::isfinite(seconds)) return "timestamp is not a number";
    if (seconds < 0) return "timestamp is negative";
    const double nanoseconds = std::round(seconds * 1e9);
    // Tested after rounding, because rounding can lift a value just below the limit onto it. The
    // check must precede the cast: converting a double too large for the integer type is
    // undefined.
    if (nanoseconds >= static_cast<double>((kLastSecond + 1) * kNanosecondsPerSecond))
      return "timestamp is beyond the last representable second (4294967295)";
    const auto total = static_cast<uint64_t>(nanoseconds);
    stamp = vorn::Time(static_cast<uint32_t>(total / kNanosecondsPerSecond),
                       static_cast<uint32_t>(total % kNanosecondsPerSecond));
    return "";
  }
  // The digit loops know no sign, so a minus is caught here to give the more telling message. This
  // refuses "-0" too.
  if (!field.empty() && field.front() == '-') return "timestamp is negative";
  std::size_t i = 0;
  uint64_t seconds = 0;
  std::size_t integer_digits = 0;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i, ++integer_digits) {
    seconds = seconds * 10 + static_cast<uint64_t>(field[i] - '0');
    // Checked at every digit, so `seconds` is at most 4294967295 before the next multiplication
    // and cannot overflow, however many digits follow.
    if (seconds > kLastSecond)
      return "timestamp is beyond the last representable second (4294967295)";
  }
  uint64_t nanoseconds = 0;
  std::size_t fraction_digits = 0;
  if (i < field.size() && field[i] == '.') {
    ++i;
    // `scale` is the weight of the current decimal: for ".25" it drops to 100000000 and then
    // 10000000, giving 250000000 ns.
    uint64_t scale = kNanosecondsPerSecond;
    bool round_up = false;
    for (; i < field.size() && field[i] >= '0' && field[i] <= '9'; ++i, ++fraction_digits) {
      const auto digit = static_cast<uint64_t>(field[i] - '0');
      if (fraction_digits < 9) {
        scale /= 10;
        nanoseconds += digit * scale;
      } else if (fraction_digits == 9) {
        // The tenth decimal alone decides the rounding; later ones are consumed but change
        // nothing.
        round_up = digit >= 5;
      }
    }
    // Rounding can carry into the seconds: "0.9999999995" becomes 1 s and 0 ns, while
    // "4294967295.9999999995" is refused.
    if (round_up && ++nanoseconds == kNanosecondsPerSecond) {
      nanoseconds = 0;
      if (++seconds > kLastSecond)
        return "timestamp is beyond the last representable second (4294967295)";
    }
  }
  // Leftover characters or a lack of digits refuse the field. "5." and ".5" pass, "." does not.
  if (i != field.size() || integer_digits + fraction_digits == 0)
    return "timestamp is not a number";
  stamp = vorn::Time(static_cast<uint32_t>(seconds), static_cast<uint32_t>(nanoseconds));
  return "";
}

// parsePose(line, pose): an empty text when `line` is a well-formed pose, else the reason.
std::string parsePose(std::string_view line, TumPose& pose) {
  std::size_t position = 0;
  std::string_view fields[8];
  int count = 0;
  for (std::string_view field = nextField(line, position); !field.empty();
       field = nextField(line, position)) {
    // Stops before a ninth field would be written past the array. A trailing "# note" after eight
    // numbers ends up here too, as '#' marks a comment only at the start of a line.
    if (count == 8) return "more than 8 numbers (timestamp tx ty tz qx qy qz qw)";
    fields[count++] = field;
  }
  if (count < 8)
    return "expected 8 numbers (timestamp tx ty tz qx qy qz qw), found " + std::to_string(count);
  std::string reason = parseStamp(fields[0], pose.stamp);
  if (!reason.empty()) return reason;
  static const char* const kNames[7] = {"tx", "ty", "tz", "qx", "qy", "qz", "qw"};
  double values[7];
  for (int k = 0; k < 7; ++k) {
    if (!parseDouble(fields[k + 1], values[k])) return std::string(kNames[k]) + " is not a number";
    if (!std::isfinite(values[k])) return std::string(kNames[k]) + " is not finite";
  }
  // A lone qw of 0.996 gives 0.992016 and passes; 0.99 gives 0.9801 and is refused. Accepted
  // values are stored as read, not normalised.
  const double squared_length =
      values[3] * values[3] + values[4] * values[4] + values[5] * values[5] + values[6] * values[6];
  if (std::abs(squared_length - 1.0) >= 0.01)
    return "quaternion is not of unit length (squared length " + std::to_string(squared_length) +
           ")";
  for (int k = 0; k < 3; ++k) pose.translation[k] = values[k];
  for (int k = 0; k < 4; ++k) pose.rotation[k] = values[k + 3];
  return "";
}

bool isComment(std::string_view line) {
  std::size_t position = 0;
  while (position < line.size() && isBlank(line[position])) ++position;
  return position == line.size() || line[position] == '#';
}

}  // namespace

// Quotes at most 200 characters of the line, with "..." marking a cut, so a file without line
// feeds cannot flood the message.
TumFormatError::TumFormatError(const std::string& source, std::size_t line,
                               const std::string& reason, std::string_view text)
    : CommandError(source + ":" + std::to_string(line) + ": " + reason + ": '" +
                   std::string(text.substr(0, 200)) + (text.size() > 200 ? "...'" : "'")),
      line_(line) {}

std::vector<TumPose> parseTum(std::string_view text, const std::string& source) {
  std::vector<TumPose> poses;
  // A typical line holds about 80 characters; reserving for that saves most regrowth.
  poses.reserve(text.size() / 80 + 1);
  std::size_t line_number = 0;
  std::size_t previous_line = 0;  // of the last pose read
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t end = text.find('\n', begin);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = text.substr(begin, end - begin);
    // Comments and empty lines count as well, so the number matches what an editor shows.
    ++line_number;
    // Steps over the line feed. For a last line without one, `begin` passes the size and the loop
    // ends.
    begin = end + 1;
    if (isComment(line)) continue;
    TumPose pose;
    std::string reason = parsePose(line, pose);
    // A trajectory moves on in time: a stamp that repeats or goes back is a line out of place,
    // which a buffer would refuse (or take for another pose) only after the import.
    if (reason.empty() && !poses.empty() && !(poses.back().stamp < pose.stamp))
      reason = "timestamp is not later than the one of line " + std::to_string(previous_line);
    if (!reason.empty()) {
      // Drops the carriage return, which would otherwise garble the quoted text on a terminal.
      std::string_view shown = line;
      while (!shown.empty() && shown.back() == '\r') shown.remove_suffix(1);
      throw TumFormatError(source, line_number, reason, shown);
    }
    poses.push_back(pose);
    previous_line = line_number;
  }
  return poses;
}

std::vector<TumPose> readTumFile(const std::string& path) {
  std::ifstream stream(path, std::ios::binary);
  if (!stream) throw CommandError("cannot read " + path + ": " + errorText(errno));
  // The extra parentheses keep this from being parsed as a function declaration.
  std::string text((std::istreambuf_iterator<char>(stream)), std::istreambuf_iterator<char>());
  if (stream.bad()) throw CommandError("cannot read " + path + ": " + errorText(errno));
  return parseTum(text, path);
}

std::string formatTumLine(const TumPose& pose) {
  // Written into one array, then copied once: a stamp of at most 20 characters and seven
  // numbers of at most 24 each, with their spaces, fit.
  char line[256];
  char* const end = line + sizeof line;
  char* at = std::to_chars(line, end, pose.stamp.sec).ptr;
  *at++ = '.';
  char nanoseconds[16];
  char* const digits_end = std::to_chars(nanoseconds, std::end(nanoseconds), pose.stamp.nsec).ptr;
  // Pads to nine digits: 5 ns must print as ".000000005", since ".5" would read back as half a
  // second.
  at = std::fill_n(at, 9 - (digits_end - nanoseconds), '0');
  at = std::copy(nanoseconds, digits_end, at);
  const auto number = [&](double value) {
    *at++ = ' ';
    at = std::to_chars(at, end, value).ptr;
  };
  for (double value : pose.translation) number(value);
  for (double value : pose.rotation) number(value);
  return std::string(line, at);
}

void writeTumFile(const std::string& path, const std::vector<TumPose>& poses,
                  const std::vector<std::string>& comments) {
  OutputFile file(path);
  std::string text;
  // A comment must hold no line feed, as the text after it would begin a line without '#'.
  for (const std::string& comment : comments) text += "# " + comment + "\n";
  text += "# timestamp tx ty tz qx qy qz qw\n";
  for (const TumPose& pose : poses) {
    text += formatTumLine(pose);
    text += '\n';
  }
  std::ofstream stream(file.temporaryPath(), std::ios::binary | std::ios::trunc);
  stream.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Closing flushes the buffer, so a late write error shows in the stream state before the commit
  // puts the file in place.
  stream.close();
  if (!stream) throw CommandError("cannot write " + path + ": " + errorText(errno));
  file.commit();
}

void appendTumPoses(RecordingWriter& writer, const std::vector<TumPose>& poses,
                    const std::string& parent, const std::string& child,
                    const std::string& authority, bool is_static,
                    const std::function<void()>& after_each) {
  RecordedBatch batch;
  batch.authority = authority;
  batch.is_static = is_static;
  // This reference stays valid through the loop because nothing more is added to the vector; only
  // the stamp, pose and receive time change per round.
  vorn::TransformStampedMsg& transform = batch.transforms.emplace_back();
  transform.header.seq = 0;
  transform.header.frame_id = parent;
  transform.child_frame_id = child;
  for (const TumPose& pose : poses) {
    transform.header.stamp = pose.stamp;
    transform.transform.translation = {pose.translation[0], pose.translation[1],
                                       pose.translation[2]};
    transform.transform.rotation = {pose.rotation[0], pose.rotation[1], pose.rotation[2],
                                    pose.rotation[3]};
    batch.receive_time_ns = toNanoseconds(pose.stamp);
    // If this throws, the poses before it have already been handed to the writer, and `after_each`
    // does not run for this one.
    writer.append(batch);
    if (after_each) after_each();
  }
}

}  // namespace vorn_tools
