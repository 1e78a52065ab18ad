#include "picture.h"

#include <gvc.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <memory>
#include <vector>

#include "output_file.h"

namespace vorn_tools {

namespace {

// Graphviz's setters take `char*` for names they only read; this keeps the casts in one place.
void setAttribute(void* object, const std::string& name, const std::string& value) {
  std::vector<char> key(name.begin(), name.end());
  key.push_back('\0');
  std::vector<char> text(value.begin(), value.end());
  text.push_back('\0');
  char no_default[] = "";
  agsafeset(object, key.data(), text.data(), no_default);
}

std::string attribute(void* object, const char* name) {
  std::vector<char> key(name, name + std::char_traits<char>::length(name) + 1);
  const char* value = agget(object, key.data());
  return value ? value : "";
}

struct GraphCloser {
  void operator()(Agraph_t* graph) const { agclose(graph); }
};
using Graph = std::unique_ptr<Agraph_t, GraphCloser>;

// Graphviz reports through its own error channel; the text of the last report is kept for the
// exception, rather than printed on stderr.
std::string& lastGraphvizError() {
  static std::string text;
  return text;
}

int keepGraphvizError(char* message) {
  lastGraphvizError() = message;
  while (!lastGraphvizError().empty() && lastGraphvizError().back() == '\n')
    lastGraphvizError().pop_back();
  return 0;
}

// The frame a node of the DOT report stands for. The report escapes each '"' and '\\' of a name;
// Graphviz reads the escaped quote back as a quote but keeps both backslashes in the node's name.
std::string frameOf(Agnode_t* node) {
  const std::string read = agnameof(node);
  std::string name;
  name.reserve(read.size());
  for (std::size_t i = 0; i < read.size(); ++i) {
    name += read[i];
    if (read[i] == '\\' && i + 1 < read.size() && read[i + 1] == '\\') ++i;
  }
  return name;
}

Graph readStyled(const std::string& dot_report, const LinkMap& links, const PictureTimes& times) {
  agseterrf(keepGraphvizError);
  agseterr(AGERR);
  lastGraphvizError().clear();
  Graph graph(agmemread(dot_report.c_str()));
  if (!graph) throw CommandError("Graphviz cannot read the frame graph: " + lastGraphvizError());
  Agraph_t* g = graph.get();
  // Defaults for every graph, cluster, node and edge: one typeface throughout.
  const auto setDefault = [g](int kind, const char* name, const char* value) {
    std::vector<char> key(name, name + std::char_traits<char>::length(name) + 1);
    std::vector<char> text(value, value + std::char_traits<char>::length(value) + 1);
    agattr(g, kind, key.data(), text.data());
  };
  setDefault(AGRAPH, "fontname", "Helvetica");
  setDefault(AGNODE, "fontname", "Helvetica");
  setDefault(AGEDGE, "fontname", "Helvetica");
  setDefault(AGEDGE, "fontsize", "10");
  setAttribute(g, "fontsize", "11");
  setAttribute(g, "labelloc", "b");
  char note[160];
  std::snprintf(note, sizeof note,
                "solid: moving link    dashed grey: static link    red: stale, silent for more "
                "than %g s",
                times.stale_after_seconds);
  setAttribute(g, "label", note);
  for (Agnode_t* node = agfstnode(g); node; node = agnxtnode(g, node)) {
    for (Agedge_t* edge = agfstout(g, node); edge; edge = agnxtout(g, edge)) {
      const auto link = links.find(frameOf(aghead(edge)));
      if (link == links.end()) continue;
      if (link->second.is_static) {
        setAttribute(edge, "style", "dashed");
        setAttribute(edge, "color", "gray50");
        setAttribute(edge, "fontcolor", "gray30");
        setAttribute(edge, "label", attribute(edge, "label") + "static: holds at every time\\n");
        continue;
      }
      const double silent = times.current_time - link->second.newest_stamp.toSec();
      if (times.current_time > 0 && silent > times.stale_after_seconds) {
        setAttribute(edge, "color", "red");
        setAttribute(edge, "fontcolor", "red");
        setAttribute(edge, "penwidth", "2");
        char stale[64];
        std::snprintf(stale, sizeof stale, "STALE: silent for %.1f s\\n", silent);
        setAttribute(edge, "label", attribute(edge, "label") + stale);
      }
    }
  }
  return graph;
}

std::string dotText(Agraph_t* graph) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* stream = open_memstream(&buffer, &size);
  if (!stream) throw CommandError("out of memory writing the frame graph");
  agwrite(graph, stream);
  std::fclose(stream);
  std::string text(buffer, size);
  std::free(buffer);
  return text;
}

}  // namespace

std::string pictureFormat(const std::string& path) {
  const std::size_t dot = path.rfind('.');
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return "";
  std::string extension = path.substr(dot + 1);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* format : {"pdf", "svg", "png", "dot"})
    if (extension == format) return extension;
  return "";
}

std::string styledDot(const std::string& dot_report, const LinkMap& links,
                      const PictureTimes& times) {
  return dotText(readStyled(dot_report, links, times).get());
}

void writePicture(const std::string& dot_report, const LinkMap& links, const PictureTimes& times,
                  const std::string& path) {
  const std::string format = pictureFormat(path);
  if (format.empty())
    throw CommandError("cannot tell the picture format of " + path +
                       ": use the extension .pdf, .svg, .png or .dot");
  Graph graph = readStyled(dot_report, links, times);
  OutputFile file(path);
  if (format == "dot") {
    std::FILE* stream = std::fopen(file.temporaryPath().c_str(), "w");
    if (!stream) throw CommandError("cannot write " + path + ": " + errorText(errno));
    agwrite(graph.get(), stream);
    if (std::fclose(stream) != 0)
      throw CommandError("cannot write " + path + ": " + errorText(errno));
    file.commit();
    return;
  }
  // The graph is closed before the context that laid it out is freed.
  GVC_t* context = gvContext();
  const int laid_out = gvLayout(context, graph.get(), "dot");
  const int rendered = laid_out == 0 ? gvRenderFilename(context, graph.get(), format.c_str(),
                                                        file.temporaryPath().c_str())
                                     : -1;
  if (laid_out == 0) gvFreeLayout(context, graph.get());
  graph.reset();
  gvFreeContext(context);
  if (laid_out != 0)
    throw CommandError("Graphviz cannot lay out the frame graph: " + lastGraphvizError());
  if (rendered != 0)
    throw CommandError("Graphviz cannot render " + path + " as " + format + ": " +
                       lastGraphvizError());
  file.commit();
}

}  // namespace vorn_tools
