// lookupTransform and canTransform over chains of 1 to 16 links with 1,000 entries per link, at
// interpolated times and at zero time, and the aggregate lookup rate of several reader threads
// while a writer inserts at 1 kHz.
//
// Two shapes of tree: "one_side" looks a frame up in its root, `depth` links above it;
// "both_sides" looks up between two frames `depth` links below a common root on separate
// branches, so twice as many links are read and the target side is inverted. The baseline holds
// the same entries in plain arrays and does only the necessary arithmetic: a binary search per
// link, linear and spherical interpolation, and the composition, without locks, names, virtual
// calls or shared pointers.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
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
enum class Mode { kInterpolated, kZeroTime };

// One link held by hand: entries oldest first.
struct PlainEntry {
  int64_t stamp;
  vorn::Quaternion rotation;
  vorn::Vector3 translation;
};
using PlainLink = std::vector<PlainEntry>;

// Link k of a tree gets its stamps shifted by a different fraction of the spacing, so that at
// almost every query time each link interpolates between two of its own entries.
int64_t linkOffset(int link) { return (link * 7919 * kMillisecond / 10) % kEntrySpacing; }

// A tree in the buffer and the same entries in plain arrays. Each side lists its links from the
// looked-up frame upwards; "one_side" has no target side.
struct Tree {
  explicit Tree(Shape shape, int depth) : buffer(vorn::Duration(10.0)) {
    int link = 0;
    auto addBranch = [&](const std::string& prefix, std::vector<PlainLink>& side) {
      std::string parent = "root";
      std::vector<PlainLink> top_down;
      for (int level = 1; level <= depth; ++level, ++link) {
        const std::string child = prefix + std::to_string(level);
        PlainLink plain;
        for (int64_t i = 0; i < kEntriesPerLink; ++i) {
          const int64_t stamp = kFirstStamp + i * kEntrySpacing + linkOffset(link);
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

    // Random times inside the range every link covers.
    int64_t earliest = kFirstStamp;
    int64_t latest = kFirstStamp + (kEntriesPerLink - 1) * kEntrySpacing;
    for (int k = 0; k < link; ++k) {
      earliest = std::max(earliest, kFirstStamp + linkOffset(k));
      latest =
          std::min(latest, kFirstStamp + (kEntriesPerLink - 1) * kEntrySpacing + linkOffset(k));
    }
    std::mt19937_64 random(depth * 2 + static_cast<int>(shape));
    std::uniform_int_distribution<int64_t> inside(earliest + 1, latest - 1);
    for (size_t i = 0; i < kQueryTimes; ++i) query_times.push_back(inside(random));
  }

  vorn::BufferCore buffer;
  std::string source;
  std::string target;
  std::vector<PlainLink> source_side;
  std::vector<PlainLink> target_side;
  std::vector<int64_t> query_times;
};

// Trees are built once per shape and depth and shared by the benchmark and its baseline.
const Tree& tree(Shape shape, int depth) {
  static std::map<std::pair<Shape, int>, std::unique_ptr<Tree>> trees;
  static std::mutex trees_mutex;
  std::lock_guard<std::mutex> lock(trees_mutex);
  std::unique_ptr<Tree>& slot = trees[{shape, depth}];
  if (!slot) slot = std::make_unique<Tree>(shape, depth);
  return *slot;
}

// The times a benchmark asks for, as buffer stamps; all zero at zero time.
std::vector<vorn::Time> bufferTimes(const Tree& t, Mode mode) {
  std::vector<vorn::Time> times;
  for (const int64_t stamp : t.query_times) {
    times.push_back(mode == Mode::kZeroTime ? vorn::Time() : stampAt(stamp));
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

void runPlainLookup(benchmark::State& state, Shape shape, Mode mode, int depth) {
  const Tree& t = tree(shape, depth);
  size_t i = 0;
  for (auto _ : state) {
    const int64_t stamp =
        mode == Mode::kZeroTime ? plainLatestCommonTime(t) : t.query_times[i++ & (kQueryTimes - 1)];
    vorn::Quaternion source_rotation(0, 0, 0, 1);
    vorn::Vector3 source_translation(0, 0, 0);
    vorn::Quaternion target_rotation(0, 0, 0, 1);
    vorn::Vector3 target_translation(0, 0, 0);
    plainClimb(t.source_side, stamp, source_rotation, source_translation);
    plainClimb(t.target_side, stamp, target_rotation, target_translation);
    const vorn::Quaternion top_to_target = target_rotation.inverse();
    vorn::Quaternion rotation = top_to_target * source_rotation;
    vorn::Vector3 translation = vorn::quatRotate(top_to_target, source_translation) +
                                vorn::quatRotate(top_to_target, -target_translation);
    benchmark::DoNotOptimize(rotation);
    benchmark::DoNotOptimize(translation);
  }
}

void runLookup(benchmark::State& state, Shape shape, Mode mode, int depth) {
  const Tree& t = tree(shape, depth);
  const std::vector<vorn::Time> times = bufferTimes(t, mode);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        t.buffer.lookupTransform(t.target, t.source, times[i++ & (kQueryTimes - 1)]));
  }
}

void runPlainCanTransform(benchmark::State& state, Shape shape, Mode mode, int depth) {
  const Tree& t = tree(shape, depth);
  size_t i = 0;
  for (auto _ : state) {
    const int64_t stamp =
        mode == Mode::kZeroTime ? plainLatestCommonTime(t) : t.query_times[i++ & (kQueryTimes - 1)];
    bool can = true;
    for (const auto* side : {&t.source_side, &t.target_side}) {
      for (const PlainLink& link : *side) can = can && plainFind(link, stamp) != nullptr;
    }
    benchmark::DoNotOptimize(can);
  }
}

void runCanTransform(benchmark::State& state, Shape shape, Mode mode, int depth) {
  const Tree& t = tree(shape, depth);
  const std::vector<vorn::Time> times = bufferTimes(t, mode);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        t.buffer.canTransform(t.target, t.source, times[i++ & (kQueryTimes - 1)]));
  }
}

// The depth-4 one-sided tree with one more leaf below its source frame, into which a writer
// thread inserts at 1 kHz while the benchmark's threads look up along the chain.
struct ReaderTree {
  ReaderTree() : tree(Shape::kOneSide, 4) {}

