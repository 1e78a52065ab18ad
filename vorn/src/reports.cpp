// The buffer's reports of its frames: the plain list the loop report carries, and the YAML and DOT
// pictures of the tree with each link's authority, rate and age.
#include <algorithm>
#include <charconv>
#include <mutex>
#include <string>

#include "epoch.h"
#include "frame_history.h"
#include "frame_table.h"
#include "vorn/buffer_core.h"
#include "vorn/time.h"

namespace vorn {

std::string BufferCore::allFramesAsString() const {
  detail::ReadSection reading;
  return allFramesAsStringNoLock();
}

std::string BufferCore::allFramesAsStringNoLock() const {
  detail::ReadSection reading;
  std::string frames;
  TransformStorage newest;
  const FrameNumber count = frames_->size();
  for (FrameNumber n = 1; n < count; ++n) {
    const TimeCacheInterface* history = frameHistory(n);
    if (!history) continue;
    // An emptied history cannot name its parent, which shows as NO_PARENT.
    const FrameNumber parent = history->getData(Time(), newest) ? newest.frame_id : 0;
    frames += "Frame " + lookupFrameString(n) + " exists with parent " + lookupFrameString(parent) +
              ".\n";
  }
  return frames;
}

namespace {

// A number of the YAML and DOT reports: fixed notation, three decimals and a '.' whatever the
// global locale, written without building a stream.
struct Fixed3 {
  double value;
};

void appendPiece(std::string& out, const std::string& text) { out += text; }
void appendPiece(std::string& out, const char* text) { out += text; }
void appendPiece(std::string& out, Fixed3 number) {
  // Room for the longest fixed form of a double: 309 integer digits, sign, point and decimals.
  char text[320];
  const std::to_chars_result written =
      std::to_chars(text, text + sizeof(text), number.value, std::chars_format::fixed, 3);
  out.append(text, written.ptr);
}

// A text inside a quoted string of the DOT report, a frame name or an authority: each '"' and '\\'
// is escaped, so that whatever it holds it stays one string and adds no node, edge or attribute,
// and a label shows it as written. Text without either reads exactly as given.
struct DotQuoted {
  const std::string& text;
};

void appendPiece(std::string& out, DotQuoted quoted) {
  const std::string& text = quoted.text;
  size_t from = 0;
  for (size_t at; (at = text.find_first_of("\"\\", from)) != std::string::npos; from = at + 1) {
    out.append(text, from, at - from);
    out += '\\';
    out += text[at];
  }
  out.append(text, from, std::string::npos);
}

// Appends every piece in turn, with no temporary strings between them.
template <typename... Pieces>
void appendAll(std::string& out, const Pieces&... pieces) {
  (appendPiece(out, pieces), ...);
}

// What both reports tell about one history, in seconds.
struct HistoryFigures {
  explicit HistoryFigures(const TimeCacheInterface& history) {
    const Time newest_stamp = history.getLatestTimestamp();
    const Time oldest_stamp = history.getOldestTimestamp();
    newest = newest_stamp.toSec();
    oldest = oldest_stamp.toSec();
    // A one-entry or static history spans no time; the floor keeps its rate finite.
    rate = static_cast<double>(history.getListLength()) / std::max(newest - oldest, 0.0001);
    length = secondsBetween(newest_stamp, oldest_stamp);
  }

  double newest;
  double oldest;
  double rate;
  double length;
};

// The DOT legend cluster, linked by an invisible edge to the frame it stands beside. It records
// the caller's time only when one was given.
void appendDotLegend(std::string& dot, const std::string& frame_name, double current_time) {
  dot +=
      "edge [style=invis];\n"
      " subgraph cluster_legend { style=bold; color=black; label =\"treelook Result\";\n";
  if (current_time > 0) {
    appendAll(dot, "\"Recorded at time: ", Fixed3{current_time}, "\"[ shape=plaintext ] ;\n ");
  }
  appendAll(dot, "}->\"", DotQuoted{frame_name}, "\";\n");
}

}  // namespace

const std::string& BufferCore::authorityNoLock(FrameNumber frame_number) const {
  static const std::string kNoAuthority = "no recorded authority";
  const detail::FrameEntry& frame = frames_->frame(frame_number);
  return frame.has_authority ? frame.authority : kNoAuthority;
}

std::string BufferCore::allFramesAsYAML(double current_time) const {
  // With insertions held off: the authorities are theirs to write.
  std::lock_guard<std::mutex> lock(insertion_mutex_);
  const FrameNumber count = frames_->size();
  if (count == 1) return "{}";
  std::string yaml;
  TransformStorage newest;
  for (FrameNumber n = 1; n < count; ++n) {
    const TimeCacheInterface* history = frameHistory(n);
    if (!history || !history->getData(Time(), newest)) continue;
    const HistoryFigures figures(*history);
    appendAll(yaml, lookupFrameString(n), ": \n  parent: '", lookupFrameString(newest.frame_id),
              "'\n  broadcaster: '", authorityNoLock(n), "'\n  rate: ", Fixed3{figures.rate},
              "\n  most_recent_transform: ", Fixed3{figures.newest},
              "\n  oldest_transform: ", Fixed3{figures.oldest}, "\n");
    if (current_time > 0) {
      appendAll(yaml, "  transform_delay: ", Fixed3{current_time - figures.newest}, "\n");
    }
    appendAll(yaml, "  buffer_length: ", Fixed3{figures.length}, "\n");
  }
  return yaml;
}

std::string BufferCore::allFramesAsYAML() const { return allFramesAsYAML(0.0); }

std::string BufferCore::_allFramesAsDot(double current_time) const {
  std::string dot = "digraph G {\n";
  std::lock_guard<std::mutex> lock(insertion_mutex_);
  const FrameNumber count = frames_->size();
  if (count == 1) dot += "\"no velk data recieved\"";

  TransformStorage newest;
  for (FrameNumber n = 1; n < count; ++n) {
    const TimeCacheInterface* history = frameHistory(n);
    if (!history || !history->getData(Time(), newest)) continue;
    const HistoryFigures figures(*history);
    appendAll(dot, "\"", DotQuoted{lookupFrameString(newest.frame_id)}, "\" -> \"",
              DotQuoted{lookupFrameString(n)},
              "\"[label=\"Broadcaster: ", DotQuoted{authorityNoLock(n)},
              "\\nAverage rate: ", Fixed3{figures.rate},
              " Hz\\nMost recent transform: ", Fixed3{figures.newest}, " ");
    if (current_time > 0) {
      appendAll(dot, "( ", Fixed3{current_time - figures.newest}, " sec old)");
    }
    appendAll(dot, "\\nBuffer length: ", Fixed3{figures.length}, " sec\\n\"];\n");
  }

  // Roots, and frames whose history names no parent now, stand beside a legend.
  for (FrameNumber n = 1; n < count; ++n) {
    const TimeCacheInterface* history = frameHistory(n);
    if (!history) {
      if (current_time > 0) appendDotLegend(dot, lookupFrameString(n), current_time);
    } else if (!history->getData(Time(), newest) || newest.frame_id == 0) {
      appendDotLegend(dot, lookupFrameString(n), current_time);
    }
  }
  dot += "}";
  return dot;
}

std::string BufferCore::_allFramesAsDot() const { return _allFramesAsDot(0.0); }

}  // namespace vorn
