// A fleet's transforms into one receiver: thousands of links from several senders at once, the
// load of a process that listens to a whole robot, or to several. Each figure has its baseline in
// the same run: the same peers writing the same samples through a plain Cyclone DDS writer into a
// plain reader (bench/dds_rig.h). The receiving end is a process of its own (this program started
// with --vorn_dds_receiver), so that its CPU time is the receiver's and nothing else's; every
// sender is a peer process (--vorn_dds_peer).
//
//   dds/receiver_cpu/batches_of_1000     CPU time of the receiving process per transform while
//                                        one peer sends 50 samples of 1,000 transforms as fast
//                                        as the reliable topic takes them, every one received,
//                                        after 50 more that made the links known
//   fleet/4x1000_links/100Hz/1_receiver/cpu, /p50, /p999
//                                        four peers, each sending its 1,000 links at 100 Hz (a
//                                        sample of 1,000 transforms every 10 ms, the peers a
//                                        quarter period apart), into one receiving process in
//                                        steady state: its CPU time per transform, and the delay
//                                        from `send` to answerable, median and 99.9th percentile
//   fleet/4x1000_links/100Hz/4_receivers/p999
//                                        the same into four receiving processes at once, the
//                                        99.9th percentile over all their samples
//
// Steady state: the receiving buffer keeps 2 s of each link, so after the warm-up every
// history has grown to its window and only slides, each insertion pushing the oldest entry out;
// the window measured after it sees that and nothing of the start. A longer history (the usual
// 10 s) would need as long a warm-up in every run, for the same kind of work.
//
// A transform is answerable when a lookup finds it: after every batch the receiver inserted (a
// change listener of its buffer), the receiving process looks up each peer's last link at the
// latest time and notes the sample's arrival when the stamp is new. The plain reader notes it
// when it has taken the sample. Both measure the delay against the stamp, which the peer read
// from the same monotonic clock just before sending. A receiver that falls behind loses samples,
// and delays measured on the rest would flatter it: a run that received less than 95 % of what
// was sent in its window fails its rows.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <functional>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/signals2/connection.hpp>

#include "dds_rig.h"
#include "fixtures.h"
#include "ratio_table.h"
#include "suites.h"
#include "vorn/buffer_core.h"
#include "vorn/exceptions.h"
#include "vorn_dds/vorn_dds.h"

namespace vorn_bench {

namespace {

namespace dds = vorn::dds;

// The receiving buffer's history: short in steady state (see above), the usual 10 s for a burst.
constexpr const char* kSteadyHistorySeconds = "2";
constexpr const char* kBurstHistorySeconds = "10";
// Until every history slides, for the receiver; the plain reader keeps nothing and needs only
// the time for the peers to settle.
constexpr int kWarmupMilliseconds = 2500;
constexpr int kPlainWarmupMilliseconds = 500;
constexpr int kWindowMilliseconds = 3000;
// The peers go on sending for this long after the window, so that it ends in steady state too.
constexpr int kTailMilliseconds = 300;
constexpr int kBurstBatches = 50;
// A run takes seconds: the rows take five of them, whatever --benchmark_repetitions says.
constexpr int kRepetitions = 5;

std::string linkName(int sender, int link) {
  return "s" + std::to_string(sender) + "_" + std::to_string(link);
}

// Notes the arrival of each sample a receiver inserted once a lookup answers with its stamp: after
// every batch the buffer stored, the last link of each sender is looked up at its latest time.
class AnswerableLinks {
 public:
  AnswerableLinks(vorn::BufferCore& buffer, int senders, int links, Arrivals& arrivals)
      : buffer_(buffer), links_(static_cast<std::size_t>(links)), arrivals_(arrivals) {
    if (links == 0) return;
    for (int sender = 0; sender < senders; ++sender) {
      last_links_.push_back(linkName(sender, links - 1));
      newest_.push_back(0);
    }
    connection_ = buffer._addTransformsChangedListener([this] { look(); });
  }
  ~AnswerableLinks() { buffer_._removeTransformsChangedListener(connection_); }
  AnswerableLinks(const AnswerableLinks&) = delete;
  AnswerableLinks& operator=(const AnswerableLinks&) = delete;

