// lookupTransform and canTransform over chains of 1 to 16 links with 1,000 entries per link, at
// interpolated times and at zero time, the aggregate lookup rate of several reader threads while a
// writer inserts at 1 kHz or 10 kHz, and the latency of single lookups under that load.
//
// "recent" asks for times among the newest 20 entries of every link, where most lookups ask,
// against the same lookup at times anywhere in the histories: a history finds those in its newest
// block, without searching the rest.
//
// Zero time comes in two kinds of tree: "zero_time" staggers the stamps of the links, so the
// latest common time lies inside every history but one; "zero_time_aligned" gives every link the
// same stamps, as when one sender publishes a whole robot at once, so the answer is the
// composition of each link's newest entry.
//
// Two shapes of tree: "one_side" looks a frame up in its root, `depth` links above it;
// "both_sides" looks up between two frames `depth` links below a common root on separate
// branches, so twice as many links are read and the target side is inverted. The baseline holds
// the same entries in plain arrays and does only the necessary arithmetic: a binary search per
// link, linear and spherical interpolation, and the composition, without locks, virtual calls or
// shared pointers. A lookup's baseline also does what any lookup by name must: it resolves both
// names in a hash map and returns both names in its answer; a canTransform's baseline answers
// only yes or no.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>

#include "fixtures.h"
#include "ratio_table.h"
#include "suites.h"
#include "vorn/buffer_core.h"
#include "vorn/quaternion.h"
#include "vorn/vector3.h"

namespace vorn_bench {

namespace {

constexpr int64_t kEntriesPerLink = 1000;
constexpr int64_t kEntrySpacing = 10 * kMillisecond;
constexpr size_t kQueryTimes = 256;  // a power of two, so the index wraps with a mask

enum class Shape { kOneSide, kBothSides };
enum class Mode { kInterpolated, kRecent, kZeroTime, kZeroTimeAligned };

// One link held by hand: entries oldest first.
struct PlainEntry {
  int64_t stamp;
  vorn::Quaternion rotation;
  vorn::Vector3 translation;
};
using PlainLink = std::vector<PlainEntry>;

// Link k of a tree gets its stamps shifted by a different fraction of the spacing, so that at
// almost every query time each link interpolates between two of its own entries; in an aligned
// tree every link has the same stamps.
int64_t linkOffset(int link, bool aligned) {
  return aligned ? 0 : (link * 7919 * kMillisecond / 10) % kEntrySpacing;
}

// A tree in the buffer and the same entries in plain arrays. Each side lists its links from the
// looked-up frame upwards; "one_side" has no target side.
struct Tree {
  // Query times anywhere in the histories, or among the newest entries when `recent`.
  Tree(Shape shape, int depth, bool aligned, bool recent = false) : buffer(vorn::Duration(10.0)) {
    // Every frame by name, numbered as a plain program would.
    plain_frames.emplace("root", 0);
    int link = 0;
    auto addBranch = [&](const std::string& prefix, std::vector<PlainLink>& side) {
      std::string parent = "root";
      std::vector<PlainLink> top_down;
      for (int level = 1; level <= depth; ++level, ++link) {
        const std::string child = prefix + std::to_string(level);
        plain_frames.emplace(child, static_cast<int>(plain_frames.size()));
        PlainLink plain;
        for (int64_t i = 0; i < kEntriesPerLink; ++i) {
          const int64_t stamp = kFirstStamp + i * kEntrySpacing + linkOffset(link, aligned);
          const vorn::TransformStampedMsg record = linkRecord(parent, child, stamp);
          buffer.setTransform(record, "bench", false);
          const auto& r = record.transform.rotation;
          const auto& t = record.transform.translation;
          plain.push_back(
              {stamp, vorn::Quaternion(r.x, r.y, r.z, r.w), vorn::Vector3(t.x, t.y, t.z)});
        }
        top_down.push_back(std::move(plain));
        parent = child;
      }
      side.assign(top_down.rbegin(), top_down.rend());
      return parent;
    };
    source = addBranch("s", source_side);
    target = shape == Shape::kOneSide ? "root" : addBranch("t", target_side);

    // Random times inside the range every link covers, or its last 20 spacings.
    int64_t earliest = kFirstStamp;
    int64_t latest = kFirstStamp + (kEntriesPerLink - 1) * kEntrySpacing;
    for (int k = 0; k < link; ++k) {
      earliest = std::max(earliest, kFirstStamp + linkOffset(k, aligned));
      latest = std::min(
          latest, kFirstStamp + (kEntriesPerLink - 1) * kEntrySpacing + linkOffset(k, aligned));
    }
    std::mt19937_64 random(depth * 2 + static_cast<int>(shape));
    if (recent) earliest = latest - 20 * kEntrySpacing;
    std::uniform_int_distribution<int64_t> inside(earliest + 1, latest - 1);
    for (size_t i = 0; i < kQueryTimes; ++i) query_times.push_back(inside(random));
  }

