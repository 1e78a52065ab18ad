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
//   dds/rate/batches_of_100            time per transform while the peer sends 20,000 transforms
//                                      in batches of 100 as fast as the reliable topic takes them,
//                                      every one received (a loss fails the row)
//   dds/lookup/depth:4                 lookups in this process's buffer, quiet and while 1,000
//                                      transforms per second arrive through the receiver
//
// Latencies are one-way on one machine: both processes read the same monotonic clock, the peer
// writes its reading into the stamp it sends.
#include <dds/dds.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "entity.h"
#include "fixtures.h"
#include "ratio_table.h"
#include "suites.h"
#include "vorn/buffer_core.h"
#include "vorn_dds/vorn_dds.h"
#include "wire.h"

namespace vorn_bench {

namespace {

namespace dds = vorn::dds;

constexpr int kLatencySamples = 200;
constexpr int kRateBatches = 200;
constexpr int kBatchSize = 100;
constexpr int kStreamHz = 1000;
constexpr const char* kPlainPrefix = "plain_";

int64_t steadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t nanosecondsOf(const vorn::Time& stamp) {
  return static_cast<int64_t>(stamp.sec) * kNanosecondsPerSecond + stamp.nsec;
}

// The transforms the peer sends: `count` links map -> <child><i>, stamped with the monotonic clock.
std::vector<vorn::TransformStampedMsg> batchOf(int count, const std::string& child) {
  std::vector<vorn::TransformStampedMsg> batch;
  const int64_t now = steadyNow();
  for (int i = 0; i < count; ++i) {
    batch.push_back(linkRecord("map", count == 1 ? child : child + std::to_string(i), now));
  }
  return batch;
}

// The plain baseline's writer: the wire batch written as it is, without checks or conversion.
class PlainWriter {
 public:
  PlainWriter(const dds::Domain& domain, const std::string& prefix)
      : participant_(domain.participant()),
        topic_(dds::detail::createTopic(*participant_, dds::detail::TopicKind::kTransforms,
                                        prefix + kPlainPrefix)) {
    const dds::detail::Qos qos = dds::detail::topicQos(dds::detail::TopicKind::kTransforms);
    writer_ = dds::detail::Entity(dds::detail::checked(
        dds_create_writer(participant_->handle(), topic_.get(), qos.get(), nullptr),
        "creating the plain writer"));
  }

  void send(const std::vector<vorn::TransformStampedMsg>& transforms) {
    std::vector<vorn_wire_Transform> wire;
    for (const vorn::TransformStampedMsg& t : transforms) wire.push_back(dds::detail::toWire(t));
    const std::string authority = "bench-peer";
    vorn_wire_TransformBatch sample{const_cast<char*>(authority.c_str()),
                                    {static_cast<uint32_t>(wire.size()),
                                     static_cast<uint32_t>(wire.size()), wire.data(), false}};
    dds::detail::checked(dds_write(writer_.get(), &sample), "writing a plain sample");
  }

  bool matched() const {
    return dds::detail::waitForMatches(*participant_, {writer_.get()}, true, 1,
                                       std::chrono::seconds(10));
  }

 private:
  std::shared_ptr<dds::detail::Participant> participant_;
  dds::detail::Entity topic_;
  dds::detail::Entity writer_;
};

// What this process has received since the last reset, from either path.
class Arrivals {
 public:
  void reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    latencies_.clear();
    transforms_ = 0;
  }

  // One sample of `count` transforms, the first stamped `stamp_ns`, fully handled now.
  void arrived(int64_t stamp_ns, std::size_t count) {
    const int64_t now = steadyNow();
    std::lock_guard<std::mutex> lock(mutex_);
    latencies_.push_back(now - stamp_ns);
    transforms_ += count;
    last_ns_ = now;
    changed_.notify_all();
  }

  // Waits until `count` transforms arrived; false after 10 s.
  bool waitFor(std::size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return transforms_ >= count; });
  }

  std::vector<int64_t> latencies() {
    std::lock_guard<std::mutex> lock(mutex_);
    return latencies_;
  }
  std::size_t transforms() {
    std::lock_guard<std::mutex> lock(mutex_);
    return transforms_;
  }
  int64_t lastNanoseconds() {
    std::lock_guard<std::mutex> lock(mutex_);
    return last_ns_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int64_t> latencies_;
  std::size_t transforms_ = 0;
  int64_t last_ns_ = 0;
};

