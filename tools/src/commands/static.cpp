// vorn static PARENT CHILD X Y Z (QX QY QZ QW | YAW PITCH ROLL): offers one static link.
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "command.h"
#include "live.h"
#include "vorn/quaternion.h"

namespace vorn_cli {

namespace {

// The numbers stay text until staticLink converts them, so that finiteNumber gets each one
// together with its argument name. Their count picks the form: six are a translation and three
// angles, seven a translation and a quaternion.
struct StaticOptions {
  std::string parent;
  std::string child;
  std::vector<std::string> numbers;
  bool degrees = false;
  std::string authority = "vorn static";
  ListenOptions listen;
};

// staticLink(options): the link the numbers describe, checked: finite numbers, and a quaternion
// of unit length within the buffer's tolerance (then normalised, so that rounding in the digits
// typed costs nothing).
vorn::TransformStampedMsg staticLink(const StaticOptions& options) {
  if (options.parent.empty() || options.child.empty())
    throw UsageError("PARENT and CHILD must name frames");
  // Compared without the leading slash, so that "/base" and "base" count as one frame.
  if (vorn::stripSlash(options.parent) == vorn::stripSlash(options.child))
    throw UsageError("PARENT and CHILD name the same frame '" + options.parent + "'");
  static const char* const kNames[] = {"X", "Y", "Z", "QX", "QY", "QZ", "QW"};
  static const char* const kAngleNames[] = {"X", "Y", "Z", "YAW", "PITCH", "ROLL"};
  // The indexes below rest on the parser letting only 6 or 7 numbers through: with 7, values[6] is
  // QW.
  const bool angles = options.numbers.size() == 6;
  if (options.degrees && !angles)
    throw UsageError("--degrees is for YAW PITCH ROLL; a quaternion QX QY QZ QW has no unit");
  std::vector<double> values;
  for (std::size_t k = 0; k < options.numbers.size(); ++k)
    values.push_back(finiteNumber(options.numbers[k], angles ? kAngleNames[k] : kNames[k]));

  vorn::TransformStampedMsg link;
  link.header.seq = 0;
  const double now = nowSeconds();
  link.header.stamp = vorn::Time::fromSec(now);
  link.header.frame_id = options.parent;
  link.child_frame_id = options.child;
  link.transform.translation = {values[0], values[1], values[2]};
  vorn::Quaternion rotation;
  if (angles) {
    const double scale = options.degrees ? M_PI / 180.0 : 1.0;
    // The angles are typed yaw, pitch, roll but fromRPY takes roll, pitch, yaw, so the indexes run
    // backwards. With --degrees, "90 0 0" passes a yaw of 90 * pi / 180 = 1.5708, which is the
    // quaternion 0 0 0.7071 0.7071.
    rotation = vorn::Quaternion::fromRPY(values[5] * scale, values[4] * scale, values[3] * scale);
  } else {
    rotation = vorn::Quaternion(values[3], values[4], values[5], values[6]);
    const double squared_length = rotation.length2();
    // The tolerance applies to the squared length: 0 0 0.707 0.707 gives 0.9997 and passes, while
    // 0 0 0.7 0.7 gives 0.98, is off by 0.02 and is refused. The message shows the square root,
    // 0.989949.
    if (std::abs(squared_length - 1.0) >= 0.01) {
      char message[160];
      std::snprintf(message, sizeof message,
                    "the quaternion QX QY QZ QW has length %g; a rotation needs length 1",
                    std::sqrt(squared_length));
      throw UsageError(message);
    }
    rotation = rotation.normalized();
  }
  link.transform.rotation = {rotation.x(), rotation.y(), rotation.z(), rotation.w()};
  return link;
}

int offerStatic(const StaticOptions& options) {
  const vorn::TransformStampedMsg link = staticLink(options);
  // The handlers go in before the sender exists, so that a Ctrl-C from here on ends the sleep
  // below and the function returns normally, destroying the sender and the domain.
  StopSignal stop;
  vorn::dds::Domain domain = domainFor(options.listen);
  vorn::dds::StaticTransformSenderOptions sender_options;
  sender_options.prefix = options.listen.prefix;
  sender_options.authority = options.authority;
  vorn::dds::StaticTransformSender sender(domain, sender_options);
  sender.send(link);
  const vorn::TransformMsg& t = link.transform;
  std::printf("offering %s -> %s: translation %g %g %g, quaternion %g %g %g %g%s\n",
              link.header.frame_id.c_str(), link.child_frame_id.c_str(), t.translation.x,
              t.translation.y, t.translation.z, t.rotation.x, t.rotation.y, t.rotation.z,
              t.rotation.w, options.listen.duration > 0 ? "" : " (Ctrl-C stops)");
  // Output to a pipe or a file is buffered in blocks; without the flush the line would show up
  // only when the command ends.
  std::fflush(stdout);
  // A late receiver gets the link from the sender as long as it lives.
  StopSignal::sleepUntil(listenEnd(options.listen));
  return kSuccess;
}

}  // namespace

void addStaticCommand(CLI::App& vorn, Chosen& chosen) {
  // The parser fills the options after this function has returned, so they are shared: the
  // lambda's copy of the pointer keeps them alive until the command runs.
  auto options = std::make_shared<StaticOptions>();
  CLI::App* command = vorn.add_subcommand(
      "static", "Offer one static link PARENT -> CHILD until stopped; late receivers get it too");
  command->add_option("PARENT", options->parent, "Parent frame")->required();
  command->add_option("CHILD", options->child, "Child frame")->required();
  command
      ->add_option("X Y Z (QX QY QZ QW | YAW PITCH ROLL)", options->numbers,
                   "Translation, then the rotation as a quaternion (scalar last) or as yaw, pitch "
                   "and roll about z, y and x")
      ->required()
      ->expected(6, 7)
      ->option_text("6 or 7 NUMBERS REQUIRED");
  command->add_flag("--degrees", options->degrees, "YAW PITCH ROLL are in degrees, not radians");
  command->add_option("--authority", options->authority, "Sender name the receivers record");
  addListenOptions(*command, options->listen, 0.0);
  choose(chosen, command, [options] { return offerStatic(*options); });
}

}  // namespace vorn_cli
