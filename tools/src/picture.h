// The frame tree as a picture.
//
// The buffer describes its tree once, in its DOT report (`_allFramesAsDot`): one edge per link,
// labelled with the link's sender, rate, newest stamp and history length. A picture is that
// report, read back with Graphviz's own parser, given the styles a person needs at a glance, laid
// out and rendered in this process through Graphviz's library (no `dot` program is run):
//
//   - a static link is drawn dashed and grey, and says so in its label; a moving link is solid;
//   - a moving link whose newest entry is more than `stale_after_seconds` older than the current
//     time is drawn red, and its label says for how long it has been silent;
//   - a note under the tree explains the styles.
//
// The output format follows the file's extension: ".pdf", ".svg", ".png", or ".dot" for the
// styled graph as DOT text without layout. The file is written under a temporary name and renamed
// into place when complete.
//
//   vorn_tools::LinkMap links = ...;   // from the transforms seen
//   vorn_tools::writePicture(buffer._allFramesAsDot(now), links, {now, 5.0}, "frames.png");
#ifndef VORN_TOOLS_PICTURE_H
#define VORN_TOOLS_PICTURE_H

#include <string>

#include "links.h"

namespace vorn_tools {

// How the picture judges ages.
struct PictureTimes {
  double current_time = 0.0;         // seconds; 0 marks nothing stale
  double stale_after_seconds = 5.0;  // a moving link silent for longer is stale
};

// pictureFormat(path): "pdf", "svg", "png" or "dot" from the extension of `path` (in any case),
// or the empty string for any other extension.
std::string pictureFormat(const std::string& path);

// styledDot(dot_report, links, times): the DOT report with the styles above, as DOT text.
// Throws `CommandError` when Graphviz cannot read the report.
std::string styledDot(const std::string& dot_report, const LinkMap& links,
                      const PictureTimes& times);

// writePicture(dot_report, links, times, path): renders the styled report into `path` in the
// format of its extension. Throws `CommandError` for an unknown extension, a report Graphviz
// cannot read or lay out, or a file that cannot be written; `path` is then left as it was.
void writePicture(const std::string& dot_report, const LinkMap& links, const PictureTimes& times,
                  const std::string& path);

}  // namespace vorn_tools

#endif  // VORN_TOOLS_PICTURE_H
