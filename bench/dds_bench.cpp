// Transforms across processes: a peer process (this program again, started with --vorn_dds_peer)
// sends, this process receives into a buffer. Each figure has its baseline in the same run: a plain
// Cyclone DDS writer in the peer and a plain reader here, with the same payload (the wire batch of
// one or of 100 transforms), the same QoS and the same participants, which do only the work of
// moving the sample.
//
//   dds/latency_p50, dds/latency_p99   from `send` in the peer to the transform being answerable
//                                      in this process's buffer (the observer runs after the
//                                      insertion), against the plain reader having taken the
//                                      sample; one sample per millisecond
//   dds/rate/batches_of_100, _1000     time per transform while the peer sends 20,000 transforms
//                                      in batches of 100 (or 1,000) as fast as the reliable topic
//                                      takes them, every one received (a loss fails the row)
//   dds/lookup/depth:4                 lookups in this process's buffer, quiet and while 1,000
//                                      transforms per second arrive through the receiver
//
// Latencies are one-way on one machine: both processes read the same monotonic clock, the peer
// writes its reading into the stamp it sends.
//
// Across the hosts of the test bed (vorn_dds/test/hosts/bed.sh; this program started on host 2
// with --vorn_dds_hosts) the same latency and rate rows run between host 1 and host 2, named
// hosts/..., and two more time the peer's `send`:
//
//   hosts/send_p999/receiver_stopped   the 99.9th percentile of 2,000 `send` calls at 1 kHz,
//                                      batches of 50 links, while the receiver on host 3 is
//                                      stopped (SIGSTOP), against the same with every receiver
//                                      running
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "dds_rig.h"
#include "fixtures.h"
#include "ratio_table.h"
#include "suites.h"
#include "vorn/buffer_core.h"
#include "vorn_dds/vorn_dds.h"

namespace vorn_bench {

namespace {

namespace dds = vorn::dds;

constexpr int kLatencySamples = 200;
constexpr int kRateTransforms = 20000;
constexpr int kStreamHz = 1000;
constexpr int kSendTimeSamples = 2000;
constexpr int kSendTimeBatch = 50;

// The transforms the peer sends: `count` links map -> <child><i>, stamped with the monotonic clock.
std::vector<vorn::TransformStampedMsg> batchOf(int count, const std::string& child) {
  std::vector<vorn::TransformStampedMsg> batch;
  const int64_t now = steadyNow();
  for (int i = 0; i < count; ++i) {
    batch.push_back(linkRecord("map", count == 1 ? child : child + std::to_string(i), now));
  }
  return batch;
}

// command(host, words): `words` run on `host` of the test bed, through the bed's script.
std::vector<std::string> onHost(int host, std::vector<std::string> words) {
  const char* script = std::getenv("VORN_BED_SCRIPT");
  if (script == nullptr) throw std::runtime_error("VORN_BED_SCRIPT is not set: run under bed.sh");
  words.insert(words.begin(), {script, "exec", std::to_string(host)});
  return words;
}

// This process's side: the buffer with its receiver, the plain reader, the peer process and the
// pipes to it, and across hosts the receiver that the send-time rows stop. Made on the first DDS
// benchmark and kept for the run; the children end with this process (they are killed when their
// parent dies).
class Rig {
 public:
  static Rig& get() {
    // Never destroyed: the threads of Cyclone DDS and of the receiver would otherwise be torn
    // down during static destruction, after the library's own exit handlers.
    static Rig* rig = new Rig();
    return *rig;
  }

  bool ready() const { return error_.empty(); }
  const std::string& error() const { return error_; }

  // ask(line): tells the peer one line and returns its answer.
  std::string ask(const std::string& line) { return peer_.say(line) ? peer_.readLine() : ""; }
  // command(line): tells the peer one line and waits for its "done".
  bool command(const std::string& line) { return ask(line) == "done"; }

  // stopReceiver(stopped): stops or resumes the receiver on host 3.
  void stopReceiver(bool stopped) { kill(stoppable_.pid, stopped ? SIGSTOP : SIGCONT); }

  vorn::BufferCore buffer{vorn::Duration(10.0)};
  Arrivals vorn_arrivals;
  Arrivals plain_arrivals;
  std::atomic<uint64_t> streamed{0};

