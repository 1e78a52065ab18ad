// setTransform into one time-varying link, in time order (the common case, which should cost the
// same whatever the history holds, and whatever number of other frames the buffer knows) and out of
// order (into a gap anywhere in the history, which should cost little more even among 2e6 entries).
// Two baselines: the same history on a plain double-ended queue (the walk, the insertion and the
// pruning, without names, checks, locks or the record copy), and the necessary work of an in-order
// insertion: the record's checks, its two names resolved in a hash map, one append under one mutex.
// And a robot's worth of links inserted in step, one batch of every link per 10 ms, where the
// slowest batch shows whether the histories' growth and pruning add up within one call.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include "fixtures.h"
#include "ratio_table.h"
#include "suites.h"
#include "vorn/buffer_core.h"

namespace vorn_bench {

namespace {

// The link "parent" to "child" in a buffer whose window is `window` nanoseconds.
class BufferLink {
 public:
  explicit BufferLink(int64_t window)
      : buffer_(durationOf(window)), record_(linkRecord("parent", "child", kFirstStamp)) {}

  bool insert(int64_t stamp) {
    record_.header.stamp = stampAt(stamp);
    return buffer_.setTransform(record_, authority_, false);
  }

  vorn::BufferCore& buffer() { return buffer_; }

 private:
  vorn::BufferCore buffer_;
  vorn::TransformStampedMsg record_;
  const std::string authority_ = "bench";
};

// One history entry of the hand-made baselines below: what the buffer stores per entry.
struct PlainEntry {
  vorn::Quaternion rotation;
  vorn::Vector3 translation;
  int64_t stamp;
  uint32_t parent;
  uint32_t child;
};

// The same history by hand: newest first, refusing old and repeated stamps, pruned from the back.
class PlainLink {
 public:
  explicit PlainLink(int64_t window) : window_(window) {}

  bool insert(int64_t stamp) {
    if (!entries_.empty() && entries_.front().stamp > stamp + window_) return false;
    auto position = entries_.begin();
    while (position != entries_.end() && position->stamp > stamp) ++position;
    if (position != entries_.end() && position->stamp == stamp) return false;
    entries_.insert(position,
                    PlainEntry{vorn::Quaternion(0, 0, 0, 1), vorn::Vector3(1, 2, 3), stamp, 1, 2});
    while (entries_.back().stamp + window_ < entries_.front().stamp) entries_.pop_back();
    return true;
  }

 private:
  std::deque<PlainEntry> entries_;
  int64_t window_;
};

// What an in-order insertion must do at the least: check the record as the buffer does, resolve
// both names in a hash map, and append to the history under one mutex, pruning its window.
class NecessaryWork {
 public:
  explicit NecessaryWork(int64_t window)
      : record_(linkRecord("parent", "child", kFirstStamp)), window_(window) {
    numbers_["parent"] = 1;
    numbers_["child"] = 2;
  }

  bool insert(int64_t stamp) {
    record_.header.stamp = stampAt(stamp);
    const auto& t = record_.transform.translation;
    const auto& r = record_.transform.rotation;
    const std::string& parent = record_.header.frame_id;
    const std::string& child = record_.child_frame_id;
    if (parent == child || parent.empty() || child.empty() || parent[0] == '/' || child[0] == '/' ||
        std::isnan(t.x) || std::isnan(t.y) || std::isnan(t.z) || std::isnan(r.x) ||
        std::isnan(r.y) || std::isnan(r.z) || std::isnan(r.w) ||
        !(std::fabs(r.x * r.x + r.y * r.y + r.z * r.z + r.w * r.w - 1.0) < 0.01)) {
      return false;
    }
    const auto parent_number = numbers_.find(parent);
    const auto child_number = numbers_.find(child);
    if (parent_number == numbers_.end() || child_number == numbers_.end()) return false;
    const int64_t at = static_cast<int64_t>(record_.header.stamp.sec) * kNanosecondsPerSecond +
                       record_.header.stamp.nsec;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!entries_.empty() && entries_.front().stamp >= at) return false;
    entries_.push_front(PlainEntry{vorn::Quaternion(r.x, r.y, r.z, r.w),
                                   vorn::Vector3(t.x, t.y, t.z), at, parent_number->second,
                                   child_number->second});
    while (entries_.back().stamp + window_ < at) entries_.pop_back();
    return true;
  }

