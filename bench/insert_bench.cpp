// setTransform into one time-varying link, in time order (the common case, which should cost the
// same whatever the history holds) and out of order (a walk from the newest end to the entry's
// place). The baseline is the same history on a plain double-ended queue: the walk, the insertion
// and the pruning, without names, checks, locks or the record copy.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <numeric>
#include <random>
#include <string>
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

 private:
  vorn::BufferCore buffer_;
  vorn::TransformStampedMsg record_;
  const std::string authority_ = "bench";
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
                    Entry{vorn::Quaternion(0, 0, 0, 1), vorn::Vector3(1, 2, 3), stamp, 1, 2});
    while (entries_.back().stamp + window_ < entries_.front().stamp) entries_.pop_back();
    return true;
  }

 private:
  struct Entry {
    vorn::Quaternion rotation;
    vorn::Vector3 translation;
    int64_t stamp;
    uint32_t parent;
    uint32_t child;
  };
  std::deque<Entry> entries_;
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

}  // namespace

void registerInsertBenchmarks() {
  for (const int64_t entries : {1000, 10000}) {
    const std::string size = std::to_string(entries);
    add("plain/insert/in_order/" + size,
        [entries](benchmark::State& state) { runInOrder<PlainLink>(state, entries); });
    add("insert/in_order/" + size,
        [entries](benchmark::State& state) { runInOrder<BufferLink>(state, entries); });
  }
  compare("insert/in_order/1000", "plain/insert/in_order/1000");
  // Constant time: a ten times longer history costs no more than the short one.
  compare("plain/insert/in_order/10000", "plain/insert/in_order/1000");
  compare("insert/in_order/10000", "insert/in_order/1000", 1.2);

  for (const int64_t entries : {1000, 10000}) {
    const std::string size = std::to_string(entries);
    add("plain/insert/out_of_order/" + size,
        [entries](benchmark::State& state) { runOutOfOrder<PlainLink>(state, entries); });
    add("insert/out_of_order/" + size,
        [entries](benchmark::State& state) { runOutOfOrder<BufferLink>(state, entries); });
    compare("insert/out_of_order/" + size, "plain/insert/out_of_order/" + size);
  }
}

}  // namespace vorn_bench
