// TUM text as `vorn import tum` reads it: any bytes either parse or are refused with a
// TumFormatError naming a line of the text; nothing else escapes. Every pose read keeps the
// promises of the format: a stamp within the 32-bit seconds, finite numbers, a quaternion within
// the unit-length tolerance, stamps that move on; and written back it reads back to the same bits.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "fuzz_support.h"
#include "tum.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<vorn_tools::TumPose> poses;
  try {
    poses = vorn_tools::parseTum(text, "fuzz");
  } catch (const vorn_tools::TumFormatError& e) {
    const std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    vorn_fuzz::check(e.line() >= 1 && e.line() <= lines + 1,
                     "the refused line lies outside the text");
    vorn_fuzz::check(std::strncmp(e.what(), "fuzz:", 5) == 0,
                     "the message does not name the source");
    return 0;
  }
  std::string written;
  for (std::size_t i = 1; i < poses.size(); ++i)
    vorn_fuzz::check(poses[i - 1].stamp < poses[i].stamp, "stamps that do not move on were read");
  for (const vorn_tools::TumPose& pose : poses) {
    vorn_fuzz::check(pose.stamp.nsec < 1000000000u, "nanoseconds of a stamp reach a second");
    double squared_length = 0;
    for (double value : pose.translation)
      vorn_fuzz::check(std::isfinite(value), "a number read is not finite");
    for (double value : pose.rotation) {
      vorn_fuzz::check(std::isfinite(value), "a number read is not finite");
      squared_length += value * value;
    }
    vorn_fuzz::check(std::abs(squared_length - 1.0) < 0.01,
                     "a quaternion far from unit length was accepted");
    written += vorn_tools::formatTumLine(pose) + "\n";
  }
  const std::vector<vorn_tools::TumPose> back = vorn_tools::parseTum(written, "written");
  vorn_fuzz::check(back.size() == poses.size(), "written poses read back as another count");
  for (std::size_t i = 0; i < poses.size(); ++i) {
    vorn_fuzz::check(back[i].stamp == poses[i].stamp, "a stamp changed on the way back");
    vorn_fuzz::check(
        std::memcmp(back[i].translation, poses[i].translation, sizeof poses[i].translation) == 0,
        "a number changed on the way back");
    vorn_fuzz::check(
        std::memcmp(back[i].rotation, poses[i].rotation, sizeof poses[i].rotation) == 0,
        "a number changed on the way back");
  }
  return 0;
}
