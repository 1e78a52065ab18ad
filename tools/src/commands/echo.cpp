// vorn echo TARGET SOURCE: the transform of SOURCE in TARGET, live or from a recording.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "command.h"
#include "live.h"
#include "log_output.h"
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

// unanswered(options, why): the failure of a lookup the buffer cannot answer, with its reason.
vorn_tools::CommandError unanswered(const EchoOptions& options, const std::string& where,
                                    const std::string& why) {
  return vorn_tools::CommandError("cannot give " + options.source + " in " + options.target + " " +
                                  where + ": " + (why.empty() ? "the buffer gave no reason" : why));
}

int echoFromRecording(const EchoOptions& options) {
  vorn_tools::RecordingReader reader(options.from);
  std::unique_ptr<vorn::BufferCore> buffer = vorn_tools::bufferForRecording(reader);
  vorn_tools::loadRecording(reader, *buffer, "");
  const vorn::Time time = vorn::Time::fromSec(options.time);
  std::string why;
  if (!buffer->canTransform(options.target, options.source, time, &why))
    throw unanswered(options, "from " + options.from, why);
  printTransform(buffer->lookupTransform(options.target, options.source, time));
  return kSuccess;
}

// heardFrames(buffer): the names of the frames heard, sorted, at most a screen line of them.
std::string heardFrames(const vorn::BufferCore& buffer) {
  std::vector<std::string> names;
  buffer._getFrameStrings(names);
  std::sort(names.begin(), names.end());
  constexpr std::size_t kShown = 12;
  std::string list;
  for (std::size_t k = 0; k < names.size() && k < kShown; ++k)
    list += (k == 0 ? "" : ", ") + names[k];
  if (names.size() > kShown) list += " and " + std::to_string(names.size() - kShown) + " more";
  return list;
}

// echoLive(options): listens, prints the transform as soon as the buffer can give it and from
// then on every 1/rate seconds; until then it says on stderr, at that rate, what is missing. A
// duration that ends before any answer is a failure, explained.
int echoLive(const EchoOptions& options) {
  using Clock = std::chrono::steady_clock;
  vorn::BufferCore buffer(vorn::Duration(10.0));
  const vorn::Time time = vorn::Time::fromSec(options.time);
  const auto period = std::chrono::duration_cast<Clock::duration>(
      std::chrono::duration<double>(1.0 / options.rate));
  bool answered = false;
  std::string why;
  Clock::time_point next = Clock::now() + period;
  const auto tryPrint = [&] {
    why.clear();
    if (!buffer.canTransform(options.target, options.source, time, &why)) return false;
    printTransform(buffer.lookupTransform(options.target, options.source, time));
    answered = true;
    next = Clock::now() + period;
    return true;
  };
  // Until the first answer every sample may complete the chain: each is tried at once.
  LiveSession session(options.listen, buffer, [&](const vorn::dds::ReceivedBatch&) {
    if (!answered) tryPrint();
  });
  const auto slice =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::clamp<Clock::duration>(
          period, std::chrono::milliseconds(1), std::chrono::milliseconds(50)));
  session.run(slice, [&] {
    if (Clock::now() < next || tryPrint()) return;
    std::fprintf(stderr, "waiting: %s\n",
                 why.empty() ? "no transform received yet" : vorn_tools::oneLine(why).c_str());
    next = Clock::now() + period;
  });
  if (answered || StopSignal::requested()) return kSuccess;
  tryPrint();
  if (answered) return kSuccess;
  char duration[32];
  std::snprintf(duration, sizeof duration, "%g s", options.listen.duration);
  const std::string heard = heardFrames(buffer);
  if (heard.empty())
    why = session.silenceHint();
  else if (!buffer._frameExists(options.target) || !buffer._frameExists(options.source))
    why += (why.empty() ? "" : " ") + std::string("Frames heard: ") + heard;
  throw unanswered(options, "within " + std::string(duration), why);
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
    options->target = frameArgument(options->target, "TARGET");
    options->source = frameArgument(options->source, "SOURCE");
    return options->from.empty() ? echoLive(*options) : echoFromRecording(*options);
  });
}

}  // namespace vorn_cli