  vorn::BufferCore buffer;
  std::string source;
  std::string target;
  std::vector<PlainLink> source_side;
  std::vector<PlainLink> target_side;
  std::vector<int64_t> query_times;
  std::unordered_map<std::string, int> plain_frames;
};

bool zeroTime(Mode mode) { return mode == Mode::kZeroTime || mode == Mode::kZeroTimeAligned; }

// Trees are built once per shape, depth, alignment and kind of query time, and shared by the
// benchmark and its baseline. Only the aligned zero-time rows read an aligned tree.
const Tree& tree(Shape shape, int depth, Mode mode) {
  static std::map<std::tuple<Shape, int, bool, bool>, std::unique_ptr<Tree>> trees;
  static std::mutex trees_mutex;
  const bool aligned = mode == Mode::kZeroTimeAligned;
  const bool recent = mode == Mode::kRecent;
  std::lock_guard<std::mutex> lock(trees_mutex);
  std::unique_ptr<Tree>& slot = trees[{shape, depth, aligned, recent}];
  if (!slot) slot = std::make_unique<Tree>(shape, depth, aligned, recent);
  return *slot;
}

// The times a benchmark asks for, as buffer stamps; all zero at zero time.
std::vector<vorn::Time> bufferTimes(const Tree& t, Mode mode) {
  std::vector<vorn::Time> times;
  for (const int64_t stamp : t.query_times) {
    times.push_back(zeroTime(mode) ? vorn::Time() : stampAt(stamp));
  }
  return times;
}

// The baseline's answer to "the latest time every link has data": the earliest newest stamp.
int64_t plainLatestCommonTime(const Tree& t) {
  int64_t common = INT64_MAX;
  for (const auto* side : {&t.source_side, &t.target_side}) {
    for (const PlainLink& link : *side) common = std::min(common, link.back().stamp);
  }
  return common;
}

// The position of the first entry later than `stamp`, or null when `stamp` lies outside the link.
const PlainEntry* plainFind(const PlainLink& link, int64_t stamp) {
  if (stamp < link.front().stamp || stamp > link.back().stamp) return nullptr;
  if (stamp == link.back().stamp) return &link.back();
  return &*std::upper_bound(link.begin(), link.end(), stamp,
                            [](int64_t s, const PlainEntry& e) { return s < e.stamp; });
}

// Folds one side of the baseline's tree into the transform from its lowest frame to the top.
void plainClimb(const std::vector<PlainLink>& side, int64_t stamp, vorn::Quaternion& rotation,
                vorn::Vector3& translation) {
  for (const PlainLink& link : side) {
    const PlainEntry* newer = plainFind(link, stamp);
    vorn::Quaternion q = newer->rotation;
    vorn::Vector3 v = newer->translation;
    if (newer->stamp != stamp) {
      const PlainEntry* older = newer - 1;
      const double ratio = static_cast<double>(stamp - older->stamp) /
                           static_cast<double>(newer->stamp - older->stamp);
      v.setInterpolate3(older->translation, newer->translation, ratio);
      q = vorn::slerp(older->rotation, newer->rotation, ratio);
    }
    translation = vorn::quatRotate(q, translation) + v;
    rotation = q * rotation;
  }
}

// The baseline's transform from the source to the target at `stamp`.
std::pair<vorn::Quaternion, vorn::Vector3> plainLookup(const Tree& t, int64_t stamp) {
  vorn::Quaternion source_rotation(0, 0, 0, 1);
  vorn::Vector3 source_translation(0, 0, 0);
  vorn::Quaternion target_rotation(0, 0, 0, 1);
  vorn::Vector3 target_translation(0, 0, 0);
  plainClimb(t.source_side, stamp, source_rotation, source_translation);
  plainClimb(t.target_side, stamp, target_rotation, target_translation);
  const vorn::Quaternion top_to_target = target_rotation.inverse();
  return {top_to_target * source_rotation,
          vorn::quatRotate(top_to_target, source_translation) +
              vorn::quatRotate(top_to_target, -target_translation)};
}

// The baseline's answer by name: both names, the stamp and the transform.
struct PlainAnswer {
  std::string target;
  std::string source;
  int64_t stamp;
  vorn::Quaternion rotation;
  vorn::Vector3 translation;
};

// The baseline of a lookup by name: both names resolved in the tree's hash map (a name it does not
// hold would be an error), then the lookup at `stamp`, or at the latest common time when
// `zero_time`, answered with copies of both names. Out of line, as the library's call is.
__attribute__((noinline)) PlainAnswer plainNamedLookup(const Tree& t, const std::string& target,
                                                       const std::string& source, bool zero_time,
                                                       int64_t stamp) {
  const auto target_frame = t.plain_frames.find(target);
  const auto source_frame = t.plain_frames.find(source);
  if (target_frame == t.plain_frames.end() || source_frame == t.plain_frames.end()) {
    throw std::invalid_argument("unknown frame");
  }
  if (zero_time) stamp = plainLatestCommonTime(t);
  const std::pair<vorn::Quaternion, vorn::Vector3> transform = plainLookup(t, stamp);
  return PlainAnswer{target_frame->first, source_frame->first, stamp, transform.first,
                     transform.second};
}

void runPlainLookup(benchmark::State& state, Shape shape, Mode mode, int depth) {
  const Tree& t = tree(shape, depth, mode);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(plainNamedLookup(t, t.target, t.source, zeroTime(mode),
                                              t.query_times[i++ & (kQueryTimes - 1)]));
  }
}

void runLookup(benchmark::State& state, Shape shape, Mode mode, int depth) {
  const Tree& t = tree(shape, depth, mode);
  const std::vector<vorn::Time> times = bufferTimes(t, mode);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        t.buffer.lookupTransform(t.target, t.source, times[i++ & (kQueryTimes - 1)]));
  }
}

