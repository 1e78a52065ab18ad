// vorn export tum DB --target T --source S --out FILE: a composed trajectory out of a recording.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "command.h"
#include "progress.h"
#include "recording.h"
#include "tum.h"

namespace vorn_cli {

namespace {

struct ExportOptions {
  std::string recording;
  std::string target;
  std::string source;
  double rate = 0.0;
  std::string out;
};

constexpr int64_t kNanosecondsPerSecond = 1000000000;

int64_t nanosecondsOf(vorn::Time stamp) {
  return static_cast<int64_t>(stamp.sec) * kNanosecondsPerSecond + stamp.nsec;
}

vorn::Time stampOf(int64_t nanoseconds) {
  return vorn::Time(static_cast<uint32_t>(nanoseconds / kNanosecondsPerSecond),
                    static_cast<uint32_t>(nanoseconds % kNanosecondsPerSecond));
}

// exportTimes(chain, links, stamps, rate): when to look up. Without a rate, every stamp of a
// moving link of the chain; with one, evenly spaced from the first to the last time at which
// every moving link of the chain has data. A chain of static links alone gives the zero time,
// its one answer.
std::vector<int64_t> exportTimes(const std::vector<std::string>& chain,
                                 const std::vector<std::pair<std::string, int64_t>>& stamps,
                                 const vorn_tools::LinkMap& links, double rate) {
  const std::set<std::string> on_chain(chain.begin(), chain.end());
  std::vector<int64_t> times;
  int64_t first = 0;
  int64_t last = INT64_MAX;
  std::map<std::string, std::pair<int64_t, int64_t>> ranges;
  for (const auto& [child, stamp] : stamps) {
    if (!on_chain.count(child)) continue;
    const auto link = links.find(child);
    if (link == links.end() || link->second.is_static) continue;
    times.push_back(stamp);
    auto [range, inserted] = ranges.emplace(child, std::make_pair(stamp, stamp));
    if (!inserted) {
      range->second.first = std::min(range->second.first, stamp);
      range->second.second = std::max(range->second.second, stamp);
    }
  }
  if (ranges.empty()) return {0};
  if (rate <= 0) {
    std::sort(times.begin(), times.end());
    times.erase(std::unique(times.begin(), times.end()), times.end());
    return times;
  }
  for (const auto& [child, range] : ranges) {
    first = std::max(first, range.first);
    last = std::min(last, range.second);
  }
  times.clear();
  // In doubles until compared, so that a slow rate's step never overflows a count of nanoseconds.
  const double step = 1e9 / rate;
  for (int64_t k = 0;; ++k) {
    const double offset = std::round(static_cast<double>(k) * step);
    if (offset > static_cast<double>(last - first)) break;
    times.push_back(first + static_cast<int64_t>(offset));
  }
  return times;
}

int exportTum(const ExportOptions& options) {
  vorn_tools::RecordingReader reader(options.recording);
  std::unique_ptr<vorn::BufferCore> buffer = vorn_tools::bufferForRecording(reader);
  std::vector<std::pair<std::string, int64_t>> stamps;
  const vorn_tools::LoadedRecording loaded = vorn_tools::loadRecording(
      reader, *buffer, "load", [&stamps](const vorn_tools::RecordedBatch& batch) {
        if (batch.is_static) return;
        for (const vorn::TransformStampedMsg& transform : batch.transforms)
          stamps.emplace_back(vorn::stripSlash(transform.child_frame_id),
                              nanosecondsOf(transform.header.stamp));
      });
  for (const std::string& frame : {options.target, options.source})
    if (!buffer->_frameExists(frame))
      throw vorn_tools::CommandError("frame '" + frame + "' does not occur in " +
                                     options.recording);
  std::vector<std::string> chain;
  std::string why;
  if (!buffer->canTransform(options.target, options.source, vorn::Time(), &why))
    throw vorn_tools::CommandError("cannot give " + options.source + " in " + options.target +
                                   " from " + options.recording + ": " + why);
  buffer->_chainAsVector(options.target, vorn::Time(), options.source, vorn::Time(), options.target,
                         chain);

  const std::vector<int64_t> times = exportTimes(chain, stamps, loaded.links, options.rate);
  std::vector<vorn_tools::TumPose> poses;
  poses.reserve(times.size());
  uint64_t unanswered = 0;
  vorn_tools::Progress progress("export", times.size(), "poses");
  for (int64_t time : times) {
    progress.advance(1);
    const vorn::Time stamp = stampOf(time);
    if (!buffer->canTransform(options.target, options.source, stamp)) {
      ++unanswered;
      continue;
    }
    const vorn::TransformStampedMsg found =
        buffer->lookupTransform(options.target, options.source, stamp);
    const vorn::TransformMsg& value = found.transform;
    poses.push_back({found.header.stamp,
                     {value.translation.x, value.translation.y, value.translation.z},
                     {value.rotation.x, value.rotation.y, value.rotation.z, value.rotation.w}});
  }
  progress.finish();
  vorn_tools::writeTumFile(
      options.out, poses,
      {options.source + " in " + options.target + ", exported by vorn from " + options.recording});
  std::printf("exported %zu poses of %s in %s into %s", poses.size(), options.source.c_str(),
              options.target.c_str(), options.out.c_str());
  if (unanswered > 0)
    std::printf(" (%llu times outside the data of the whole chain left out)",
                static_cast<unsigned long long>(unanswered));
  std::printf("\n");
  return kSuccess;
}

}  // namespace

void addExportCommand(CLI::App& vorn, Chosen& chosen) {
  CLI::App* export_command = vorn.add_subcommand("export", "Write a trajectory out of a recording");
  export_command->require_subcommand(1);
  auto options = std::make_shared<ExportOptions>();
  CLI::App* tum = export_command->add_subcommand(
      "tum", "Export the pose of SOURCE in TARGET, composed through the frame tree, as TUM text");
  tum->add_option("RECORDING", options->recording, "Recording to read")->required();
  tum->add_option("--target", options->target, "Frame to express the poses in")->required();
  tum->add_option("--source", options->source, "Frame whose poses to write")->required();
  tum->add_option("--rate", options->rate,
                  "Poses per second, evenly spaced; 0 writes one pose per stamp of the chain")
      ->check(numberWithin(0, 1e9));
  tum->add_option("--out", options->out, "TUM file to write")->required();
  choose(chosen, tum, [options] { return exportTum(*options); });
}

}  // namespace vorn_cli
