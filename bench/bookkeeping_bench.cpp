// What the buffer's bookkeeping costs, against what the same figures cost by hand:
//
//   - an in-order insertion while 0 to 10,000 requests wait on frames the insertion cannot reach,
//     against the same insertion with no request waiting (it should not pay for them), and with 1
//     or 10 change listeners connected;
//   - cancelling one of 1,000 or 10,000 waiting requests (constant time each, so O(N) for all),
//     beside erasing one of as many plain records from a hash map, which shows how much this
//     machine's caches alone add between the two sizes;
//   - the YAML report of 100,000 frames, against one snprintf per frame over the same figures;
//   - the heap bytes a time-varying frame with one entry costs, against a vector holding one
//     record and a name.
//
// Heap bytes are counted by this program's own operator new and delete, per thread, from the
// sizes the allocator really handed out.
#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <random>
#include <string>
#include <unordered_map>
#include <vector>

#include <benchmark/benchmark.h>

#include <boost/signals2/connection.hpp>
#include "fixtures.h"
#include "ratio_table.h"
#include "suites.h"

#include "vorn/buffer_core.h"

namespace {

// Net heap bytes the calling thread holds through operator new.
thread_local int64_t net_heap_bytes = 0;

void* counted(void* block) {
  if (!block) throw std::bad_alloc();
  net_heap_bytes += static_cast<int64_t>(malloc_usable_size(block));
  return block;
}

void released(void* block) {
  if (!block) return;
  net_heap_bytes -= static_cast<int64_t>(malloc_usable_size(block));
  std::free(block);
}

void* alignedBlock(std::size_t size, std::align_val_t alignment) {
  const std::size_t align = static_cast<std::size_t>(alignment);
  return std::aligned_alloc(align, (std::max<std::size_t>(size, 1) + align - 1) / align * align);
}

}  // namespace