  // Inserts the next leaf entry every millisecond until stopped.
  class Writer {
   public:
    explicit Writer(ReaderTree& shared) : shared_(shared), thread_([this] { run(); }) {}
    ~Writer() {
      stop_ = true;
      thread_.join();
    }

    // The insertions per second so far. A writer held back by the readers catches up on its
    // schedule, so anything well below 1000 means the lock let readers starve it.
    double rate() const {
      const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start_;
      return static_cast<double>(writes_.load()) / elapsed.count();
    }

   private:
    void run() {
      vorn::TransformStampedMsg record = linkRecord(shared_.tree.source, "leaf", 0);
      auto next = start_;
      while (!stop_) {
        next += std::chrono::milliseconds(1);
        std::this_thread::sleep_until(next);
        record.header.stamp = stampAt(shared_.next_leaf_stamp += kMillisecond);
        shared_.tree.buffer.setTransform(record, "writer", false);
        ++writes_;
      }
    }

    ReaderTree& shared_;
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::atomic<int64_t> writes_{0};
    std::atomic<bool> stop_{false};
    std::thread thread_;
  };

  Tree tree;
  int64_t next_leaf_stamp = kFirstStamp;
};

void runReaders(benchmark::State& state) {
  static ReaderTree shared;
  std::optional<ReaderTree::Writer> writer;
  if (state.thread_index() == 0) writer.emplace(shared);
  const std::vector<vorn::Time> times = bufferTimes(shared.tree, Mode::kInterpolated);
  size_t i = static_cast<size_t>(state.thread_index()) * 61;
  for (auto _ : state) {
    benchmark::DoNotOptimize(shared.tree.buffer.lookupTransform(
        shared.tree.target, shared.tree.source, times[i++ & (kQueryTimes - 1)]));
  }
  if (writer) state.SetLabel("writer at " + std::to_string(std::lround(writer->rate())) + " Hz");
}

const char* shapeName(Shape shape) { return shape == Shape::kOneSide ? "one_side" : "both_sides"; }
const char* modeName(Mode mode) { return mode == Mode::kZeroTime ? "zero_time" : "interpolated"; }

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
      for (const Mode mode : {Mode::kInterpolated, Mode::kZeroTime}) {
        for (const int depth : {1, 2, 4, 8, 16}) {
          const std::string suffix = std::string(op.name) + "/" + shapeName(shape) + "/" +
                                     modeName(mode) + "/depth:" + std::to_string(depth);
          const Runner library = op.library;
          const Runner plain = op.plain;
          add("plain/" + suffix,
              [=](benchmark::State& state) { plain(state, shape, mode, depth); });
          add(suffix, [=](benchmark::State& state) { library(state, shape, mode, depth); });
          const bool targeted = std::string(op.name) == "lookup" && (depth == 4 || depth == 16);
          compare(suffix, "plain/" + suffix, targeted ? 1.5 : 0.0);
        }
      }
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

  // What the machine itself allows: the baseline's lookups on as many threads, without a writer.
  const std::string plain = "plain/readers/lookup/one_side/interpolated/depth:4";
  withThreads(add(plain, [](benchmark::State& state) {
    runPlainLookup(state, Shape::kOneSide, Mode::kInterpolated, 4);
  }));
  scaling(plain, [](int) { return 0.0; });

  const std::string name = "readers/lookup/one_side/interpolated/depth:4/writer:1kHz";
  withThreads(add(name, runReaders));
  // The gain is owed only while every reader and the writer have a core of their own.
  scaling(name, [cores](int threads) {
    if (threads > cores - 1) return 0.0;
    return threads == 8 ? 5.0 : 0.65 * threads;
  });
}

}  // namespace vorn_bench
