// vorn play FILE: a recording sent again, with its original timing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "command.h"
#include "counted.h"
#include "live.h"
#include "nanoseconds.h"
#include "progress.h"
#include "recording.h"

namespace vorn_cli {

namespace {

// `start` and `wait` are in seconds. `rate` divides the recorded gaps, so it must stay above zero;
// the option's check sees to that.
struct PlayOptions {
  std::string file;
  double rate = 1.0;
  bool loop = false;
  double start = 0.0;
  double wait = 1.0;
  ListenOptions network;
};

// The senders of one recorded authority, so that receivers see who sent each link as recorded.
struct Senders {
  std::unique_ptr<vorn::dds::TransformSender> moving;
  std::unique_ptr<vorn::dds::StaticTransformSender> fixed;
};

// A looped pass lasts at least this long in recording time, so that a recording of one batch is
// sent again at a pace rather than as fast as the network takes it.
constexpr int64_t kShortestPassNs = 100000000;
// The gap between passes: the stamps of a pass are shifted on by its length and this much, so a
// receiver takes each pass as new data rather than refusing repeated stamps.
constexpr int64_t kPassGapNs = 1000000;

std::chrono::steady_clock::duration scaled(int64_t recording_ns, double rate) {
  return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      std::chrono::duration<double>(static_cast<double>(recording_ns) * 1e-9 / rate));
}

// The static links of a recording as they stood at some time: the last version of each child,
// with its sender.
using StaticLinks = std::map<std::string, std::pair<std::string, vorn::TransformStampedMsg>>;

int play(const PlayOptions& options) {
  const vorn_tools::RecordingReader reader(options.file);
  StopSignal stop;
  vorn::dds::Domain domain = domainFor(options.network);
  const vorn_tools::RecordingRange range = reader.range();
  if (options.start * 1e9 > static_cast<double>(range.end_ns - range.begin_ns)) {
    char text[160];
    std::snprintf(text, sizeof text,
                  "--start %g is past the end of the recording, which is %.3f s long",
                  options.start, static_cast<double>(range.end_ns - range.begin_ns) * 1e-9);
    throw UsageError(text);
  }
  const int64_t start_ns = range.begin_ns + static_cast<int64_t>(options.start * 1e9);

  // Every sender is made, and given time to be discovered, before anything is sent: a receiver
  // hears nothing a moving sender wrote before it discovered that receiver.
  std::map<std::string, Senders> senders;
  StaticLinks before_start;
  uint64_t count = 0;
  reader.forEachBatch([&](const vorn_tools::RecordedBatch& batch) {
    Senders& of_authority = senders[batch.authority];
    if (batch.is_static && !of_authority.fixed) {
      vorn::dds::StaticTransformSenderOptions sender_options;
      sender_options.prefix = options.network.prefix;
      sender_options.authority = batch.authority;
      of_authority.fixed =
          std::make_unique<vorn::dds::StaticTransformSender>(domain, sender_options);
    } else if (!batch.is_static && !of_authority.moving) {
      vorn::dds::TransformSenderOptions sender_options;
      sender_options.prefix = options.network.prefix;
      sender_options.authority = batch.authority;
      of_authority.moving = std::make_unique<vorn::dds::TransformSender>(domain, sender_options);
    }
    if (batch.is_static && batch.receive_time_ns < start_ns) {
      for (const vorn::TransformStampedMsg& transform : batch.transforms)
        before_start[vorn::stripSlash(transform.child_frame_id)] = {batch.authority, transform};
    }
    count += batch.transforms.size();
    return true;
  });
  if (count == 0) {
    std::printf("%s holds no transforms\n", options.file.c_str());
    return kSuccess;
  }
  const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(options.wait));
  for (const auto& [authority, pair] : senders) {
    if (pair.moving) pair.moving->waitForReceivers(1, wait);
    if (pair.fixed) pair.fixed->waitForReceivers(1, wait);
  }

  uint64_t sent = 0;
  // A receiver joining at the start must still learn the mounts recorded before it: the static
  // links as they stood at the start go first, from their own senders.
  std::map<std::string, std::vector<vorn::TransformStampedMsg>> statics_by_sender;
  for (const auto& [child, link] : before_start)
    statics_by_sender[link.first].push_back(link.second);
  for (const auto& [authority, transforms] : statics_by_sender) {
    senders.at(authority).fixed->send(transforms);
    sent += transforms.size();
  }

  const int64_t pass_length_ns = std::max(range.end_ns - start_ns, kShortestPassNs) + kPassGapNs;
  for (int64_t pass = 0; !StopSignal::requested(); ++pass) {
    vorn_tools::Progress progress("play", count, "transforms");
    const auto pass_start = std::chrono::steady_clock::now();
    std::vector<vorn::TransformStampedMsg> shifted;
    reader.forEachBatch([&](const vorn_tools::RecordedBatch& batch) {
      progress.advance(batch.transforms.size());
      if (batch.receive_time_ns < start_ns) return true;
      if (!StopSignal::sleepUntil(pass_start +
                                  scaled(batch.receive_time_ns - start_ns, options.rate)))
        return false;
      const std::vector<vorn::TransformStampedMsg>* transforms = &batch.transforms;
      if (pass > 0 && !batch.is_static) {
        shifted = batch.transforms;
        for (vorn::TransformStampedMsg& transform : shifted) {
          transform.header.stamp = vorn_tools::fromNanoseconds(
              std::min(vorn_tools::toNanoseconds(transform.header.stamp) + pass * pass_length_ns,
                       vorn_tools::kLastStampNs));
        }
        transforms = &shifted;
      }
      const Senders& of_authority = senders.at(batch.authority);
      if (batch.is_static)
        of_authority.fixed->send(*transforms);
      else
        of_authority.moving->send(*transforms);
      sent += transforms->size();
      return true;
    });
    progress.finish();
    // The next pass begins when this one ends: at the recording's end, not at its last batch.
    if (!options.loop || !StopSignal::sleepUntil(pass_start + scaled(pass_length_ns, options.rate)))
      break;
  }
  std::printf("sent %s from %s\n", vorn_tools::counted(sent, "transform").c_str(),
              options.file.c_str());
  return kSuccess;
}

}  // namespace

void addPlayCommand(CLI::App& vorn, Chosen& chosen) {
  auto options = std::make_shared<PlayOptions>();
  CLI::App* command =
      vorn.add_subcommand("play", "Send a recording again, with its original timing scaled");
  command->add_option("FILE", options->file, "Recording to send")->required();
  command->add_option("--rate", options->rate, "Speed: 2 plays twice as fast, 0.5 half as fast")
      ->check(numberWithin(0.001, 1000));
  command->add_flag("--loop", options->loop,
                    "Play again from the start until stopped; each pass shifts the stamps on");
  command
      ->add_option("--start", options->start,
                   "Seconds into the recording to begin at (by receive time); the static links "
                   "recorded before it are sent first")
      ->check(kNonNegative);
  command
      ->add_option("--wait", options->wait,
                   "Seconds to wait for a receiver to be discovered before sending")
      ->check(numberWithin(0, 3600));
  addNetworkOptions(*command, options->network);
  choose(chosen, command, [options] { return play(*options); });
}

}  // namespace vorn_cli
