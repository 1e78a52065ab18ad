// vorn export tum DB --target T --source S --out FILE: a composed trajectory out of a recording.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "command.h"
#include "counted.h"
#include "nanoseconds.h"
#include "output_file.h"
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
  int window = 60;
  std::string out;
};

// The moving links of the chain from `target` to `source`, by child frame, as the recording's
// last links make it; throws the lookup's own explanation when the two are not connected.
std::set<std::string> movingChain(const vorn_tools::RecordingReader& reader,
                                  const std::string& target, const std::string& source) {
  // A buffer of the tree's shape alone, one static link per recorded link: the chain and the
  // explanation of a missing one are the buffer's own.
  vorn::BufferCore shape(vorn::Duration(10.0));
  std::set<std::string> moving;
  for (const vorn_tools::RecordedLink& link : reader.links()) {
    vorn::TransformStampedMsg transform;
    transform.header.seq = 0;
    transform.header.frame_id = link.parent;
    transform.child_frame_id = link.child;
    vorn::setIdentity(transform.transform);
    shape.setTransform(transform, "shape", true);
    if (!link.is_static) moving.insert(vorn::stripSlash(link.child));
  }
  for (const std::string& frame : {target, source})
    if (!shape._frameExists(frame))
      throw vorn_tools::CommandError("frame '" + frame + "' does not occur in " + reader.path());
  std::string why;
  if (!shape.canTransform(target, source, vorn::Time(), &why))
    throw vorn_tools::CommandError("cannot give " + source + " in " + target + " from " +
                                   reader.path() + ": " + why);
  std::vector<std::string> chain;
  shape._chainAsVector(target, vorn::Time(), source, vorn::Time(), target, chain);
  std::set<std::string> on_chain;
  for (const std::string& frame : chain)
    if (moving.count(frame)) on_chain.insert(frame);
  return on_chain;
}

// Poses written as they are found, into a file that appears whole when finished.
class PoseWriter {
 public:
  PoseWriter(const ExportOptions& options) : file_(options.out), stream_(file_.temporaryPath()) {
    stream_ << "# " << options.source << " in " << options.target << ", exported by vorn from "
            << options.recording << "\n# timestamp tx ty tz qx qy qz qw\n";
  }
  void write(const vorn::TransformStampedMsg& found) {
    const vorn::TransformMsg& value = found.transform;
    stream_ << vorn_tools::formatTumLine(
                   {found.header.stamp,
                    {value.translation.x, value.translation.y, value.translation.z},
                    {value.rotation.x, value.rotation.y, value.rotation.z, value.rotation.w}})
            << '\n';
    ++written_;
  }
  void finish() {
    stream_.close();
    if (!stream_)
      throw vorn_tools::CommandError("cannot write " + file_.path() + ": " +
                                     vorn_tools::errorText(errno));
    file_.commit();
  }
  uint64_t written() const { return written_; }

 private:
  vorn_tools::OutputFile file_;
  std::ofstream stream_;
  uint64_t written_ = 0;
};

