// vorn monitor [TARGET SOURCE]: a table of every link's senders, rate and delay, once a second.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>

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

// What one link did during the last refresh period, and who ever sent it.
struct LinkActivity {
  std::string parent;
  std::set<std::string> senders;  // during the period
  // Not cleared by refresh(), so a link that has gone quiet still shows who sent it.
  std::set<std::string> senders_ever;
  bool is_static = false;
  uint64_t received = 0;  // during the period
  double delay_sum = 0;   // seconds, during the period
  double delay_max = 0;
  uint32_t history_entries = 0;
  double history_seconds = 0;
};

// Near 1.7e9 seconds a double resolves about 0.2 microseconds, fine enough for delays printed in
// milliseconds with three decimals.
double secondsOf(vorn::Time stamp) { return stamp.toSec(); }

// noteBatch() adds up what arrives and refresh() prints it, then zeroes the sums of the period.
// LiveSession calls both from its run() loop on one thread, so `links_` and `buffer_` need no
// lock.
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
      // The first transform of a child creates its row. Stripping the slash puts "/arm" and "arm"
      // in the same row, and gives historyOf() the same name.
      LinkActivity& link = links_[vorn::stripSlash(transform.child_frame_id)];
      // The latest transform decides the parent and the kind: a child that moves to another parent
      // keeps its row and its counts.
      link.parent = vorn::stripSlash(transform.header.frame_id);
      link.is_static = batch.is_static;
      link.senders.insert(batch.authority);
      link.senders_ever.insert(batch.authority);
      ++link.received;
      // Static links add nothing to the delay sums, and their rows print "-" instead. For a moving
      // one received at 100.250 s with stamp 100.200 s, the delay is 0.050 s, shown as 50.000 ms.
      if (!batch.is_static) {
        const double delay = received - secondsOf(transform.header.stamp);
        link.delay_sum += delay;
        link.delay_max = std::max(link.delay_max, delay);
      }
    }
  }

  void refresh() {
    const double now = nowSeconds();
    // Rates use the measured time, not a nominal second: 50 transforms in 1.002 s give 49.9 Hz.
    // The wall clock can be set back, so the lower bound keeps the divisor above zero.
    const double period = std::max(now - period_start_, 1e-3);
    period_start_ = now;
    // Moves the cursor home and clears the screen, so the table redraws in place. Into a pipe or
    // file the tables simply follow one another, without escape codes.
    if (terminal_) std::printf("\x1b[H\x1b[2J");
    std::printf("%-16s %-16s %-24s %9s %11s %11s %14s\n", "parent", "child", "senders", "rate Hz",
                "delay avg", "delay max", "history");
    for (auto& [child, link] : links_) {
      std::string senders;
      for (const std::string& sender : link.senders_ever)
        senders += (senders.empty() ? "" : ",") + sender;
      const std::string history = historyOf(child);
      if (link.is_static) {
        std::printf("%-16s %-16s %-24s %9s %11s %11s %14s\n", link.parent.c_str(), child.c_str(),
                    senders.c_str(), "static", "-", "-", history.c_str());
      } else {
        const double rate = static_cast<double>(link.received) / period;
        // A link with nothing received this period would divide by zero, so it shows 0. Otherwise
        // 0.15 s summed over 3 transforms gives 50 ms.
        const double average = link.received ? link.delay_sum / link.received * 1e3 : 0.0;
        std::printf("%-16s %-16s %-24s %9.1f %8.3f ms %8.3f ms %14s\n", link.parent.c_str(),
                    child.c_str(), senders.c_str(), rate, average, link.delay_max * 1e3,
                    history.c_str());
      }
      // Counts the senders of this period, not `senders_ever`, so a link handed from one sender to
      // another is flagged only if both sent within the same period.
      if (link.senders.size() > 1)
        std::printf("  ^ %zu senders of %s in the last second: they fight over one link\n",
                    link.senders.size(), child.c_str());
      // Only the sums of the period are cleared. Parent, kind and past senders stay, so a silent
      // moving link keeps its row at 0.0 Hz.
      link.senders.clear();
      link.received = 0;
      link.delay_sum = 0;
      link.delay_max = 0;
    }
    if (links_.empty()) std::printf("(nothing received yet)\n");
    if (!options_.target.empty()) chainLine(now);
    std::fflush(stdout);
  }

  vorn::BufferCore& buffer() { return buffer_; }

 private:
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
    std::string why;
    // A zero time asks for the newest stamp the whole chain has in common. Asking canTransform()
    // first turns a missing link into a printed reason instead of an exception from
    // lookupTransform(), and no batch can arrive between the two calls on this thread.
    if (!buffer_.canTransform(options_.target, options_.source, vorn::Time(), &why)) {
      std::printf("chain %s <- %s: %s\n", options_.target.c_str(), options_.source.c_str(),
                  why.empty() ? "no transform received yet" : why.c_str());
      return;
    }
    const vorn::TransformStampedMsg latest =
        buffer_.lookupTransform(options_.target, options_.source, vorn::Time());
    // A chain without moving links has no stamp to measure from; a delay against zero would come
    // out as the whole time since 1970.
    if (latest.header.stamp.isZero()) {
      std::printf("chain %s <- %s: static links only\n", options_.target.c_str(),
                  options_.source.c_str());
      return;
    }
    std::printf("chain %s <- %s: newest common stamp %u.%09u, delay %.3f ms\n",
                options_.target.c_str(), options_.source.c_str(), latest.header.stamp.sec,
                latest.header.stamp.nsec, (now - secondsOf(latest.header.stamp)) * 1e3);
  }

  const MonitorOptions& options_;
  vorn::BufferCore buffer_;
  std::map<std::string, LinkActivity> links_;
  bool terminal_;
  double period_start_;
};

int monitor(const MonitorOptions& options) {
  // True when exactly one of the two is empty.
  if (options.target.empty() != options.source.empty())
    throw UsageError("give both TARGET and SOURCE, or neither");
  // Made before the session, which holds its buffer and calls its noteBatch(), and so destroyed
  // after it.
  Monitor table(options);
  LiveSession session(options.listen, table.buffer(),
                      [&table](const vorn::dds::ReceivedBatch& batch) { table.noteBatch(batch); });
  session.run(std::chrono::milliseconds(1000), [&table] { table.refresh(); });
  return kSuccess;
}

}  // namespace

void addMonitorCommand(CLI::App& vorn, Chosen& chosen) {
  auto options = std::make_shared<MonitorOptions>();
  CLI::App* command = vorn.add_subcommand(
      "monitor", "A table of every link, refreshed each second: senders, rate, delay, history");
  command->add_option("TARGET", options->target, "With SOURCE: also the delay of this chain");
  command->add_option("SOURCE", options->source, "With TARGET: also the delay of this chain");
  addListenOptions(*command, options->listen, 0.0);
  command->footer(
      "Delay is receive time minus stamp. A link sent by two senders within one second is\n"
      "flagged: they fight over one child frame.");
  choose(chosen, command, [options] { return monitor(*options); });
}

}  // namespace vorn_cli