void* operator new(std::size_t size) {
  return counted(std::malloc(std::max<std::size_t>(size, 1)));
}
void* operator new[](std::size_t size) { return operator new(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return counted(alignedBlock(size, alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return operator new(size, alignment);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  void* block = std::malloc(std::max<std::size_t>(size, 1));
  if (block) net_heap_bytes += static_cast<int64_t>(malloc_usable_size(block));
  return block;
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept {
  return operator new(size, tag);
}
void operator delete(void* block) noexcept { released(block); }
void operator delete[](void* block) noexcept { released(block); }
void operator delete(void* block, std::size_t) noexcept { released(block); }
void operator delete[](void* block, std::size_t) noexcept { released(block); }
void operator delete(void* block, std::align_val_t) noexcept { released(block); }
void operator delete[](void* block, std::align_val_t) noexcept { released(block); }
void operator delete(void* block, std::size_t, std::align_val_t) noexcept { released(block); }
void operator delete[](void* block, std::size_t, std::align_val_t) noexcept { released(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { released(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { released(block); }

namespace vorn_bench {

namespace {

constexpr int64_t kHistoryEntries = 1000;

// A buffer with the link "parent" to "child" holding 1,000 entries 1 ms apart, and two frames of
// separate trees, "island_a" and "island_b", between which requests wait forever.
struct RequestBuffer {
  RequestBuffer() : buffer(durationOf((kHistoryEntries - 1) * kMillisecond)) {
    record = linkRecord("parent", "child", kFirstStamp);
    for (int64_t i = 0; i < kHistoryEntries; ++i) insert();
    buffer.setTransform(linkRecord("island_root_a", "island_a", kFirstStamp), "bench", true);
    buffer.setTransform(linkRecord("island_root_b", "island_b", kFirstStamp), "bench", true);
    callback = buffer.addTransformableCallback([](uint64_t, const std::string&, const std::string&,
                                                  vorn::Time, vorn::TransformableResult) {});
  }

  bool insert() {
    record.header.stamp = stampAt(next_stamp);
    next_stamp += kMillisecond;
    return buffer.setTransform(record, "bench", false);
  }

  uint64_t fileWaiting() {
    return buffer.addTransformableRequest(callback, "island_a", "island_b", stampAt(next_stamp));
  }

  vorn::BufferCore buffer;
  vorn::TransformStampedMsg record;
  int64_t next_stamp = kFirstStamp;
  uint32_t callback = 0;
};

void runInsertWithRequests(benchmark::State& state, int waiting) {
  RequestBuffer shared;
  for (int i = 0; i < waiting; ++i) shared.fileWaiting();
  for (auto _ : state) {
    if (!shared.insert()) {
      state.SkipWithError("an in-order insertion was refused");
      break;
    }
  }
}

// The same insertion with `listeners` change listeners connected, each a plain counting call.
void runInsertWithListeners(benchmark::State& state, int listeners) {
  RequestBuffer shared;
  int64_t calls = 0;
  for (int i = 0; i < listeners; ++i)
    shared.buffer._addTransformsChangedListener([&calls] { ++calls; });
  for (auto _ : state) {
    if (!shared.insert()) {
      state.SkipWithError("an in-order insertion was refused");
      break;
    }
  }
  benchmark::DoNotOptimize(calls);
}

// Each iteration drops one of `waiting` keys, picked at random, with `drop(key)`; once none is left
// `file()` gives `waiting` keys again, untimed.
template <typename File, typename Drop>
void dropRandomly(benchmark::State& state, int waiting, File file, Drop drop) {
  std::mt19937_64 random(5);
  std::vector<uint64_t> keys;
  for (auto _ : state) {
    if (keys.empty()) {
      state.PauseTiming();
      for (int i = 0; i < waiting; ++i) keys.push_back(file());
      std::shuffle(keys.begin(), keys.end(), random);
      state.ResumeTiming();
    }
    drop(keys.back());
    keys.pop_back();
  }
}

// Each iteration cancels one waiting request.
void runCancel(benchmark::State& state, int waiting) {
  RequestBuffer shared;
  dropRandomly(
      state, waiting, [&shared] { return shared.fileWaiting(); },
      [&shared](uint64_t handle) { shared.buffer.cancelTransformableRequest(handle); });
}

// The same on plain records of what a waiting request holds (two frame names, a time, a callback
// handle), in a std::unordered_map by handle counted up: each iteration erases one. Nothing of the
// buffer's runs here; from 1,000 to 10,000 records this grows by what the machine's caches add to
// a random erasure once the records no longer fit in them.
void runPlainCancel(benchmark::State& state, int waiting) {
  struct Record {
    std::string target;
    std::string source;
    vorn::Time time;
    uint32_t callback;
  };
  std::unordered_map<uint64_t, Record> records;
  uint64_t next_handle = 0;
  dropRandomly(
      state, waiting,
      [&] {
        records.emplace(++next_handle, Record{"island_a", "island_b", stampAt(kFirstStamp), 1});
        return next_handle;
      },
      [&records](uint64_t handle) { records.erase(handle); });
}

constexpr int64_t kReportFrames = 100000;

std::string frameName(int64_t i) { return "frame_" + std::to_string(i); }

// 100,000 time-varying children of one root, each with two entries half a second apart.
const vorn::BufferCore& reportBuffer() {
  static const std::unique_ptr<vorn::BufferCore> buffer = [] {
    auto made = std::make_unique<vorn::BufferCore>(vorn::Duration(10.0));
    for (int64_t i = 0; i < kReportFrames; ++i) {
      for (const int64_t stamp : {kFirstStamp, kFirstStamp + 500 * kMillisecond}) {
        made->setTransform(linkRecord("root", frameName(i), stamp + i), "bench", false);
      }
    }
    return made;
  }();
  return *buffer;
}

void runYaml(benchmark::State& state) {
  const vorn::BufferCore& buffer = reportBuffer();
  for (auto _ : state) benchmark::DoNotOptimize(buffer.allFramesAsYAML());
}

// The same report from the same figures held in plain arrays, one snprintf per frame.
void runPlainYaml(benchmark::State& state) {
  struct Figures {
    std::string name, parent, broadcaster;
    double rate, newest, oldest, length;
  };
  std::vector<Figures> frames;
  for (int64_t i = 0; i < kReportFrames; ++i) {
    const double oldest = static_cast<double>(kFirstStamp + i) * 1e-9;
    const double newest = oldest + 0.5;
    frames.push_back({frameName(i), "root", "bench", 2.0 / 0.5, newest, oldest, 0.5});
  }
  for (auto _ : state) {
    std::string yaml;
    char text[512];
    for (const Figures& f : frames) {
      const int written = std::snprintf(
          text, sizeof(text),
          "%s: \n  parent: '%s'\n  broadcaster: '%s'\n  rate: %.3f\n  most_recent_transform: "
          "%.3f\n  oldest_transform: %.3f\n  buffer_length: %.3f\n",
          f.name.c_str(), f.parent.c_str(), f.broadcaster.c_str(), f.rate, f.newest, f.oldest,
          f.length);
      yaml.append(text, static_cast<size_t>(written));
    }
    benchmark::DoNotOptimize(yaml);
  }
}

constexpr int64_t kMemoryFrames = 10000;

// The heap bytes per frame of 10,000 time-varying frames with one entry each, beyond what the
// empty buffer already held.
void runFrameMemory(benchmark::State& state) {
  for (auto _ : state) {
    vorn::BufferCore buffer(vorn::Duration(10.0));
    const int64_t before = net_heap_bytes;
    for (int64_t i = 0; i < kMemoryFrames; ++i) {
      buffer.setTransform(linkRecord("root", frameName(i), kFirstStamp), "bench", false);
    }
    state.counters["bytes"] =
        static_cast<double>(net_heap_bytes - before) / static_cast<double>(kMemoryFrames);
  }
}

// The plain frame: its name and a vector holding its one record, in a growing vector of frames.
void runPlainFrameMemory(benchmark::State& state) {
  struct Record {
    vorn::Quaternion rotation;
    vorn::Vector3 translation;
    int64_t stamp;
    uint32_t parent;
    uint32_t child;
  };
  struct Frame {
    std::string name;
    std::vector<Record> records;
  };
  for (auto _ : state) {
    const int64_t before = net_heap_bytes;
    std::vector<Frame> frames;
    for (int64_t i = 0; i < kMemoryFrames; ++i) {
      frames.push_back({frameName(i), {}});
      frames.back().records.push_back({vorn::Quaternion(0, 0, 0, 1), vorn::Vector3(1, 2, 3),
                                       kFirstStamp, 1, static_cast<uint32_t>(i + 2)});
    }
    state.counters["bytes"] =
        static_cast<double>(net_heap_bytes - before) / static_cast<double>(kMemoryFrames);
    benchmark::DoNotOptimize(frames);
  }
}

}  // namespace

void registerBookkeepingBenchmarks() {
  for (const int waiting : {0, 10, 1000, 10000}) {
    const std::string name = "insert/in_order/waiting_requests:" + std::to_string(waiting);
    add(name, [waiting](benchmark::State& state) { runInsertWithRequests(state, waiting); });
    if (waiting > 0) {
      compare(name, "insert/in_order/waiting_requests:0", waiting == 10000 ? 1.2 : 0.0);
    }
  }

  // A listener should cost about a plain call: (listeners:10 - waiting_requests:0) / 10 per one.
  for (const int listeners : {1, 10}) {
    const std::string name = "insert/in_order/listeners:" + std::to_string(listeners);
    add(name, [listeners](benchmark::State& state) { runInsertWithListeners(state, listeners); });
    compare(name, "insert/in_order/waiting_requests:0");
  }

  // Cancelling one request is constant work, so cancelling N one by one is O(N) in total:
  // requests/cancel/10000 against /1000 should read about 1. Between the two sizes the requests and
  // their indexes outgrow the caches close to the core, though, and any random erasure pays for
  // that whatever its algorithm: plain/requests/cancel/10000 against /1000 is that growth alone,
  // erasing one of as many plain records from a hash map. A cancel growth close to the plain
  // growth is the machine's memory, not the book's algorithm.
  for (const int waiting : {1000, 10000}) {
    add("plain/requests/cancel/" + std::to_string(waiting),
        [waiting](benchmark::State& state) { runPlainCancel(state, waiting); });
  }
  compare("plain/requests/cancel/10000", "plain/requests/cancel/1000");
  for (const int waiting : {1000, 10000}) {
    add("requests/cancel/" + std::to_string(waiting),
        [waiting](benchmark::State& state) { runCancel(state, waiting); });
  }
  compare("requests/cancel/10000", "requests/cancel/1000", 1.2);

  add("plain/reports/yaml/frames:100000", runPlainYaml);
  add("reports/yaml/frames:100000", runYaml);
  compare("reports/yaml/frames:100000", "plain/reports/yaml/frames:100000", 1.5);

  add("plain/memory/time_varying_frame/one_entry", runPlainFrameMemory)->Iterations(1);
  measure("plain/memory/time_varying_frame/one_entry", Figure::kBytes);
  add("memory/time_varying_frame/one_entry", runFrameMemory)->Iterations(1);
  measure("memory/time_varying_frame/one_entry", Figure::kBytes);
  compare("memory/time_varying_frame/one_entry", "plain/memory/time_varying_frame/one_entry", 2.0);
}

}  // namespace vorn_bench