 private:
  vorn::TransformStampedMsg record_;
  std::unordered_map<std::string, uint32_t> numbers_;
  std::mutex mutex_;
  std::deque<PlainEntry> entries_;
  int64_t window_;
};

// A link holding `entries` entries `step` apart, the newest at kFirstStamp + (entries - 1) * step,
// with a window that keeps exactly those.
template <class Link>
std::unique_ptr<Link> filledLink(int64_t entries, int64_t step) {
  auto link = std::make_unique<Link>((entries - 1) * step);
  for (int64_t i = 0; i < entries; ++i) link->insert(kFirstStamp + i * step);
  return link;
}

template <class Link>
void runInOrder(benchmark::State& state, int64_t entries) {
  const int64_t step = kMillisecond;
  const std::unique_ptr<Link> link = filledLink<Link>(entries, step);
  int64_t stamp = kFirstStamp + entries * step;
  for (auto _ : state) {
    if (!link->insert(stamp)) {
      state.SkipWithError("an in-order insertion was refused");
      break;
    }
    stamp += step;
  }
}

// Entries lie 2 ms apart and each insertion lands in the middle of a gap chosen at random, so it
// walks half the history on average. Once a tenth of the gaps is filled the link is rebuilt,
// untimed, so every timed insertion meets about `entries` entries.
template <class Link>
void runOutOfOrder(benchmark::State& state, int64_t entries) {
  const int64_t step = 2 * kMillisecond;
  std::vector<int64_t> gaps(static_cast<size_t>(entries - 1));
  std::iota(gaps.begin(), gaps.end(), 0);
  std::shuffle(gaps.begin(), gaps.end(), std::mt19937_64(11));
  gaps.resize(gaps.size() / 10);

  std::unique_ptr<Link> link;
  size_t next = gaps.size();
  for (auto _ : state) {
    if (next == gaps.size()) {
      state.PauseTiming();
      link = filledLink<Link>(entries, step);
      next = 0;
      state.ResumeTiming();
    }
    if (!link->insert(kFirstStamp + gaps[next++] * step + step / 2)) {
      state.SkipWithError("an out-of-order insertion was refused");
      break;
    }
  }
}

// In-order insertion into a link of 1,000 entries in a buffer that also knows `frames` other
// frames, each a time-varying child of one root with a single entry.
void runInOrderAmongFrames(benchmark::State& state, int64_t frames) {
  const int64_t step = kMillisecond;
  const std::unique_ptr<BufferLink> link = filledLink<BufferLink>(1000, step);
  vorn::TransformStampedMsg other = linkRecord("others", "", kFirstStamp);
  for (int64_t i = 0; i < frames; ++i) {
    other.child_frame_id = "frame_" + std::to_string(i);
    link->buffer().setTransform(other, "bench", false);
  }
  int64_t stamp = kFirstStamp + 1000 * step;
  for (auto _ : state) {
    if (!link->insert(stamp)) {
      state.SkipWithError("an in-order insertion was refused");
      break;
    }
    stamp += step;
  }
}

// The CPU time of the calling thread, which leaves out the time it spent preempted, in seconds.
double threadSeconds() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Batches of one transform for each of 4,000 links below one root, 10 ms apart, into a buffer
// keeping 10 s: the histories grow in step for 10 s, then slide in step. Every batch is timed
// alone; the row shows the median batch and, as its ratio, the slowest against that median. The
// first batch, which registers the frames, is left out. Each batch is timed in the thread's CPU
// time, as the other single-threaded rows are, so a preemption is not taken for a spike. With
// `numbered` the batches carry the numbers of their links' names, as a receiver's do, so that
// every batch after the first costs the insertions without the names.
void runLockstep(benchmark::State& state, bool numbered) {
  constexpr int kLinks = 4000;
  constexpr int kBatches = 1600;  // 16 s of data
  for (auto _ : state) {
    vorn::BufferCore buffer(vorn::Duration(10.0));
    std::vector<vorn::TransformStampedMsg> batch;
    for (int i = 0; i < kLinks; ++i) {
      batch.push_back(linkRecord("robot", "link_" + std::to_string(i), kFirstStamp));
    }
    std::vector<vorn::BufferCore::LinkNumbers> links(numbered ? batch.size() : 0);
    std::vector<double> seconds;
    seconds.reserve(kBatches);
    for (int b = 0; b < kBatches; ++b) {
      const vorn::Time stamp = stampAt(kFirstStamp + b * 10 * kMillisecond);
      for (vorn::TransformStampedMsg& record : batch) record.header.stamp = stamp;
      const double before = threadSeconds();
      if (buffer.setTransforms(batch.data(), batch.size(), "bench", false, {},
                               numbered ? links.data() : nullptr) != batch.size()) {
        state.SkipWithError("a batch was refused");
        return;
      }
      const double after = threadSeconds();
      if (b > 0) seconds.push_back(after - before);
    }
    const auto worst = std::max_element(seconds.begin(), seconds.end());
    const double slowest = *worst;
    const auto at = static_cast<long>(worst - seconds.begin()) + 1;
    // Once the window is full (batch 1,000 on) the histories only slide.
    const double slowest_sliding = *std::max_element(seconds.begin() + 1000, seconds.end());
    std::nth_element(seconds.begin(), seconds.begin() + static_cast<long>(seconds.size() / 2),
                     seconds.end());
    const double median = seconds[seconds.size() / 2];
    state.SetIterationTime(median);
    state.counters["ratio"] = slowest / median;
    char label[160];
    std::snprintf(
        label, sizeof(label),
        "median batch %.0f us, slowest %.0f us (batch %ld of %d), slowest sliding %.0f us",
        median * 1e6, slowest * 1e6, at, kBatches, slowest_sliding * 1e6);
    state.SetLabel(label);
  }
}

}  // namespace

