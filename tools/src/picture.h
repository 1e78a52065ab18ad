// The frame tree as a picture.
//
// A picture shows the buffer's frames and, for each link, what a person needs at a glance. The
// tree comes from the buffer's own state (each history's parent, kind and newest stamp); who sent
// a link and when it was received come from the transforms heard (`LinkMap`). It is built as a
// Graphviz graph, laid out and rendered in this process through Graphviz's library (no `dot`
// program is run):
//
//   - the title "vorn frames" with the moment the picture shows: the end of what was heard;
//   - a static link is drawn dashed and grey and says "static" and its sender;
//   - a moving link is solid and says its sender, its rate (from the receive times), its newest
//     stamp and how long before the end it was last heard;
//   - a moving link last heard more than `stale_after_seconds` before the end is drawn red and
//     marked STALE;
//   - a note explains the styles.
//
// The output format follows the file's extension: ".pdf", ".svg", ".png", or ".dot" for the graph
// as DOT text without layout. The file is an `OutputFile`, reserved before the work that feeds
// the picture, and committed when complete.
//
//   vorn_tools::OutputFile out("frames.png");   // fails now if the directory cannot be written
//   ...                                          // listen, noting each transform into `links`
//   vorn_tools::writePicture(buffer, links, {end_of_listening, 5.0}, out);
#ifndef VORN_TOOLS_PICTURE_H
#define VORN_TOOLS_PICTURE_H

#include <string>

#include "links.h"
#include "output_file.h"
#include "vorn/buffer_core.h"

namespace vorn_tools {

// The moment the picture shows, and how it judges silence.
struct PictureTimes {
  // The end of what was heard, in seconds on the receive clock (the wall clock since the Unix
  // epoch); 0 leaves out the time, the ages and the stale marks.
  double end_time = 0.0;
  double stale_after_seconds = 5.0;  // a moving link silent for longer before the end is stale
};

// pictureFormat(path): "pdf", "svg", "png" or "dot" from the extension of `path` (in any case),
// or the empty string for any other extension.
std::string pictureFormat(const std::string& path);

// writePicture(buffer, links, times, file): draws the picture of `buffer` and `links` into `file`
// in the format of its path's extension and commits it. Throws `CommandError` for an unknown
// extension, a graph Graphviz cannot lay out or render, or a file that cannot be written; the
// final path is then left as it was. Reads the buffer's frame table: no insertion may run
// meanwhile.
void writePicture(const vorn::BufferCore& buffer, const LinkMap& links, const PictureTimes& times,
                  OutputFile& file);

}  // namespace vorn_tools

#endif  // VORN_TOOLS_PICTURE_H