void runPlainCanTransform(benchmark::State& state, Shape shape, Mode mode, int depth) {
  const Tree& t = tree(shape, depth, mode);
  size_t i = 0;
  for (auto _ : state) {
    const int64_t stamp =
        zeroTime(mode) ? plainLatestCommonTime(t) : t.query_times[i++ & (kQueryTimes - 1)];
    bool can = true;
    for (const auto* side : {&t.source_side, &t.target_side}) {
      for (const PlainLink& link : *side) can = can && plainFind(link, stamp) != nullptr;
    }
    benchmark::DoNotOptimize(can);
  }
}

void runCanTransform(benchmark::State& state, Shape shape, Mode mode, int depth) {
  const Tree& t = tree(shape, depth, mode);
  const std::vector<vorn::Time> times = bufferTimes(t, mode);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        t.buffer.canTransform(t.target, t.source, times[i++ & (kQueryTimes - 1)]));
  }
}

// The depth-4 one-sided tree with one more leaf below its source frame, into which a writer
// thread inserts at a fixed rate while readers look up along the chain.
struct ReaderTree {
  ReaderTree() : tree(Shape::kOneSide, 4, false) {}

  // Inserts the next leaf entry `rate_hz` times a second until stopped.
  class Writer {
   public:
    Writer(ReaderTree& shared, int rate_hz)
        : shared_(shared),
          period_(std::chrono::nanoseconds(1000000000 / rate_hz)),
          thread_([this] { run(); }) {}
    ~Writer() {
      stop_ = true;
      thread_.join();
    }