// The plain baseline's reader: a thread asleep on a waitset that takes each sample and notes its
// arrival, nothing else.
class PlainReader {
 public:
  PlainReader(const dds::Domain& domain, const std::string& prefix, Arrivals& arrivals)
      : participant_(domain.participant()),
        arrivals_(arrivals),
        topic_(dds::detail::createTopic(*participant_, dds::detail::TopicKind::kTransforms,
                                        prefix + kPlainPrefix)) {
    using dds::detail::checked;
    const dds::detail::Qos qos = dds::detail::topicQos(dds::detail::TopicKind::kTransforms);
    reader_ = dds::detail::Entity(checked(
        dds_create_reader(participant_->handle(), topic_.get(), qos.get(), nullptr), "reader"));
    waitset_ = dds::detail::Entity(checked(dds_create_waitset(participant_->handle()), "waitset"));
    wake_ = dds::detail::Entity(
        checked(dds_create_guardcondition(participant_->handle()), "guard condition"));
    checked(dds_waitset_attach(waitset_.get(), wake_.get(), 0), "attach");
    const dds_entity_t readable =
        checked(dds_create_readcondition(reader_.get(), DDS_ANY_STATE), "read condition");
    checked(dds_waitset_attach(waitset_.get(), readable, 0), "attach");
    thread_ = std::thread([this] { run(); });
  }

  ~PlainReader() {
    stopping_ = true;
    dds_set_guardcondition(wake_.get(), true);
    thread_.join();
    waitset_.reset();
  }

  bool matched() const {
    return dds::detail::waitForMatches(*participant_, {reader_.get()}, false, 1,
                                       std::chrono::seconds(10));
  }

 private:
  void run() {
    while (!stopping_) {
      dds_waitset_wait(waitset_.get(), nullptr, 0, DDS_INFINITY);
      void* samples[64] = {nullptr};
      dds_sample_info_t infos[64];
      int32_t count;
      while ((count = dds_take(reader_.get(), samples, infos, 64, 64)) > 0) {
        for (int32_t i = 0; i < count; ++i) {
          const auto* batch = static_cast<const vorn_wire_TransformBatch*>(samples[i]);
          if (!infos[i].valid_data || batch->transforms._length == 0) continue;
          const vorn_wire_Stamp& stamp = batch->transforms._buffer[0].stamp;
          arrivals_.arrived(static_cast<int64_t>(stamp.sec) * kNanosecondsPerSecond + stamp.nanosec,
                            batch->transforms._length);
        }
        dds_return_loan(reader_.get(), samples, count);
      }
    }
  }

  std::shared_ptr<dds::detail::Participant> participant_;
  Arrivals& arrivals_;
  dds::detail::Entity topic_;
  dds::detail::Entity reader_;
  dds::detail::Entity waitset_;
  dds::detail::Entity wake_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// This process's side: the buffer with its receiver, the plain reader, the peer process and the
// pipes to it. Made on the first DDS benchmark and kept for the run; the peer ends with this
// process (it is killed when its parent dies).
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

