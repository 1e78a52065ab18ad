// vorn monitor [TARGET SOURCE]: a table of every link's senders, rate and delay, then one of every
// sender's samples, losses and silence, once a second.
//
// Everything printed that a sender chose (frame names, authorities) goes through `printable`, so
// that no name can move the cursor, clear the screen or forge a row. What the monitor keeps is
// bounded whoever sends: at most kMaxLinks links, kMaxNamedSenders names per link, and the
// receiver's own bounded set of senders.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "command.h"
#include "live.h"

namespace vorn_cli {

namespace {

// `target` and `source` are either both set or both empty. The parser accepts one alone, so
// monitor() checks the pair.
struct MonitorOptions {
  std::string target;
  std::string source;
  ListenOptions listen;
};

// The links the table follows; children first heard past this many are not shown.
constexpr std::size_t kMaxLinks = 4096;
// The sender names kept per link; more are summed up as "+more".
constexpr std::size_t kMaxNamedSenders = 4;
// The sender rows shown, the most recently heard first.
constexpr std::size_t kMaxSenderRows = 64;
// A sender of moving links not heard for this long is shown as silent.
constexpr double kSilentAfterSeconds = 2.0;

// printable(text): `text` with every byte a terminal could act on written as \xNN: the C0
// controls, DEL and the C1 controls (as UTF-8, U+0080 to U+009F), and bytes that are not UTF-8;
// a backslash is doubled, so that an escape in the output always means the monitor wrote it.
std::string printable(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  const auto escape = [&out](unsigned char byte) {
    char code[5];
    std::snprintf(code, sizeof code, "\\x%02x", byte);
    out += code;
  };
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f) {
      escape(byte);
      ++i;
      continue;
    }
    if (byte == '\\') {
      out += "\\\\";
      ++i;
      continue;
    }
    if (byte < 0x80) {
      out += text[i++];
      continue;
    }
    // A UTF-8 sequence: its length from the lead byte, then continuation bytes only.
    const std::size_t length = byte >= 0xc2 && byte <= 0xdf   ? 2
                               : byte >= 0xe0 && byte <= 0xef ? 3
                               : byte >= 0xf0 && byte <= 0xf4 ? 4
                                                              : 0;
    bool valid = length > 0 && i + length <= text.size();
    for (std::size_t k = 1; valid && k < length; ++k) {
      valid = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
    }
    const bool c1 = valid && byte == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0;
    if (!valid || c1) {
      escape(byte);
      ++i;
      continue;
    }
    out.append(text, i, length);
    i += length;
  }
  return out;
}

// Up to kMaxNamedSenders distinct names, and whether there were more.
struct SenderNames {
  std::set<std::string> names;
  bool more = false;

  void insert(const std::string& name) {
    if (names.size() < kMaxNamedSenders || names.count(name) != 0) {
      names.insert(name);
    } else {
      more = true;
    }
  }
  std::size_t size() const { return names.size() + (more ? 1 : 0); }
  std::string joined() const {
    std::string text;
    for (const std::string& name : names) text += (text.empty() ? "" : ",") + printable(name);
    return more ? text + ",+more" : text;
  }
  void clear() {
    names.clear();
    more = false;
  }
};

// What one link did during the last refresh period, and who ever sent it.
struct LinkActivity {
  std::string parent;
  SenderNames senders;  // during the period
  SenderNames senders_ever;
  bool is_static = false;
  uint64_t received = 0;  // during the period
  double delay_sum = 0;   // seconds, during the period
  double delay_max = 0;
};

// Near 1.7e9 seconds a double resolves about 0.2 microseconds, fine enough for delays printed in
// milliseconds with three decimals.
double secondsOf(vorn::Time stamp) { return stamp.toSec(); }

class Monitor {
 public:
  // Keeps a reference to the options, which must outlive the monitor. The first period starts
  // here, so the first rate is taken over the time that really passed.
  explicit Monitor(const MonitorOptions& options)
      : options_(options),
        buffer_(vorn::Duration(10.0)),
        terminal_(isatty(fileno(stdout)) == 1),
        period_start_(nowSeconds()) {}

