// Text form shared by the time points and durations: "<seconds>.<nine-digit nanoseconds>",
// written without leaving any formatting behind on the caller's stream.

#ifndef ROBOT_TIME_SRC_STREAM_FORMAT_H
#define ROBOT_TIME_SRC_STREAM_FORMAT_H

#include <cstdint>
#include <iomanip>
#include <ostream>

namespace robot {
namespace detail {

// Saves a stream's format flags, fill character and field width and puts all three back when it
// goes out of scope, so that the zero padding of the nanoseconds never reaches what the caller
// writes next.
class StreamFormatGuard {
 public:
  explicit StreamFormatGuard(std::ostream& os)
      : os_(os), flags_(os.flags()), fill_(os.fill()), width_(os.width()) {}
  ~StreamFormatGuard() {
    os_.flags(flags_);
    os_.fill(fill_);
    os_.width(width_);
  }
  StreamFormatGuard(const StreamFormatGuard&) = delete;
  StreamFormatGuard& operator=(const StreamFormatGuard&) = delete;

 private:
  std::ostream& os_;
  std::ios_base::fmtflags flags_;
  char fill_;
  std::streamsize width_;
};

// Writes "." and the nanoseconds as nine decimal digits padded on the left with '0'. The digits
// are forced to decimal and right alignment: under a caller's std::left or std::hex they would
// otherwise print a different value, 1 s 5 ns as "1.500000000". The seconds before them keep the
// stream's own formatting.
inline void writeNanoseconds(std::ostream& os, uint32_t nanoseconds) {
  os << '.' << std::dec << std::right << std::setw(9) << std::setfill('0') << nanoseconds;
}

}  // namespace detail
}  // namespace robot

#endif  // ROBOT_TIME_SRC_STREAM_FORMAT_H
