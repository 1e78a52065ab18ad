// vorn echo TARGET SOURCE: the transform of SOURCE in TARGET, live or from a recording.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>

#include "command.h"
#include "live.h"
#include "output_file.h"
#include "recording.h"
#include "vorn/transform.h"

namespace vorn_cli {

namespace {

struct EchoOptions {
  std::string target;
  std::string source;
  double rate = 1.0;
  double time = 0.0;
  std::string from;
  ListenOptions listen;
};

constexpr double kDegreesPerRadian = 180.0 / M_PI;

// shown(value): `value`, with anything that prints as zero at six decimals made a plain zero,
// so that rounding noise never shows as "-0.000000".
double shown(double value) { return std::abs(value) < 5e-7 ? 0.0 : value; }

// printTransform(transform): the stamp, translation, rotation as quaternion, as roll, pitch and
// yaw in degrees, and as the 4x4 matrix that maps SOURCE coordinates into TARGET coordinates.
void printTransform(const vorn::TransformStampedMsg& transform) {
  vorn::Transform value;
  vorn::transformMsgToVORN(transform.transform, value);
  const vorn::Quaternion q = value.getRotation();
  const vorn::Vector3& t = value.getOrigin();
  double roll = 0, pitch = 0, yaw = 0;
  q.getRPY(roll, pitch, yaw);
  const vorn::Matrix3x3& m = value.getBasis();
  std::printf("%s <- %s at %u.%09u\n", transform.header.frame_id.c_str(),
              transform.child_frame_id.c_str(), transform.header.stamp.sec,
              transform.header.stamp.nsec);
  std::printf("  translation      x %.6f  y %.6f  z %.6f\n", shown(t.x()), shown(t.y()),
              shown(t.z()));
  std::printf("  quaternion       x %.6f  y %.6f  z %.6f  w %.6f\n", shown(q.x()), shown(q.y()),
              shown(q.z()), shown(q.w()));
  std::printf("  roll pitch yaw   %.4f %.4f %.4f degrees\n", shown(roll * kDegreesPerRadian),
              shown(pitch * kDegreesPerRadian), shown(yaw * kDegreesPerRadian));
  std::printf("  matrix\n");
  const double column[3] = {t.x(), t.y(), t.z()};
  for (int row = 0; row < 3; ++row)
    std::printf("    %10.6f %10.6f %10.6f %10.6f\n", shown(m[row].x()), shown(m[row].y()),
                shown(m[row].z()), shown(column[row]));
  std::printf("    %10.6f %10.6f %10.6f %10.6f\n", 0.0, 0.0, 0.0, 1.0);
  std::fflush(stdout);
}

int echoFromRecording(const EchoOptions& options) {
  vorn_tools::RecordingReader reader(options.from);
  std::unique_ptr<vorn::BufferCore> buffer = vorn_tools::bufferForRecording(reader);
  vorn_tools::loadRecording(reader, *buffer, "");
  const vorn::Time time = vorn::Time::fromSec(options.time);
  std::string why;
  if (!buffer->canTransform(options.target, options.source, time, &why))
    throw vorn_tools::CommandError("cannot give " + options.source + " in " + options.target +
                                   " from " + options.from + ": " + why);
  printTransform(buffer->lookupTransform(options.target, options.source, time));
  return kSuccess;
}

// echoLive(options): listens, and at every tick prints the transform if the buffer can give it,
// else the buffer's explanation on stderr, and goes on waiting.
int echoLive(const EchoOptions& options) {
  vorn::BufferCore buffer(vorn::Duration(10.0));
  LiveSession session(options.listen, buffer);
  const vorn::Time time = vorn::Time::fromSec(options.time);
  const auto period =
      std::chrono::milliseconds(std::max<int64_t>(1, std::llround(1000.0 / options.rate)));
  session.run(period, [&] {
    std::string why;
    if (buffer.canTransform(options.target, options.source, time, &why)) {
      printTransform(buffer.lookupTransform(options.target, options.source, time));
      return;
    }
    if (why.empty()) why = "no transform received yet";
    std::fprintf(stderr, "waiting: %s\n", why.c_str());
  });
  return kSuccess;
}

}  // namespace

void addEchoCommand(CLI::App& vorn, Chosen& chosen) {
  auto options = std::make_shared<EchoOptions>();
  CLI::App* echo = vorn.add_subcommand(
      "echo",
      "Print the transform of SOURCE in TARGET: stamp, translation, quaternion, roll/pitch/"
      "yaw and matrix");
  echo->add_option("TARGET", options->target, "Frame to express SOURCE in")->required();
  echo->add_option("SOURCE", options->source, "Frame whose pose to print")->required();
  echo->add_option("--time", options->time,
                   "Time in seconds to look up; 0 is the latest time the whole chain has data")
      ->check(kNonNegative);
  echo->add_option("--rate", options->rate, "Prints per second while listening")->check(kPositive);
  echo->add_option("--from", options->from, "Recording to read instead of listening");
  addListenOptions(*echo, options->listen, 0.0);
  choose(chosen, echo, [options] {
    return options->from.empty() ? echoLive(*options) : echoFromRecording(*options);
  });
}

}  // namespace vorn_cli