  // command(line): tells the peer one line and waits for its "done".
  bool command(const std::string& line) {
    const std::string text = line + "\n";
    if (write(to_peer_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      return false;
    }
    return readLine() == "done";
  }

  vorn::BufferCore buffer{vorn::Duration(10.0)};
  Arrivals vorn_arrivals;
  Arrivals plain_arrivals;
  std::atomic<uint64_t> streamed{0};

 private:
  Rig() {
    // Every DDS process of this project talks on the loopback interface only.
    setenv("CYCLONEDDS_URI", "file://" VORN_DDS_LOOPBACK_CONFIG, 1);
    try {
      const uint32_t domain_id = 10 + static_cast<uint32_t>(getpid()) % 200;
      const std::string prefix = "bench" + std::to_string(getpid()) + "_";
      domain_ = std::make_unique<dds::Domain>(domain_id);
      receiver_ = std::make_unique<dds::TransformReceiver>(
          buffer, *domain_,
          dds::TransformReceiverOptions{prefix, true, [this](const dds::ReceivedBatch& batch) {
                                          if (batch.transforms[0].child_frame_id == "streamed") {
                                            ++streamed;
                                          } else {
                                            vorn_arrivals.arrived(
                                                nanosecondsOf(batch.transforms[0].header.stamp),
                                                batch.transforms.size());
                                          }
                                        }});
      plain_ = std::make_unique<PlainReader>(*domain_, prefix, plain_arrivals);
      startPeer(domain_id, prefix);
      if (readLine() != "ready" || !receiver_->waitForSenders(1, std::chrono::seconds(10)) ||
          !plain_->matched()) {
        error_ = "the peer process did not connect";
      }
    } catch (const std::exception& e) {
      error_ = e.what();
    }
  }

  void startPeer(uint32_t domain_id, const std::string& prefix) {
    int in[2];
    int out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
    const std::string domain = std::to_string(domain_id);
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      for (const int fd : {in[0], in[1], out[0], out[1]}) close(fd);
      execl("/proc/self/exe", "vorn_bench", "--vorn_dds_peer", domain.c_str(), prefix.c_str(),
            static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_peer_ = in[1];
    from_peer_ = out[0];
  }

  std::string readLine() {
    std::string line;
    char c;
    pollfd readable{from_peer_, POLLIN, 0};
    while (::poll(&readable, 1, 20000) > 0 && read(from_peer_, &c, 1) == 1) {
      if (c == '\n') return line;
      line += c;
    }
    return {};
  }

  std::unique_ptr<dds::Domain> domain_;
  std::unique_ptr<dds::TransformReceiver> receiver_;
  std::unique_ptr<PlainReader> plain_;
  int to_peer_ = -1;
  int from_peer_ = -1;
  std::string error_;
};

bool rigReady(benchmark::State& state) {
  Rig& rig = Rig::get();
  if (!rig.ready()) state.SkipWithError(rig.error().c_str());
  return rig.ready();
}

double percentile(std::vector<int64_t> values, double p) {
  const auto at =
      values.begin() + static_cast<std::ptrdiff_t>(p * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), at, values.end());
  return static_cast<double>(*at);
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

// 20,000 transforms in batches of 100 as fast as the peer can write them; the row's time is the
// time per transform, from the command to the last arrival.
void runRate(benchmark::State& state, bool plain) {
  if (!rigReady(state)) return;
  Rig& rig = Rig::get();
  Arrivals& arrivals = plain ? rig.plain_arrivals : rig.vorn_arrivals;
  constexpr std::size_t kTransforms = std::size_t{kRateBatches} * kBatchSize;
  for (auto _ : state) {
    arrivals.reset();
    const int64_t start = steadyNow();
    if (!rig.command(std::string("rate ") + (plain ? "plain " : "vorn ") +
                     std::to_string(kRateBatches)) ||
        !arrivals.waitFor(kTransforms)) {
      state.SkipWithError("transforms were lost");
      return;
    }
    if (arrivals.transforms() != kTransforms) {
      state.SkipWithError("more transforms arrived than were sent");
      return;
    }
    const double seconds = static_cast<double>(arrivals.lastNanoseconds() - start) * 1e-9;
    state.SetIterationTime(seconds / static_cast<double>(kTransforms));
    const double rate = static_cast<double>(kTransforms) / seconds;
    char label[96];
    std::snprintf(label, sizeof label, "%.0f transforms/s%s", rate,
                  plain ? "" : (rate >= 200000.0 ? " (>= 200,000 ok)" : " (< 200,000 MISSED)"));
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

}  // namespace

int runDdsPeer(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: vorn_bench --vorn_dds_peer <domain id> <prefix>\n";
    return 2;
  }
  try {
    dds::Domain domain(static_cast<uint32_t>(std::stoul(argv[2])));
    dds::TransformSender sender(domain, {argv[3], "bench-peer"});
    PlainWriter plain(domain, argv[3]);
    if (!sender.waitForReceivers(1, std::chrono::seconds(10)) || !plain.matched()) return 1;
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
        for (int i = 0; i < count; ++i) send(kBatchSize, "r");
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

void registerDdsBenchmarks() {
  for (const auto& [name, p] : {std::pair<const char*, double>{"dds/latency_p50", 0.5},
                                std::pair<const char*, double>{"dds/latency_p99", 0.99}}) {
    const std::string plain = std::string("plain/") + name;
    const double quantile = p;
    add(plain, [quantile](benchmark::State& state) { runLatency(state, true, quantile); })
        ->UseManualTime()
        ->Iterations(1);
    add(name, [quantile](benchmark::State& state) { runLatency(state, false, quantile); })
        ->UseManualTime()
        ->Iterations(1);
    compare(name, plain, quantile == 0.5 ? 1.3 : 0.0);
  }

  const std::string rate = "dds/rate/batches_of_100";
  add("plain/" + rate, [](benchmark::State& state) { runRate(state, true); })
      ->UseManualTime()
      ->Iterations(1);
  add(rate, [](benchmark::State& state) { runRate(state, false); })->UseManualTime()->Iterations(1);
  // At least 0.8 times the plain rate is at most 1.25 times its time per transform.
  compare(rate, "plain/" + rate, 1.25);

  const std::string quiet = "dds/lookup/depth:4/quiet";
  const std::string receiving = "dds/lookup/depth:4/receiving:1kHz";
  add(quiet, [](benchmark::State& state) { runLookups(state, false); })->UseRealTime();
  add(receiving, [](benchmark::State& state) { runLookups(state, true); })->UseRealTime();
  // At least 0.9 times the quiet lookup rate is at most 1.11 times its time per lookup.
  compare(receiving, quiet, 1.11);
}

}  // namespace vorn_bench
