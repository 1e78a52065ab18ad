// vorn play FILE: a recording sent again, with its original timing.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "command.h"
#include "live.h"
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

int play(const PlayOptions& options) {
  const vorn_tools::RecordingReader reader(options.file);
  // Set up before the recording is read, so that Ctrl-C during a long first reading sets the flag
  // instead of ending the process.
  StopSignal stop;
  // Declared before `senders`, so that the senders made on it are destroyed first.
  vorn::dds::Domain domain = domainFor(options.network);

  // Every sender is made, and given time to be discovered, before anything is sent: a receiver
  // hears nothing a moving sender wrote before it discovered that receiver.
  std::map<std::string, Senders> senders;
  int64_t first_ns = INT64_MAX;
  int64_t last_ns = INT64_MIN;
  uint64_t count = 0;
  // First of at least two readings: it makes one sender per authority and kind, finds the time
  // span and counts the transforms. Nothing is sent yet.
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
    // Minimum and maximum are taken over all batches, so the span does not depend on their order
    // in the file.
    first_ns = std::min(first_ns, batch.receive_time_ns);
    last_ns = std::max(last_ns, batch.receive_time_ns);
    count += batch.transforms.size();
    return true;
  });
  // Also keeps the INT64_MAX and INT64_MIN of an empty recording out of the sums below, where they
  // would overflow.
  if (count == 0) {
    std::printf("%s holds no transforms\n", options.file.c_str());
    return kSuccess;
  }
  const auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::duration<double>(options.wait));
  // Each sender is waited for in turn with the full `wait`, so the time can add up when nobody
  // listens.
  for (const auto& [authority, pair] : senders) {
    if (pair.moving) pair.moving->waitForReceivers(1, wait);
    if (pair.fixed) pair.fixed->waitForReceivers(1, wait);
  }

  const int64_t start_ns = first_ns + static_cast<int64_t>(options.start * 1e9);
  // A looped pass shifts the moving stamps by the recording's length and one millisecond, so a
  // receiver takes each pass as new data rather than refusing repeated stamps.
  const int64_t pass_length_ns = last_ns - start_ns + 1000000;
  uint64_t sent = 0;
  for (int64_t pass = 0; !StopSignal::requested(); ++pass) {
    vorn_tools::Progress progress("play", count, "transforms");
    const auto pass_start = std::chrono::steady_clock::now();
    std::vector<vorn::TransformStampedMsg> shifted;
    reader.forEachBatch([&](const vorn_tools::RecordedBatch& batch) {
      // Counted before the skip below because `count` includes the batches ahead of --start;
      // otherwise the bar would not reach its end.
      progress.advance(batch.transforms.size());
      if (batch.receive_time_ns < start_ns) return true;
      // Due times are measured from the start of the pass, not from the previous batch, so small
      // delays do not pile up. At --rate 2 a batch recorded 3 s after the start is due 1.5 s into
      // the pass.
      const auto due =
          pass_start +
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
              std::chrono::duration<double>(static_cast<double>(batch.receive_time_ns - start_ns) *
                                            1e-9 / options.rate));
      // A batch already overdue gives a negative duration, which returns at once, so playback
      // catches up. False means a stop was requested.
      if (!StopSignal::sleepFor(due - std::chrono::steady_clock::now())) return false;
      const std::vector<vorn::TransformStampedMsg>* transforms = &batch.transforms;
      if (pass > 0 && !batch.is_static) {
        // The batch is const, so the stamps are changed in a copy. `shifted` lives outside the
        // callback, which lets its memory be reused from batch to batch.
        shifted = batch.transforms;
        for (vorn::TransformStampedMsg& transform : shifted) {
          // The cast comes before the multiplication, since seconds times 1e9 does not fit in 32
          // bits. A stamp of 100.999500000 shifted by 6.001 s becomes 107.000500000: the division
          // carries the overflow of nanoseconds into the seconds.
          const int64_t stamp = static_cast<int64_t>(transform.header.stamp.sec) * 1000000000 +
                                transform.header.stamp.nsec + pass * pass_length_ns;
          transform.header.stamp = vorn::Time(static_cast<uint32_t>(stamp / 1000000000),
                                              static_cast<uint32_t>(stamp % 1000000000));
        }
        transforms = &shifted;
      }
      // The first reading made a sender for every authority and kind in the recording, so at()
      // finds the entry and the pointer used below is set.
      const Senders& of_authority = senders.at(batch.authority);
      if (batch.is_static)
        of_authority.fixed->send(*transforms);
      else
        of_authority.moving->send(*transforms);
      sent += transforms->size();
      return true;
    });
    progress.finish();
    // A stop during a looped pass is caught by the condition of the for loop instead.
    if (!options.loop) break;
  }
  std::printf("sent %llu transforms from %s\n", static_cast<unsigned long long>(sent),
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
      ->check(kPositive);
  command->add_flag("--loop", options->loop,
                    "Play again from the start until stopped; each pass shifts the stamps on");
  command
      ->add_option("--start", options->start,
                   "Seconds into the recording to begin at (by receive time)")
      ->check(kNonNegative);
  command
      ->add_option("--wait", options->wait,
                   "Seconds to wait for a receiver to be discovered before sending")
      ->check(kNonNegative);
  addNetworkOptions(*command, options->network);
  choose(chosen, command, [options] { return play(*options); });
}

}  // namespace vorn_cli