void registerInsertBenchmarks() {
  add("plain/insert/necessary_work",
      [](benchmark::State& state) { runInOrder<NecessaryWork>(state, 1000); });
  for (const int64_t entries : {1000, 10000}) {
    const std::string size = std::to_string(entries);
    add("plain/insert/in_order/" + size,
        [entries](benchmark::State& state) { runInOrder<PlainLink>(state, entries); });
    add("insert/in_order/" + size,
        [entries](benchmark::State& state) { runInOrder<BufferLink>(state, entries); });
  }
  compare("insert/in_order/1000", "plain/insert/necessary_work", 2.0);
  // Constant time: a ten times longer history costs no more than the short one.
  compare("plain/insert/in_order/10000", "plain/insert/in_order/1000");
  compare("insert/in_order/10000", "insert/in_order/1000", 1.2);

  for (const int64_t frames : {10, 100000}) {
    add("insert/in_order/frames:" + std::to_string(frames),
        [frames](benchmark::State& state) { runInOrderAmongFrames(state, frames); });
  }
  compare("insert/in_order/frames:100000", "insert/in_order/frames:10", 1.15);

  for (const int64_t entries : {1000, 10000}) {
    const std::string size = std::to_string(entries);
    add("plain/insert/out_of_order/" + size,
        [entries](benchmark::State& state) { runOutOfOrder<PlainLink>(state, entries); });
    add("insert/out_of_order/" + size,
        [entries](benchmark::State& state) { runOutOfOrder<BufferLink>(state, entries); });
    compare("insert/out_of_order/" + size, "plain/insert/out_of_order/" + size);
  }

  // Among 2e6 entries an insertion costs its place's search and the copy of one leaf and one path,
  // never a walk or a copy of the history: tens of appends, not the hundreds of thousands a copy
  // of 144 MB would take. Each lands at a random place, in memory no cache holds, which is most of
  // its cost.
  add("insert/in_order/2000000",
      [](benchmark::State& state) { runInOrder<BufferLink>(state, 2000000); });
  add("insert/out_of_order/2000000",
      [](benchmark::State& state) { runOutOfOrder<BufferLink>(state, 2000000); });
  compare("insert/out_of_order/2000000", "insert/in_order/2000000", 40.0);

  // A slowest batch within a few medians: no batch waits behind copies of whole histories.
  add("insert/lockstep/4000_links/100Hz",
      [](benchmark::State& state) { runLockstep(state, false); })
      ->UseManualTime()
      ->Iterations(1);
  measure("insert/lockstep/4000_links/100Hz", Figure::kSelfRatio, 3.0);
  add("insert/lockstep/4000_links/100Hz/numbered",
      [](benchmark::State& state) { runLockstep(state, true); })
      ->UseManualTime()
      ->Iterations(1);
  measure("insert/lockstep/4000_links/100Hz/numbered", Figure::kSelfRatio, 3.0);
}

}  // namespace vorn_bench
