// vorn frames: the frame tree as a picture, of what the network sends or of a recording.
#include <memory>
#include <string>

#include "command.h"
#include "counted.h"
#include "live.h"
#include "picture.h"
#include "recording.h"

namespace vorn_cli {

namespace {

// An empty `from` selects live listening. With a recording given, `listen` goes unread, while
// `out` and `stale` serve both ways.
struct FramesOptions {
  std::string out = "frames.pdf";
  std::string from;
  double stale = 5.0;
  ListenOptions listen;
};

// wrote(path, links): the line that reports a picture written.
void wrote(const std::string& path, const vorn_tools::LinkMap& links) {
  std::printf("wrote %s: %s\n", path.c_str(), vorn_tools::counted(links.size(), "link").c_str());
}

int framesFromRecording(const FramesOptions& options) {
  vorn_tools::OutputFile out(options.out);
  vorn_tools::RecordingReader reader(options.from);
  std::unique_ptr<vorn::BufferCore> buffer = vorn_tools::bufferForRecording(reader);
  const vorn_tools::LoadedRecording loaded = vorn_tools::loadRecording(reader, *buffer, "");
  // The recording's end, the last moment its recorder listened, is the moment pictured, so that
  // a link that fell silent before the end is stale against it.
  const double end = static_cast<double>(reader.range().end_ns) * 1e-9;
  vorn_tools::writePicture(*buffer, loaded.links, {end, options.stale}, out);
  wrote(options.out, loaded.links);
  return kSuccess;
}

int framesLive(const FramesOptions& options) {
  // Reserved first: a picture that cannot be written fails before the listening, not after.
  vorn_tools::OutputFile out(options.out);
  vorn::BufferCore buffer(vorn::Duration(10.0));
  vorn_tools::LinkMap links;
  LiveSession session(options.listen, buffer, [&links](const vorn::dds::ReceivedBatch& batch) {
    for (const vorn::TransformStampedMsg& transform : batch.transforms)
      vorn_tools::noteLink(links, transform, batch);
  });
  session.run(std::chrono::milliseconds(1000), nullptr);
  if (links.empty()) throw vorn_tools::CommandError("no picture: " + session.silenceHint());
  vorn_tools::writePicture(buffer, links, {nowSeconds(), options.stale}, out);
  wrote(options.out, links);
  return kSuccess;
}

// A CLI11 validator accepts with an empty string and refuses with any other, which becomes the
// error text. Checking while parsing means a bad extension is reported before any listening
// starts.
const CLI::Validator kPictureFile(
    [](const std::string& path) -> std::string {
      if (!vorn_tools::pictureFormat(path).empty()) return "";
      return "cannot tell the picture format of '" + path +
             "': use the extension .pdf, .svg, .png or .dot";
    },
    "FILE.{pdf,svg,png,dot}");

}  // namespace

void addFramesCommand(CLI::App& vorn, Chosen& chosen) {
  // CLI11 keeps references to these fields and writes them while parsing, after this function has
  // returned. The callback's copy of the shared pointer keeps them alive until the command runs.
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