int exportTum(const ExportOptions& options) {
  vorn_tools::RecordingReader reader(options.recording);
  const std::set<std::string> moving = movingChain(reader, options.target, options.source);
  PoseWriter out(options);
  uint64_t unanswered = 0;
  const auto answer = [&](int64_t time, vorn::BufferCore& buffer) {
    try {
      out.write(buffer.lookupTransform(options.target, options.source,
                                       vorn_tools::fromNanoseconds(time)));
    } catch (const vorn::TransformException&) {
      ++unanswered;
    }
  };

  // One pass over the rows, in the order received. Only the chain's links go into the buffer,
  // whose window bounds what it keeps; a time is looked up once every moving link of the chain
  // has data at or after it, so that no later row can change its answer, and then written.
  vorn::BufferCore buffer(vorn::Duration(options.window, 0));
  std::map<std::string, int64_t> newest;  // per moving link of the chain
  std::set<int64_t> pending;              // stamps of the chain not yet answered
  int64_t answered_up_to = -1;
  std::map<std::string, int64_t> oldest;  // with --rate: the first stamp of each moving link
  int64_t first_common = -1;
  const double step_ns = options.rate > 0 ? 1e9 / options.rate : 0;
  uint64_t grid_index = 0;
  uint64_t too_late = 0;
  const int64_t window_ns =
      static_cast<int64_t>(options.window) * vorn_tools::kNanosecondsPerSecond;
  const auto horizon = [&] {
    if (newest.size() < moving.size()) return int64_t{-1};
    int64_t least = INT64_MAX;
    for (const auto& [child, stamp] : newest) least = std::min(least, stamp);
    return least;
  };
  const auto answerUpTo = [&](int64_t up_to) {
    if (options.rate > 0) {
      for (;;) {
        const double offset = std::round(static_cast<double>(grid_index) * step_ns);
        if (offset > static_cast<double>(up_to - first_common)) break;
        answer(first_common + static_cast<int64_t>(offset), buffer);
        ++grid_index;
      }
      return;
    }
    while (!pending.empty() && *pending.begin() <= up_to) {
      answer(*pending.begin(), buffer);
      pending.erase(pending.begin());
    }
    answered_up_to = std::max(answered_up_to, up_to);
  };
  // The static links first, in their last versions: they hold at every time, whenever the
  // recording got them, and they are few.
  reader.forEachBatch(
      [&](const vorn_tools::RecordedBatch& batch) {
        for (const vorn::TransformStampedMsg& transform : batch.transforms)
          buffer.setTransform(transform, batch.authority, true);
        return true;
      },
      true);
  vorn_tools::Progress progress("export", reader.transformCount(), "transforms");
  reader.forEachBatch([&](const vorn_tools::RecordedBatch& batch) {
    progress.advance(batch.transforms.size());
    bool moved = false;
    for (const vorn::TransformStampedMsg& transform : batch.transforms) {
      const std::string child = vorn::stripSlash(transform.child_frame_id);
      const bool is_moving = !batch.is_static && moving.count(child) == 1;
      if (!is_moving) continue;
      const int64_t stamp = vorn_tools::toNanoseconds(transform.header.stamp);
      auto [link, first] = newest.emplace(child, stamp);
      if (first) oldest.emplace(child, stamp);
      if (!first && stamp < link->second - window_ns) {
        ++too_late;
        continue;
      }
      buffer.setTransform(transform, batch.authority, false);
      link->second = std::max(link->second, stamp);
      if (options.rate <= 0 && stamp > answered_up_to) pending.insert(stamp);
      moved = true;
    }
    if (moved) {
      const int64_t up_to = horizon();
      if (up_to >= 0) {
        // Evenly spaced times start where every moving link of the chain has its first data.
        if (first_common < 0)
          for (const auto& [name, stamp] : oldest) first_common = std::max(first_common, stamp);
        answerUpTo(up_to);
      }
    }
    return true;
  });
  progress.finish();
  if (moving.empty()) {
    // A chain of static links alone has one answer, at every time.
    answer(0, buffer);
  } else {
    // Times beyond the data of some link: a lookup says why each is left out.
    for (int64_t time : pending) answer(time, buffer);
  }
  out.finish();
  std::printf("exported %s of %s in %s into %s", vorn_tools::counted(out.written(), "pose").c_str(),
              options.source.c_str(), options.target.c_str(), options.out.c_str());
  if (unanswered > 0)
    std::printf(" (%s outside the data of the whole chain left out)",
                vorn_tools::counted(unanswered, "time").c_str());
  if (too_late > 0)
    std::printf(
        " (%s recorded more than --window %d s after newer ones of their link left out: raise "
        "--window)",
        vorn_tools::counted(too_late, "transform").c_str(), options.window);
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
  tum->add_option("--window", options->window,
                  "Seconds of each link's history kept while reading: a link whose rows come this "
                  "much later than another's needs more")
      ->check(CLI::Range(1, 1000000000));
  tum->add_option("--out", options->out, "TUM file to write")->required();
  choose(chosen, tum, [options] { return exportTum(*options); });
}

}  // namespace vorn_cli