 private:
  void look() {
    for (std::size_t i = 0; i < last_links_.size(); ++i) {
      int64_t stamp;
      try {
        stamp = nanosecondsOf(
            buffer_.lookupTransform("map", last_links_[i], vorn::Time()).header.stamp);
      } catch (const vorn::TransformException&) {
        continue;  // that sender's first sample has not arrived yet
      }
      if (stamp == newest_[i]) continue;
      newest_[i] = stamp;
      arrivals_.arrived(stamp, links_);
    }
  }

  vorn::BufferCore& buffer_;
  const std::size_t links_;
  Arrivals& arrivals_;
  std::vector<std::string> last_links_;
  std::vector<int64_t> newest_;
  boost::signals2::connection connection_;
};

// What the receiving processes of one run measured in its window.
struct FleetRun {
  std::string error;            // why the run failed; empty when it did not
  int64_t cpu_ns = 0;           // CPU time of every receiving process
  std::size_t transforms = 0;   // transforms received, by all of them
  std::vector<int64_t> delays;  // from send to answerable (or taken), of every sample received
};

// How a run loads its receivers.
struct Setup {
  bool plain;     // the plain writer and reader, else the sender and receiver
  int receivers;  // receiving processes
  bool steady;    // four peers at 100 Hz, measured after the warm-up; else one peer's burst
};

std::string ask(const Child& child, const std::string& line) {
  return child.say(line) ? child.readLine() : "";
}

// runFleetOnce(setup, run, receiving, sending): starts the processes of one run of `setup` into
// `receiving` and `sending`, loads the receivers, and writes what they measured, or why the run
// failed, into `run`; the caller ends the processes.
void runFleetOnce(const Setup& setup, FleetRun& run, std::vector<Child>& receiving,
                  std::vector<Child>& sending) {
  static int runs = 0;
  const std::string prefix =
      "fleet" + std::to_string(getpid()) + "_" + std::to_string(++runs) + "_";
  const std::string domain = std::to_string(benchDomain().id());
  const std::string self = selfPath();
  const int senders = setup.steady ? kFleetSenders : 1;
  const int period = setup.steady ? kFleetPeriodMicroseconds : 0;
  for (int i = 0; i < setup.receivers; ++i) {
    receiving.push_back(
        Child::start({self, "--vorn_dds_receiver", domain, prefix, std::to_string(senders),
                      std::to_string(kFleetLinks),
                      setup.steady ? kSteadyHistorySeconds : kBurstHistorySeconds}));
  }
  for (int i = 0; i < senders; ++i) {
    sending.push_back(
        Child::start({self, "--vorn_dds_peer", domain, prefix, std::to_string(setup.receivers)}));
  }
  for (const std::vector<Child>* children : {&receiving, &sending}) {
    for (const Child& child : *children) {
      if (child.readLine() != "ready") {
        run.error = "a process of the fleet did not connect";
        return;
      }
    }
  }
  const auto startWindow = [&] {
    for (const Child& receiver : receiving) {
      if (ask(receiver, "start") != "done") run.error = "a receiving process does not answer";
    }
  };
  const auto send = [&](int batches) {
    for (int i = 0; i < senders; ++i) {
      std::ostringstream command;
      command << "fleet " << (setup.plain ? "plain" : "vorn") << " " << i << " " << kFleetLinks
              << " " << period << " " << i * period / senders << " " << batches;
      sending[static_cast<std::size_t>(i)].say(command.str());
    }
  };
  const auto sent = [&] {
    for (const Child& sender : sending) {
      if (sender.readLine() != "done") run.error = "a peer's sends failed";
    }
  };
  std::size_t sent_in_window = 0;
  if (setup.steady) {
    sent_in_window = std::size_t(senders) * kFleetLinks * kWindowMilliseconds * 1000 / period;
    const int warmup = setup.plain ? kPlainWarmupMilliseconds : kWarmupMilliseconds;
    send((warmup + kWindowMilliseconds + kTailMilliseconds) * 1000 / period);
    std::this_thread::sleep_for(std::chrono::milliseconds(warmup));
    startWindow();
    std::this_thread::sleep_for(std::chrono::milliseconds(kWindowMilliseconds));
  } else {
    // The first burst, not measured, makes the links known and their histories held, so that
    // the second inserts where the buffer has inserted before, as it does when it has run a while.
    sent_in_window = std::size_t(kFleetLinks) * kBurstBatches;
    for (int burst = 0; burst < 2; ++burst) {
      if (burst == 1) startWindow();
      send(kBurstBatches);
      sent();
      for (const Child& receiver : receiving) {
        if (ask(receiver, "wait " + std::to_string(sent_in_window)) != "done") {
          run.error = "transforms were lost";
        }
      }
    }
  }
  for (const Child& receiver : receiving) {
    std::istringstream report(ask(receiver, "report"));
    int64_t cpu = 0;
    std::size_t transforms = 0;
    if (!(report >> cpu >> transforms)) {
      run.error = "a receiving process did not report";
      return;
    }
    run.cpu_ns += cpu;
    run.transforms += transforms;
    if (transforms < sent_in_window * 95 / 100) {
      run.error = "a receiver fell behind: " + std::to_string(transforms) + " of " +
                  std::to_string(sent_in_window) + " transforms arrived in the window";
    }
    for (int64_t delay; report >> delay;) run.delays.push_back(delay);
  }
  if (setup.steady) sent();
  if (run.delays.empty() && run.error.empty()) run.error = "nothing arrived in the window";
}

// runFleet(setup): one run of `setup` in processes of its own, ended with it.
FleetRun runFleet(const Setup& setup) {
  FleetRun run;
  std::vector<Child> receiving;
  std::vector<Child> sending;
  try {
    runFleetOnce(setup, run, receiving, sending);
  } catch (const std::exception& e) {
    run.error = e.what();
  }
  for (std::vector<Child>* children : {&sending, &receiving}) {
    for (Child& child : *children) child.finish();
  }
  return run;
}

// nextRun(setup, row): the figures of the next run of `setup` that `row` has not read. The rows
// of a setup read the same runs: a row takes the oldest run it has not read, and starts the next
// when it has read them all, so that each repetition of each row has a run of its own, shared
// with the other rows of the setup, and no run is measured for one figure only.
const FleetRun& nextRun(const Setup& setup, const std::string& row) {
  struct Runs {
    std::deque<FleetRun> runs;
    std::map<std::string, std::size_t> read;
  };
  static std::map<std::tuple<bool, int, bool>, Runs> setups;
  Runs& runs = setups[{setup.plain, setup.receivers, setup.steady}];
  std::size_t& read = runs.read[row];
  if (read == runs.runs.size()) runs.runs.push_back(runFleet(setup));
  return runs.runs[read++];
}

enum class FleetFigure { kCpuPerTransform, kDelayP50, kDelayP999 };

void runFleetRow(benchmark::State& state, const Setup& setup, FleetFigure figure,
                 const std::string& row) {
  for (auto _ : state) {
    const FleetRun& run = nextRun(setup, row);
    if (!run.error.empty()) {
      state.SkipWithError(run.error.c_str());
      return;
    }
    const double cpu = static_cast<double>(run.cpu_ns) / static_cast<double>(run.transforms);
    const double p50 = percentile(run.delays, 0.5);
    const double p999 = percentile(run.delays, 0.999);
    const double max = percentile(run.delays, 1.0);
    switch (figure) {
      case FleetFigure::kCpuPerTransform:
        state.SetIterationTime(cpu * 1e-9);
        break;
      case FleetFigure::kDelayP50:
        state.SetIterationTime(p50 * 1e-9);
        break;
      case FleetFigure::kDelayP999:
        state.SetIterationTime(p999 * 1e-9);
        break;
    }
    char label[160];
    std::snprintf(label, sizeof label,
                  "p50 %.2f ms, p99.9 %.2f ms, max %.2f ms of %zu samples; %.0f ns CPU/transform",
                  p50 * 1e-6, p999 * 1e-6, max * 1e-6, run.delays.size(), cpu);
    state.SetLabel(label);
  }
}

// The row `name` and its plain pair "plain/<name>", compared with the bound `at_most`.
void addFleetRow(const std::string& name, int receivers, bool steady, FleetFigure figure,
                 double at_most) {
  for (const bool plain : {true, false}) {
    const std::string row = plain ? "plain/" + name : name;
    const Setup setup{plain, receivers, steady};
    add(row, [=](benchmark::State& state) { runFleetRow(state, setup, figure, row); })
        ->UseManualTime()
        ->Iterations(1)
        ->Repetitions(kRepetitions);
  }
  compare(name, "plain/" + name, at_most);
}

}  // namespace

bool sendFleet(const std::string& line, dds::TransformSender& sender, PlainWriter& plain) {
  std::istringstream words(line);
  std::string command, kind;
  int index = 0, links = 0, period = 0, offset = 0, batches = 0;
  if (!(words >> command >> kind >> index >> links >> period >> offset >> batches) || links <= 0) {
    return false;
  }
  std::vector<vorn::TransformStampedMsg> batch;
  for (int i = 0; i < links; ++i) batch.push_back(linkRecord("map", linkName(index, i), 0));
  auto next = std::chrono::steady_clock::now() + std::chrono::microseconds(offset);
  std::this_thread::sleep_until(next);
  for (int b = 0; b < batches; ++b) {
    const vorn::Time stamp = stampAt(steadyNow());
    for (vorn::TransformStampedMsg& record : batch) record.header.stamp = stamp;
    if (kind == "plain") {
      plain.send(batch);
    } else {
      sender.send(batch);
    }
    if (period > 0) {
      next += std::chrono::microseconds(period);
      std::this_thread::sleep_until(next);
    }
  }
  return true;
}

int runDdsReceiver(int argc, char** argv) {
  if (argc != 4 && argc != 7) {
    std::cerr << "usage: vorn_bench --vorn_dds_receiver <domain id> <prefix> "
                 "[<senders> <links> <history seconds>]\n";
    return 2;
  }
  try {
    dds::Domain domain(static_cast<uint32_t>(std::stoul(argv[2])));
    const bool fleet = argc == 7;
    const int senders = fleet ? std::stoi(argv[4]) : 1;
    vorn::BufferCore buffer(vorn::Duration(fleet ? std::stod(argv[6]) : 10.0));
    Arrivals arrivals;
    AnswerableLinks answerable(buffer, senders, fleet ? std::stoi(argv[5]) : 0, arrivals);
    dds::TransformReceiver receiver(buffer, domain, {argv[3], true, nullptr, kBenchDepth});
    // A plain reader too, so that the plain writer has as many readers as the sender.
    PlainReader plain(domain, argv[3], arrivals);
    if (!receiver.waitForSenders(static_cast<std::size_t>(senders), std::chrono::seconds(10)) ||
        !plain.matched()) {
      return 1;
    }
    std::cout << "ready" << std::endl;
    // "start" opens the window of what "report" tells: this process's CPU time, the transforms
    // and the delay of each sample; "wait <n>" waits for n transforms.
    int64_t cpu_start = processCpuNanoseconds();
    std::string line;
    while (std::getline(std::cin, line)) {
      if (line == "start") {
        arrivals.reset();
        cpu_start = processCpuNanoseconds();
        std::cout << "done" << std::endl;
      } else if (line.rfind("wait ", 0) == 0) {
        std::cout << (arrivals.waitFor(std::stoul(line.substr(5))) ? "done" : "lost") << std::endl;
      } else if (line == "report") {
        const int64_t cpu = processCpuNanoseconds() - cpu_start;
        std::ostringstream report;
        report << cpu << " " << arrivals.transforms();
        for (const int64_t delay : arrivals.latencies()) report << " " << delay;
        std::cout << report.str() << std::endl;
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "vorn_bench receiver: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

void registerFleetBenchmarks() {
  addFleetRow("dds/receiver_cpu/batches_of_1000", 1, false, FleetFigure::kCpuPerTransform, 1.2);
  const std::string fleet = "fleet/4x1000_links/100Hz/";
  addFleetRow(fleet + "1_receiver/cpu", 1, true, FleetFigure::kCpuPerTransform, 1.3);
  addFleetRow(fleet + "1_receiver/p50", 1, true, FleetFigure::kDelayP50, 1.5);
  addFleetRow(fleet + "1_receiver/p999", 1, true, FleetFigure::kDelayP999, 3.0);
  addFleetRow(fleet + "4_receivers/p999", 4, true, FleetFigure::kDelayP999, 3.0);
}

}  // namespace vorn_bench