 private:
  Rig() {
    try {
      domain_ = std::make_unique<dds::Domain>(benchDomain());
      const std::string prefix = "bench" + std::to_string(getpid()) + "_";
      const std::string domain = std::to_string(domain_->id());
      receiver_ = std::make_unique<dds::TransformReceiver>(
          buffer, *domain_,
          dds::TransformReceiverOptions{prefix, true,
                                        [this](const dds::ReceivedBatch& batch) {
                                          if (batch.transforms[0].child_frame_id == "streamed") {
                                            ++streamed;
                                          } else {
                                            vorn_arrivals.arrived(
                                                nanosecondsOf(batch.transforms[0].header.stamp),
                                                batch.transforms.size());
                                          }
                                        },
                                        kBenchDepth});
      plain_ = std::make_unique<PlainReader>(*domain_, prefix, plain_arrivals);
      const std::string self = selfPath();
      std::vector<std::string> peer = {self, "--vorn_dds_peer", domain, prefix, "1"};
      if (acrossHosts()) {
        stoppable_ = Child::start(onHost(3, {self, "--vorn_dds_receiver", domain, prefix}));
        peer = onHost(1, {self, "--vorn_dds_peer", domain, prefix, "2"});
      }
      peer_ = Child::start(peer);
      if (peer_.readLine() != "ready" || !receiver_->waitForSenders(1, std::chrono::seconds(10)) ||
          !plain_->matched() || (acrossHosts() && stoppable_.readLine() != "ready")) {
        error_ = "the peer process did not connect";
      }
    } catch (const std::exception& e) {
      error_ = e.what();
    }
  }