    // The insertions per second so far. A writer held back by the readers catches up on its
    // schedule, so anything well below its rate means the readers starved it.
    double rate() const {
      const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
      return static_cast<double>(writes_.load()) / elapsed.count();
    }

   private:
    void run() {
      vorn::TransformStampedMsg record = linkRecord(shared_.tree.source, "leaf", 0);
      auto next = start_;
      while (!stop_) {
        next += period_;
        std::this_thread::sleep_until(next);
        record.header.stamp = stampAt(shared_.next_leaf_stamp += kMillisecond / 10);
        shared_.tree.buffer.setTransform(record, "writer", false);
        ++writes_;
      }
    }

    ReaderTree& shared_;
    const std::chrono::nanoseconds period_;
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::atomic<int64_t> writes_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
  };

  Tree tree;
  int64_t next_leaf_stamp = kFirstStamp;
};

// One tree per writer rate, kept for the program's life.
ReaderTree& readerTree(int rate_hz) {
  static std::map<int, std::unique_ptr<ReaderTree>> trees;
  static std::mutex trees_mutex;
  std::lock_guard<std::mutex> lock(trees_mutex);
  std::unique_ptr<ReaderTree>& slot = trees[rate_hz];
  if (!slot) slot = std::make_unique<ReaderTree>();
  return *slot;
}