  void noteBatch(const vorn::dds::ReceivedBatch& batch) {
    const double received = static_cast<double>(batch.receive_time_ns) * 1e-9;
    for (const vorn::TransformStampedMsg& transform : batch.transforms) {
      const std::string child = vorn::stripSlash(transform.child_frame_id);
      auto found = links_.find(child);
      if (found == links_.end()) {
        if (links_.size() >= kMaxLinks) {
          links_unshown_ = true;
          continue;
        }
        found = links_.emplace(child, LinkActivity{}).first;
      }
      LinkActivity& link = found->second;
      link.parent = vorn::stripSlash(transform.header.frame_id);
      link.is_static = batch.is_static;
      link.senders.insert(batch.authority);
      link.senders_ever.insert(batch.authority);
      ++link.received;
      if (!batch.is_static) {
        const double delay = received - secondsOf(transform.header.stamp);
        link.delay_sum += delay;
        link.delay_max = std::max(link.delay_max, delay);
      }
    }
  }

  void refresh(const std::vector<vorn::dds::SenderStats>& senders) {
    const double now = nowSeconds();
    const double period = std::max(now - period_start_, 1e-3);
    period_start_ = now;
    if (terminal_) std::printf("\x1b[H\x1b[2J");
    linkTable(period);
    senderTable(senders, now);
    if (!options_.target.empty()) chainLine(now);
    std::fflush(stdout);
  }

  vorn::BufferCore& buffer() { return buffer_; }

 private:
  void linkTable(double period) {
    std::printf("%-16s %-16s %-24s %9s %11s %11s %14s\n", "parent", "child", "senders", "rate Hz",
                "delay avg", "delay max", "history");
    for (auto& [child, link] : links_) {
      const std::string parent = printable(link.parent);
      const std::string name = printable(child);
      const std::string senders = link.senders_ever.joined();
      const std::string history = historyOf(child);
      if (link.is_static) {
        std::printf("%-16s %-16s %-24s %9s %11s %11s %14s\n", parent.c_str(), name.c_str(),
                    senders.c_str(), "static", "-", "-", history.c_str());
      } else {
        const double rate = static_cast<double>(link.received) / period;
        const double average = link.received ? link.delay_sum / link.received * 1e3 : 0.0;
        std::printf("%-16s %-16s %-24s %9.1f %8.3f ms %8.3f ms %14s\n", parent.c_str(),
                    name.c_str(), senders.c_str(), rate, average, link.delay_max * 1e3,
                    history.c_str());
      }
      if (link.senders.size() > 1)
        std::printf("  ^ %s%zu senders of %s in the last second: they fight over one link\n",
                    link.senders.more ? "more than " : "", link.senders.names.size(), name.c_str());
      link.senders.clear();
      link.received = 0;
      link.delay_sum = 0;
      link.delay_max = 0;
    }
    if (links_.empty()) std::printf("(nothing received yet)\n");
    if (links_unshown_)
      std::printf("(more links than the %zu this table follows; later ones are not shown)\n",
                  kMaxLinks);
  }

  // One row per sender: what it sent, what never arrived of it, and how long ago it was heard.
  static void senderTable(std::vector<vorn::dds::SenderStats> senders, double now) {
    if (senders.empty()) return;
    std::sort(senders.begin(), senders.end(), [](const auto& a, const auto& b) {
      return a.last_receive_time_ns > b.last_receive_time_ns;
    });
    std::printf("\n%-32s %-6s %10s %10s %8s  %s\n", "sender", "kind", "samples", "lost", "loss",
                "last heard");
    for (std::size_t i = 0; i < senders.size() && i < kMaxSenderRows; ++i) {
      const vorn::dds::SenderStats& sender = senders[i];
      const double ago = now - static_cast<double>(sender.last_receive_time_ns) * 1e-9;
      char heard[48];
      if (!sender.is_static && ago > kSilentAfterSeconds) {
        std::snprintf(heard, sizeof heard, "silent for %.1f s", ago);
      } else {
        std::snprintf(heard, sizeof heard, "%.1f s ago", std::max(ago, 0.0));
      }
      const std::string name = printable(sender.authority);
      if (sender.is_static) {
        std::printf("%-32s %-6s %10llu %10s %8s  %s\n", name.c_str(), "static",
                    static_cast<unsigned long long>(sender.samples), "-", "-", heard);
      } else {
        const double loss = 100.0 * static_cast<double>(sender.gaps) /
                            static_cast<double>(sender.samples + sender.gaps);
        std::printf("%-32s %-6s %10llu %10llu %6.2f %%  %s\n", name.c_str(), "moving",
                    static_cast<unsigned long long>(sender.samples),
                    static_cast<unsigned long long>(sender.gaps), loss, heard);
      }
    }
    if (senders.size() > kMaxSenderRows)
      std::printf("(%zu more senders, heard less recently)\n", senders.size() - kMaxSenderRows);
  }

