#include "picture.h"

#include <gvc.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <set>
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
  // Declares the attribute with an empty default if the graph does not have it yet; the other
  // objects of that kind then carry the empty value.
  agsafeset(object, key.data(), text.data(), no_default);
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

// seconds(nanoseconds): a receive time in seconds.
double seconds(int64_t nanoseconds) { return static_cast<double>(nanoseconds) * 1e-9; }

// utcText(seconds): the moment as "2027-01-03 04:12:05 UTC".
std::string utcText(double seconds_since_epoch) {
  const std::time_t whole = static_cast<std::time_t>(seconds_since_epoch);
  std::tm parts = {};
  gmtime_r(&whole, &parts);
  char text[40];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return text;
}

// labelText(names): the names for a label, joined by commas. A backslash in a label starts an
// escape of Graphviz's own ("\N" is the node's name), so each is doubled to show as itself.
std::string labelText(const std::set<std::string>& names) {
  std::string text;
  for (const std::string& name : names) {
    if (!text.empty()) text += ", ";
    for (const char c : name) text += c == '\\' ? std::string("\\\\") : std::string(1, c);
  }
  return text;
}

// rateText(facts): receptions per second between the first and the last, or "heard once".
std::string rateText(const LinkFacts& facts) {
  const double span = seconds(facts.last_receive_ns - facts.first_receive_ns);
  if (facts.receptions < 2 || !(span > 0)) return "heard once";
  const double rate = static_cast<double>(facts.receptions - 1) / span;
  char text[32];
  std::snprintf(text, sizeof text, rate >= 1 ? "%.1f Hz" : "%.3g Hz", rate);
  return text;
}

// Graphviz wants a line break in a label as the two characters backslash and n.
constexpr const char* kBreak = "\\n";

// styleLink(edge, is_static, facts, newest_stamp, times): the label and style of one link.
void styleLink(Agedge_t* edge, bool is_static, const LinkFacts* facts, vorn::Time newest_stamp,
               const PictureTimes& times) {
  const std::string from = facts ? "from " + labelText(facts->senders) + kBreak : "";
  if (is_static) {
    setAttribute(edge, "style", "dashed");
    setAttribute(edge, "color", "gray50");
    setAttribute(edge, "fontcolor", "gray30");
    setAttribute(edge, "label", "static" + std::string(kBreak) + from);
    return;
  }
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "newest stamp %.3f", newest_stamp.toSec());
  std::string label = from + (facts ? rateText(*facts) + kBreak : "") + stamp + kBreak;
  if (facts && times.end_time > 0) {
    const double silent = times.end_time - seconds(facts->last_receive_ns);
    char age[64];
    if (silent > times.stale_after_seconds) {
      setAttribute(edge, "color", "red");
      setAttribute(edge, "fontcolor", "red");
      setAttribute(edge, "penwidth", "2");
      std::snprintf(age, sizeof age, "STALE: silent for %.1f s", silent);
    } else {
      std::snprintf(age, sizeof age, "last heard %.1f s before the end", std::max(0.0, silent));
    }
    label += age + std::string(kBreak);
  }
  setAttribute(edge, "label", label);
}

Graph buildGraph(const vorn::BufferCore& buffer, const LinkMap& links, const PictureTimes& times) {
  agseterrf(keepGraphvizError);
  agseterr(AGERR);
  lastGraphvizError().clear();
  char graph_name[] = "vorn_frames";
  Graph graph(agopen(graph_name, Agdirected, nullptr));
  if (!graph) throw CommandError("Graphviz cannot make a graph: " + lastGraphvizError());
  Agraph_t* g = graph.get();
  // Defaults for the graph, every node and every edge: one typeface throughout.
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
  setAttribute(g, "labelloc", "t");
  char note[160];
  std::snprintf(note, sizeof note,
                "solid: moving link    dashed grey: static link    red: stale, silent for more "
                "than %g s",
                times.stale_after_seconds);
  std::string title = "vorn frames";
  if (times.end_time > 0) title += kBreak + utcText(times.end_time);
  setAttribute(g, "label", title + kBreak + note);

  std::vector<std::string> names;
  buffer._getFrameStrings(names);
  const auto node = [g](const std::string& name) {
    std::vector<char> text(name.begin(), name.end());
    text.push_back('\0');
    return agnode(g, text.data(), 1);
  };
  for (const std::string& name : names) node(name);
  for (const std::string& child : names) {
    const vorn::TimeCacheInterfacePtr history = buffer.getFrame(buffer.lookupFrameNumber(child));
    if (!history) continue;
    const vorn::TimeAndFrameID newest = history->getLatestTimeAndParent();
    // A history emptied by `clear` has no parent to draw.
    if (newest.second == 0) continue;
    Agedge_t* edge =
        agedge(g, node(buffer.lookupFrameString(newest.second)), node(child), nullptr, 1);
    const auto facts = links.find(child);
    styleLink(edge, dynamic_cast<const vorn::StaticCache*>(history.get()) != nullptr,
              facts == links.end() ? nullptr : &facts->second, newest.first, times);
  }
  return graph;
}

}  // namespace

std::string pictureFormat(const std::string& path) {
  const std::size_t dot = path.rfind('.');
  // A slash after the last dot means the dot belongs to a directory: "run.1/frames" has no
  // extension, while "run.1/Frames.PDF" gives "pdf".
  if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return "";
  std::string extension = path.substr(dot + 1);
  std::transform(extension.begin(), extension.end(), extension.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* format : {"pdf", "svg", "png", "dot"})
    if (extension == format) return extension;
  return "";
}

void writePicture(const vorn::BufferCore& buffer, const LinkMap& links, const PictureTimes& times,
                  OutputFile& file) {
  const std::string& path = file.path();
  const std::string format = pictureFormat(path);
  if (format.empty())
    throw CommandError("cannot tell the picture format of " + path +
                       ": use the extension .pdf, .svg, .png or .dot");
  Graph graph = buildGraph(buffer, links, times);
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