// Threads that only burn CPU, as other programs on a robot's computer do, until destroyed.
class Spinners {
 public:
  explicit Spinners(int count) {
    for (int i = 0; i < count; ++i) {
      threads_.emplace_back([this] {
        uint64_t work = 0;
        while (!stop_.load(std::memory_order_relaxed)) benchmark::DoNotOptimize(++work);
      });
    }
  }
  ~Spinners() {
    stop_ = true;
    for (std::thread& thread : threads_) thread.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// Thread 0 of a multi-threaded run starts the run's companions: the spinners of a busy machine,
// one per benchmark thread, and the writer when the run has one.
struct Companions {
  Companions(const benchmark::State& state, int writer_hz) {
    if (state.thread_index() != 0) return;
    if (busyMachine()) spinners.emplace(state.threads());
    if (writer_hz > 0) writer.emplace(readerTree(writer_hz), writer_hz);
  }
  std::optional<Spinners> spinners;
  std::optional<ReaderTree::Writer> writer;
};

void runPlainReaders(benchmark::State& state) {
  Companions companions(state, 0);
  runPlainLookup(state, Shape::kOneSide, Mode::kInterpolated, 4);
}

void runReaders(benchmark::State& state, int writer_hz) {
  ReaderTree& shared = readerTree(writer_hz);
  Companions companions(state, writer_hz);
  const std::vector<vorn::Time> times = bufferTimes(shared.tree, Mode::kInterpolated);
  size_t i = static_cast<size_t>(state.thread_index()) * 61;
  for (auto _ : state) {
    benchmark::DoNotOptimize(shared.tree.buffer.lookupTransform(
        shared.tree.target, shared.tree.source, times[i++ & (kQueryTimes - 1)]));
  }
  if (companions.writer) {
    state.SetLabel("writer at " + std::to_string(std::lround(companions.writer->rate())) + " Hz");
  }
}

constexpr int kLatencyReaders = 8;
constexpr int kLatencyWriterHz = 10000;
// More than a reader can take in the tenth of a second it runs.
constexpr size_t kLatencySamples = size_t{1} << 20;

// The cores a run needs so that every reader, the writer and, on a busy machine, every spinner
// has one of its own.
int coresNeeded(int readers) { return (busyMachine() ? 2 * readers : readers) + 1; }

// Eight readers time every lookup for a tenth of a second while a writer inserts at 10 kHz. The
// row's time is the median latency; its ratio is the 99.9th percentile against that median.
// `lookup(tree, k)` answers the k-th query time; the baseline's row runs beside the same writer,
// so it shows the tail this machine gives a lookup that shares nothing with it.
template <class Lookup>
void runLatency(benchmark::State& state, Lookup lookup) {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  if (coresNeeded(kLatencyReaders) > cores) {
    state.SkipWithError(
        ("needs " + std::to_string(coresNeeded(kLatencyReaders)) + " cores").c_str());
    return;
  }
  ReaderTree& shared = readerTree(kLatencyWriterHz);
  for (auto _ : state) {
    std::optional<Spinners> spinners;
    if (busyMachine()) spinners.emplace(kLatencyReaders);
    ReaderTree::Writer writer(shared, kLatencyWriterHz);
    std::vector<std::vector<int64_t>> latencies(kLatencyReaders);
    std::vector<std::thread> readers;
    for (int r = 0; r < kLatencyReaders; ++r) {
      readers.emplace_back([&, r] {
        // Written before the clock starts, so that no sample carries the first touch of a page
        // of its own record: each sample times the lookup and nothing else.
        std::vector<int64_t>& mine = latencies[static_cast<size_t>(r)];
        mine.assign(kLatencySamples, 0);
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
        size_t i = static_cast<size_t>(r) * 61;
        size_t taken = 0;
        for (auto now = std::chrono::steady_clock::now(); now < end && taken < mine.size();) {
          const auto before = std::chrono::steady_clock::now();
          benchmark::DoNotOptimize(lookup(shared.tree, i++ & (kQueryTimes - 1)));
          now = std::chrono::steady_clock::now();
          mine[taken++] =
              std::chrono::duration_cast<std::chrono::nanoseconds>(now - before).count();
        }
        mine.resize(taken);
      });
    }
    for (std::thread& reader : readers) reader.join();

    std::vector<int64_t> all;
    for (const std::vector<int64_t>& mine : latencies)
      all.insert(all.end(), mine.begin(), mine.end());
    const auto percentile = [&all](double p) {
      const auto at =
          all.begin() + static_cast<std::ptrdiff_t>(p * static_cast<double>(all.size() - 1));
      std::nth_element(all.begin(), at, all.end());
      return static_cast<double>(*at);
    };
    const double p50 = percentile(0.5);
    const double p99 = percentile(0.99);
    const double p999 = percentile(0.999);
    const double max = static_cast<double>(*std::max_element(all.begin(), all.end()));
    state.SetIterationTime(p50 * 1e-9);
    state.counters["ratio"] = p999 / p50;
    char label[160];
    std::snprintf(label, sizeof(label),
                  "p50 %.0f ns, p99 %.0f ns, p99.9 %.0f ns, max %.0f ns, writer at %.0f Hz", p50,
                  p99, p999, max, writer.rate());
    state.SetLabel(label);
  }
}

const char* shapeName(Shape shape) { return shape == Shape::kOneSide ? "one_side" : "both_sides"; }
const char* modeName(Mode mode) {
  switch (mode) {
    case Mode::kZeroTime:
      return "zero_time";
    case Mode::kZeroTimeAligned:
      return "zero_time_aligned";
    case Mode::kRecent:
      return "recent";
    case Mode::kInterpolated:
      break;
  }
  return "interpolated";
}

// The bound of a lookup row against its named baseline: interpolated lookups carry fixed costs
// that weigh most on short chains; a zero-time lookup, aligned or not, owes at most 1.3 times the
// baseline's work, which finds the latest common time from each link's newest stamp.
double lookupBound(Mode mode, int depth) {
  switch (mode) {
    case Mode::kInterpolated:
      return depth <= 2 ? 1.5 : 1.3;
    case Mode::kRecent:
      break;
    case Mode::kZeroTime:
    case Mode::kZeroTimeAligned:
      return depth == 8 ? 0.0 : 1.3;
  }
  return 0.0;
}

}  // namespace

void registerLookupBenchmarks() {
  using Runner = void (*)(benchmark::State&, Shape, Mode, int);
  struct Operation {
    const char* name;
    Runner library;
    Runner plain;
  };
  for (const Operation& op : {Operation{"lookup", runLookup, runPlainLookup},
                              Operation{"can_transform", runCanTransform, runPlainCanTransform}}) {
    for (const Shape shape : {Shape::kOneSide, Shape::kBothSides}) {
      for (const Mode mode : {Mode::kInterpolated, Mode::kZeroTime, Mode::kZeroTimeAligned}) {
        for (const int depth : {1, 2, 4, 8, 16}) {
          const std::string suffix = std::string(op.name) + "/" + shapeName(shape) + "/" +
                                     modeName(mode) + "/depth:" + std::to_string(depth);
          const Runner library = op.library;
          const Runner plain = op.plain;
          add("plain/" + suffix,
              [=](benchmark::State& state) { plain(state, shape, mode, depth); });
          add(suffix, [=](benchmark::State& state) { library(state, shape, mode, depth); });
          const bool targeted = std::string(op.name) == "lookup";
          compare(suffix, "plain/" + suffix, targeted ? lookupBound(mode, depth) : 0.0);
        }
      }
    }
  }
  // Lookups near the newest entries against lookups anywhere, in the same trees of histories.
  for (const Shape shape : {Shape::kOneSide, Shape::kBothSides}) {
    for (const int depth : {1, 4, 16}) {
      const std::string tail = std::string("/") + shapeName(shape) + "/";
      const std::string depth_name = "/depth:" + std::to_string(depth);
      const std::string name = "lookup" + tail + modeName(Mode::kRecent) + depth_name;
      add(name, [=](benchmark::State& state) { runLookup(state, shape, Mode::kRecent, depth); });
      compare(name, "lookup" + tail + modeName(Mode::kInterpolated) + depth_name, 1.0);
    }
  }
}

void registerReaderBenchmarks() {
  const int cores = static_cast<int>(std::thread::hardware_concurrency());
  const auto withThreads = [cores](benchmark::internal::Benchmark* benchmark) {
    benchmark->UseRealTime();
    for (const int threads : {1, 2, 4, 8}) {
      if (threads <= std::max(cores, 1)) benchmark->Threads(threads);
    }
  };
  const std::string busy = busyMachine() ? "/busy" : "";

  // What the machine itself allows: the baseline's lookups on as many threads, without a writer.
  const std::string plain = "plain/readers/lookup/one_side/interpolated/depth:4" + busy;
  withThreads(add(plain, runPlainReaders));
  scaling(
      plain, [](int) { return 0.0; }, coresNeeded);

  for (const int writer_hz : {1000, 10000}) {
    const std::string name =
        "readers/lookup/one_side/interpolated/depth:4/writer:" + std::to_string(writer_hz / 1000) +
        "kHz" + busy;
    withThreads(add(name, [writer_hz](benchmark::State& state) { runReaders(state, writer_hz); }));
    // The gain is owed only while every reader, the writer and every spinner have a core.
    scaling(
        name, [](int threads) { return threads == 8   ? 6.0
                                       : threads == 4 ? 3.5
                                                      : 1.8; },
        coresNeeded);
    gainAgainst(name, plain, 0.8);
  }

  const std::string latency = "readers/latency/8_readers/writer:10kHz" + busy;
  add("plain/" + latency,
      [](benchmark::State& state) {
        runLatency(state, [](const Tree& t, size_t k) { return plainLookup(t, t.query_times[k]); });
      })
      ->UseManualTime()
      ->Iterations(1);
  measure("plain/" + latency, Figure::kSelfRatio);
  add(latency,
      [](benchmark::State& state) {
        // Built when the row runs, not when it is registered: a filtered run builds no tree.
        const std::vector<vorn::Time> times =
            bufferTimes(readerTree(kLatencyWriterHz).tree, Mode::kInterpolated);
        runLatency(state, [&times](const Tree& t, size_t k) {
          return t.buffer.lookupTransform(t.target, t.source, times[k]);
        });
      })
      ->UseManualTime()
      ->Iterations(1);
  measure(latency, Figure::kSelfRatio, 3.0);
}

}  // namespace vorn_bench
