// vorn import tum FILE --parent P --child C --out DB: a TUM trajectory into a recording.
#include <cstdio>
#include <memory>
#include <string>

#include "command.h"
#include "counted.h"
#include "progress.h"
#include "recording.h"
#include "tum.h"

namespace vorn_cli {

namespace {

// Turns a text file of timestamped poses into one parent-to-child link in a recording. The command
// setup binds the command-line options to a shared ImportOptions, and importTum later reads that
// same object. The work runs in a fixed order: frame names are checked, the file is parsed, the
// pose count is checked, and only then is the recording's writer made. Poses are then appended,
// the writer is finished and a summary is printed.
struct ImportOptions {
  std::string file;
  std::string parent;
  std::string child;
  std::string out;
  std::string authority = "vorn import tum";
  bool is_static = false;
};

// Takes the name as typed, slash included, so both spellings of each refused name are tested;
// `option` only labels the message.
void checkFrameName(const std::string& name, const std::string& option) {
  if (name.empty() || name == "/") throw UsageError(option + " needs a frame name");
  if (name == "NO_PARENT" || name == "/NO_PARENT")
    throw UsageError(option + ": NO_PARENT is reserved and cannot name a frame");
}

// Bad frame names throw UsageError, while a pose count that does not suit --static throws
// CommandError.
int importTum(const ImportOptions& options) {
  checkFrameName(options.parent, "--parent");
  checkFrameName(options.child, "--child");
  if (vorn::stripSlash(options.parent) == vorn::stripSlash(options.child))
    throw UsageError("--parent and --child name the same frame '" + options.parent + "'");
  // The whole file is read before anything is written, so a malformed line refuses the import.
  const std::vector<vorn_tools::TumPose> poses = vorn_tools::readTumFile(options.file);
  // Zero poses are refused here just as two are.
  if (options.is_static && poses.size() != 1)
    throw vorn_tools::CommandError(options.file + " holds " +
                                   vorn_tools::counted(poses.size(), "pose") +
                                   "; --static takes exactly one, the pose of a fixed mount");
  // Made after every check above, so a refused import never gets as far as the output.
  vorn_tools::RecordingWriter writer(options.out, vorn_tools::Durability::Bulk,
                                     "import tum " + options.file);
  vorn_tools::Progress progress("import", poses.size(), "poses");
  // Each pose is a batch of its own, received at its stamp, so that `vorn play` replays the
  // trajectory at its own pace.
  vorn_tools::appendTumPoses(writer, poses, options.parent, options.child, options.authority,
                             options.is_static, [&progress] { progress.advance(1); });
  // An exception while appending skips this call and the success line below.
  writer.finish();
  progress.finish();
  std::printf("imported %s of %s in %s from %s into %s\n",
              vorn_tools::counted(poses.size(), "pose").c_str(), options.child.c_str(),
              options.parent.c_str(), options.file.c_str(), options.out.c_str());
  return kSuccess;
}

}  // namespace

void addImportCommand(CLI::App& vorn, Chosen& chosen) {
  CLI::App* import = vorn.add_subcommand("import", "Bring a trajectory file into a recording");
  import->require_subcommand(1);
  // Shared because the callback passed to choose copies the pointer, which keeps the bound fields
  // alive after this function returns.
  auto options = std::make_shared<ImportOptions>();
  CLI::App* tum = import->add_subcommand(
      "tum", "Import a TUM trajectory (timestamp tx ty tz qx qy qz qw per line) as one link");
  tum->add_option("FILE", options->file, "TUM file to read")->required();
  tum->add_option("--parent", options->parent, "Frame the poses are given in")->required();
  tum->add_option("--child", options->child, "Frame whose poses the file holds")->required();
  tum->add_option("--out", options->out,
                  "Recording to write; an existing recording is added to, all or nothing")
      ->required();
  tum->add_option("--authority", options->authority, "Sender name recorded with the poses");
  tum->add_flag("--static", options->is_static,
                "Store the file's one pose as a static link, valid at every time (a mount)");
  tum->footer(
      "A malformed line refuses the whole import: the message names its line number and text,\n"
      "and the recording is left as it was.");
  choose(chosen, tum, [options] { return importTum(*options); });
}

}  // namespace vorn_cli