  // historyOf(child): entries held and the seconds they span, from the buffer's own history.
  // The monitor's thread is the only one touching the buffer, as the frame-table calls need.
  std::string historyOf(const std::string& child) const {
    const vorn::TimeCacheInterfacePtr history = buffer_.getFrame(buffer_.lookupFrameNumber(child));
    if (!history) return "-";
    char text[48];
    std::snprintf(text, sizeof text, "%u / %.2f s", history->getListLength(),
                  (history->getLatestTimestamp() - history->getOldestTimestamp()).toSec());
    return text;
  }

  void chainLine(double now) const {
    const std::string target = printable(options_.target);
    const std::string source = printable(options_.source);
    std::string why;
    if (!buffer_.canTransform(options_.target, options_.source, vorn::Time(), &why)) {
      std::printf("chain %s <- %s: %s\n", target.c_str(), source.c_str(),
                  why.empty() ? "no transform received yet" : printable(why).c_str());
      return;
    }
    const vorn::TransformStampedMsg latest =
        buffer_.lookupTransform(options_.target, options_.source, vorn::Time());
    if (latest.header.stamp.isZero()) {
      std::printf("chain %s <- %s: static links only\n", target.c_str(), source.c_str());
      return;
    }
    std::printf("chain %s <- %s: newest common stamp %u.%09u, delay %.3f ms\n", target.c_str(),
                source.c_str(), latest.header.stamp.sec, latest.header.stamp.nsec,
                (now - secondsOf(latest.header.stamp)) * 1e3);
  }

  const MonitorOptions& options_;
  vorn::BufferCore buffer_;
  std::map<std::string, LinkActivity> links_;
  bool links_unshown_ = false;
  bool terminal_;
  double period_start_;
};

int monitor(const MonitorOptions& options) {
  if (options.target.empty() != options.source.empty())
    throw UsageError("give both TARGET and SOURCE, or neither");
  Monitor table(options);
  LiveSession session(options.listen, table.buffer(),
                      [&table](const vorn::dds::ReceivedBatch& batch) { table.noteBatch(batch); });
  session.run(std::chrono::milliseconds(1000),
              [&table, &session] { table.refresh(session.receiver().senders()); });
  return kSuccess;
}

}  // namespace

void addMonitorCommand(CLI::App& vorn, Chosen& chosen) {
  auto options = std::make_shared<MonitorOptions>();
  CLI::App* command = vorn.add_subcommand(
      "monitor",
      "A table of every link and every sender, refreshed each second: rate, delay, loss, silence");
  command->add_option("TARGET", options->target, "With SOURCE: also the delay of this chain");
  command->add_option("SOURCE", options->source, "With TARGET: also the delay of this chain");
  addListenOptions(*command, options->listen, 0.0);
  command->footer(
      "Delay is receive time minus stamp. A link sent by two senders within one second is\n"
      "flagged: they fight over one child frame. A sender's lost samples are those whose numbers\n"
      "never arrived (on the network, or dropped for a receiver too far behind); a sender of\n"
      "moving links not heard for 2 s is shown as silent. Names are printed with control\n"
      "characters escaped as \\xNN.");
  choose(chosen, command, [options] { return monitor(*options); });
}

}  // namespace vorn_cli