  std::unique_ptr<dds::Domain> domain_;
  std::unique_ptr<dds::TransformReceiver> receiver_;
  std::unique_ptr<PlainReader> plain_;
  Child peer_;
  Child stoppable_;
  std::string error_;
};

bool rigReady(benchmark::State& state) {
  Rig& rig = Rig::get();
  if (!rig.ready()) state.SkipWithError(rig.error().c_str());
  return rig.ready();
}

// One sample per millisecond from the peer; the row's time is the percentile `p` of their
// latencies.
void runLatency(benchmark::State& state, bool plain, double p) {
  if (!rigReady(state)) return;
  Rig& rig = Rig::get();
  Arrivals& arrivals = plain ? rig.plain_arrivals : rig.vorn_arrivals;
  for (auto _ : state) {
    arrivals.reset();
    if (!rig.command(std::string("latency ") + (plain ? "plain " : "vorn ") +
                     std::to_string(kLatencySamples)) ||
        !arrivals.waitFor(kLatencySamples)) {
      state.SkipWithError("samples were lost");
      return;
    }
    const std::vector<int64_t> latencies = arrivals.latencies();
    const double p50 = percentile(latencies, 0.5);
    const double p99 = percentile(latencies, 0.99);
    state.SetIterationTime(percentile(latencies, p) * 1e-9);
    char label[96];
    std::snprintf(label, sizeof label, "p50 %.1f us, p99 %.1f us", p50 * 1e-3, p99 * 1e-3);
    state.SetLabel(label);
  }
}

// 20,000 transforms in batches of `batch` as fast as the peer can write them; the row's time is
// the time per transform, from the command to the last arrival. Each row first sends one burst
// unmeasured: the first registers the links in the receiving buffer and gives each its history,
// once in a buffer's life, which the plain reader has no counterpart of.
void runRate(benchmark::State& state, bool plain, int batch) {
  if (!rigReady(state)) return;
  Rig& rig = Rig::get();
  Arrivals& arrivals = plain ? rig.plain_arrivals : rig.vorn_arrivals;
  const int batches = kRateTransforms / batch;
  const std::size_t transforms = std::size_t(batches) * std::size_t(batch);
  const std::string burst = std::string("rate ") + (plain ? "plain " : "vorn ") +
                            std::to_string(batch) + " " + std::to_string(batches);
  static std::set<std::string> warmed;
  if (warmed.insert(burst).second) {
    arrivals.reset();
    if (!rig.command(burst) || !arrivals.waitFor(transforms)) {
      state.SkipWithError("transforms were lost");
      return;
    }
  }
  for (auto _ : state) {
    arrivals.reset();
    const int64_t start = steadyNow();
    if (!rig.command(burst) || !arrivals.waitFor(transforms)) {
      state.SkipWithError("transforms were lost");
      return;
    }
    if (arrivals.transforms() != transforms) {
      state.SkipWithError("more transforms arrived than were sent");
      return;
    }
    const double seconds = static_cast<double>(arrivals.lastNanoseconds() - start) * 1e-9;
    state.SetIterationTime(seconds / static_cast<double>(transforms));
    const double rate = static_cast<double>(transforms) / seconds;
    char label[96];
    // The rate target is this machine's loopback one.
    const char* verdict = plain || acrossHosts()
                              ? ""
                              : (rate >= 200000.0 ? " (>= 200,000 ok)" : " (< 200,000 MISSED)");
    std::snprintf(label, sizeof label, "%.0f transforms/s%s", rate, verdict);
    state.SetLabel(label);
  }
}

// Lookups over map -> a -> b -> c -> d in the receiving buffer, with the peer streaming to
// another link of the same buffer at 1 kHz when `receiving`: what the receiver's insertions cost
// readers is the time they wait on the buffer's lock.
void runLookups(benchmark::State& state, bool receiving) {
  if (!rigReady(state)) return;
  Rig& rig = Rig::get();
  static const bool chain = [&rig] {
    const char* frames[] = {"map", "a", "b", "c", "d"};
    for (int i = 0; i + 1 < 5; ++i) {
      for (const int64_t stamp : {kFirstStamp, kFirstStamp + kNanosecondsPerSecond}) {
        rig.buffer.setTransform(linkRecord(frames[i], frames[i + 1], stamp), "bench", false);
      }
    }
    return true;
  }();
  (void)chain;
  const vorn::Time at = stampAt(kFirstStamp + kNanosecondsPerSecond / 2);
  if (receiving && !rig.command("stream on")) {
    state.SkipWithError("the peer does not stream");
    return;
  }
  const uint64_t streamed_before = rig.streamed.load();
  const int64_t start = steadyNow();
  for (auto _ : state) {
    benchmark::DoNotOptimize(rig.buffer.lookupTransform("map", "d", at));
  }
  const double seconds = static_cast<double>(steadyNow() - start) * 1e-9;
  if (receiving) {
    rig.command("stream off");
    char label[64];
    std::snprintf(label, sizeof label, "%.0f transforms/s arrived",
                  static_cast<double>(rig.streamed.load() - streamed_before) / seconds);
    state.SetLabel(label);
  }
}

// The peer's `send` times at 1 kHz, with the receiver on host 3 stopped or running; the row's
// time is their 99.9th percentile. A stopped receiver is resumed and given half a second to catch
// up before the next repetition.
void runSendTimes(benchmark::State& state, bool stopped) {
  if (!rigReady(state)) return;
  Rig& rig = Rig::get();
  for (auto _ : state) {
    if (stopped) rig.stopReceiver(true);
    const std::string answer = rig.ask("sendtimes " + std::to_string(kSendTimeSamples));
    if (stopped) {
      rig.stopReceiver(false);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    if (answer.rfind("done ", 0) != 0) {
      state.SkipWithError(("the peer's sends failed: " + answer).c_str());
      return;
    }
    int64_t p999 = 0;
    int64_t max = 0;
    std::sscanf(answer.c_str(), "done %" SCNd64 " %" SCNd64, &p999, &max);
    state.SetIterationTime(static_cast<double>(p999) * 1e-9);
    char label[64];
    std::snprintf(label, sizeof label, "max %.1f us", static_cast<double>(max) * 1e-3);
    state.SetLabel(label);
  }
}

}  // namespace

int runDdsPeer(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::cerr << "usage: vorn_bench --vorn_dds_peer <domain id> <prefix> <receivers> "
                 "[<plain readers>]\n";
    return 2;
  }
  try {
    dds::Domain domain(static_cast<uint32_t>(std::stoul(argv[2])));
    dds::TransformSender sender(domain, {argv[3], "bench-peer", kBenchDepth});
    PlainWriter plain(domain, argv[3]);
    const std::size_t receivers = std::stoul(argv[4]);
    const std::size_t plain_readers = argc == 6 ? std::stoul(argv[5]) : receivers;
    if (!sender.waitForReceivers(receivers, std::chrono::seconds(10)) ||
        !plain.matched(plain_readers)) {
      return 1;
    }
    std::cout << "ready" << std::endl;

    std::atomic<bool> streaming{false};
    std::thread stream;
    std::string line;
    while (std::getline(std::cin, line)) {
      const bool to_plain = line.find(" plain ") != std::string::npos;
      const int count = std::atoi(line.c_str() + line.rfind(' ') + 1);
      const auto send = [&](int size, const char* child) {
        const std::vector<vorn::TransformStampedMsg> batch = batchOf(size, child);
        if (to_plain) {
          plain.send(batch);
        } else {
          sender.send(batch);
        }
      };
      if (line.rfind("latency ", 0) == 0) {
        auto next = std::chrono::steady_clock::now();
        for (int i = 0; i < count; ++i) {
          send(1, "latency");
          next += std::chrono::milliseconds(1);
          std::this_thread::sleep_until(next);
        }
      } else if (line.rfind("rate ", 0) == 0) {
        // "rate <plain|vorn> <batch size> <batches>"
        const int size = std::atoi(line.c_str() + line.find(' ', 5) + 1);
        for (int i = 0; i < count; ++i) send(size, "r");
      } else if (line.rfind("sendtimes ", 0) == 0) {
        std::vector<int64_t> times;
        auto next = std::chrono::steady_clock::now();
        try {
          for (int i = 0; i < count; ++i) {
            const std::vector<vorn::TransformStampedMsg> batch = batchOf(kSendTimeBatch, "t");
            const int64_t start = steadyNow();
            sender.send(batch);
            times.push_back(steadyNow() - start);
            next += std::chrono::milliseconds(1);
            std::this_thread::sleep_until(next);
          }
        } catch (const std::exception& e) {
          std::cout << e.what() << std::endl;
          continue;
        }
        std::cout << "done " << static_cast<int64_t>(percentile(times, 0.999)) << " "
                  << *std::max_element(times.begin(), times.end()) << std::endl;
        continue;
      } else if (line.rfind("fleet ", 0) == 0) {
        if (!sendFleet(line, sender, plain)) {
          std::cout << "cannot read: " << line << std::endl;
          continue;
        }
      } else if (line == "stream on") {
        streaming = true;
        stream = std::thread([&] {
          auto next = std::chrono::steady_clock::now();
          while (streaming) {
            sender.send(batchOf(1, "streamed"));
            next += std::chrono::microseconds(1000000 / kStreamHz);
            std::this_thread::sleep_until(next);
          }
        });
      } else if (line == "stream off") {
        streaming = false;
        if (stream.joinable()) stream.join();
      }
      std::cout << "done" << std::endl;
    }
    streaming = false;
    if (stream.joinable()) stream.join();
  } catch (const std::exception& e) {
    std::cerr << "vorn_bench peer: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

namespace {

// The latency and rate rows under `group` ("dds" or "hosts"), each against its plain pair.
void registerLatencyAndRate(const std::string& group) {
  for (const auto& [row, p] : {std::pair<const char*, double>{"/latency_p50", 0.5},
                               std::pair<const char*, double>{"/latency_p99", 0.99}}) {
    const std::string name = group + row;
    const std::string plain = "plain/" + name;
    const double quantile = p;
    add(plain, [quantile](benchmark::State& state) { runLatency(state, true, quantile); })
        ->UseManualTime()
        ->Iterations(1);
    add(name, [quantile](benchmark::State& state) { runLatency(state, false, quantile); })
        ->UseManualTime()
        ->Iterations(1);
    compare(name, plain, quantile == 0.5 ? 1.3 : 0.0);
  }

  for (const int batch : {100, 1000}) {
    const std::string rate = group + "/rate/batches_of_" + std::to_string(batch);
    add("plain/" + rate, [batch](benchmark::State& state) { runRate(state, true, batch); })
        ->UseManualTime()
        ->Iterations(1);
    add(rate, [batch](benchmark::State& state) { runRate(state, false, batch); })
        ->UseManualTime()
        ->Iterations(1);
    // At least 0.8 times the plain rate is at most 1.25 times its time per transform.
    compare(rate, "plain/" + rate, 1.25);
  }
}

}  // namespace

void registerDdsBenchmarks() {
  registerLatencyAndRate("dds");
  const std::string quiet = "dds/lookup/depth:4/quiet";
  const std::string receiving = "dds/lookup/depth:4/receiving:1kHz";
  add(quiet, [](benchmark::State& state) { runLookups(state, false); })->UseRealTime();
  add(receiving, [](benchmark::State& state) { runLookups(state, true); })->UseRealTime();
  // At least 0.9 times the quiet lookup rate is at most 1.11 times its time per lookup.
  compare(receiving, quiet, 1.11);
}

void registerDdsHostBenchmarks() {
  setAcrossHosts();
  registerLatencyAndRate("hosts");
  const std::string healthy = "hosts/send_p999/receivers_running";
  const std::string stopped = "hosts/send_p999/receiver_stopped";
  add(healthy, [](benchmark::State& state) { runSendTimes(state, false); })
      ->UseManualTime()
      ->Iterations(1);
  add(stopped, [](benchmark::State& state) { runSendTimes(state, true); })
      ->UseManualTime()
      ->Iterations(1);
  compare(stopped, healthy, 2.0);
}

}  // namespace vorn_bench
