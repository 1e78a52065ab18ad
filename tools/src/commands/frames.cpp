// vorn frames: the frame tree as a picture, of what the network sends or of a recording.
#include <memory>
#include <string>

#include "command.h"
#include "live.h"
#include "picture.h"
#include "recording.h"

namespace vorn_cli {

namespace {

struct FramesOptions {
  std::string out = "frames.pdf";
  std::string from;
  double stale = 5.0;
  ListenOptions listen;
};

int framesFromRecording(const FramesOptions& options) {
  vorn_tools::RecordingReader reader(options.from);
  std::unique_ptr<vorn::BufferCore> buffer = vorn_tools::bufferForRecording(reader);
  const vorn_tools::LoadedRecording loaded = vorn_tools::loadRecording(reader, *buffer, "");
  // The recording's end is its "now": the last moment its recorder listened, so that a link
  // that fell silent before the end is stale against it.
  const double now = static_cast<double>(reader.range().end_ns) * 1e-9;
  vorn_tools::writePicture(buffer->_allFramesAsDot(now), loaded.links, {now, options.stale},
                           options.out);
  std::printf("wrote %s: %zu links\n", options.out.c_str(), loaded.links.size());
  return kSuccess;
}

int framesLive(const FramesOptions& options) {
  vorn::BufferCore buffer(vorn::Duration(10.0));
  vorn_tools::LinkMap links;
  LiveSession session(options.listen, buffer, [&links](const vorn::dds::ReceivedBatch& batch) {
    for (const vorn::TransformStampedMsg& transform : batch.transforms)
      vorn_tools::noteLink(links, transform, batch.is_static);
  });
  session.run(std::chrono::milliseconds(1000), nullptr);
  const double now = nowSeconds();
  vorn_tools::writePicture(buffer._allFramesAsDot(now), links, {now, options.stale}, options.out);
  std::printf("wrote %s: %zu links\n", options.out.c_str(), links.size());
  return kSuccess;
}

const CLI::Validator kPictureFile(
    [](const std::string& path) -> std::string {
      if (!vorn_tools::pictureFormat(path).empty()) return "";
      return "cannot tell the picture format of '" + path +
             "': use the extension .pdf, .svg, .png or .dot";
    },
    "FILE.{pdf,svg,png,dot}");

}  // namespace

void addFramesCommand(CLI::App& vorn, Chosen& chosen) {
  auto options = std::make_shared<FramesOptions>();
  CLI::App* frames = vorn.add_subcommand(
      "frames", "Draw the frame tree: senders, rates, newest stamps, static and stale links");
  frames->add_option("--out", options->out, "Picture to write: PDF, SVG, PNG, or DOT for .dot")
      ->check(kPictureFile);
  frames->add_option("--from", options->from, "Recording to read instead of listening");
  frames
      ->add_option("--stale", options->stale,
                   "Seconds after which a silent moving link is marked stale")
      ->check(kNonNegative);
  addListenOptions(*frames, options->listen, 3.0);
  choose(chosen, frames, [options] {
    return options->from.empty() ? framesLive(*options) : framesFromRecording(*options);
  });
}

}  // namespace vorn_cli
