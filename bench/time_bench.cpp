// Time library: converting from and to seconds and the arithmetic of points and durations, each
// against the same work on a raw 64-bit nanosecond count. The inputs cycle through a table of
// varied values so that nothing is folded at compile time.
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include <benchmark/benchmark.h>

#include "ratio_table.h"
#include "robot/time.h"
#include "suites.h"

namespace vorn_bench {

namespace {

constexpr size_t kInputs = 1024;  // a power of two, so the index wraps with a mask

// Parallel columns: index i means the same value in library and raw form, so both halves of a pair
// work on equal inputs. The raw durations are read back from the library's own, which keeps the
// two from differing by rounding.
struct TimeInputs {
  std::vector<double> seconds;
  std::vector<int64_t> nanoseconds;
  std::vector<robot::Time> times;
  std::vector<robot::Duration> durations;
  std::vector<int64_t> duration_nanoseconds;
};

// Filled once, on the first call. The fixed seed repeats the same inputs from run to run of one
// build.
const TimeInputs& inputs() {
  static const TimeInputs made = [] {
    TimeInputs in;
    std::mt19937_64 random(7);
    // The upper end, 2e9 s, is 2e18 ns, which fits a signed 64-bit count (about 9.2e18). Adding a
    // span of at most 1e3 s, or 1e12 ns, stays in range as well.
    std::uniform_real_distribution<double> seconds(1e6, 2e9);
    std::uniform_real_distribution<double> span(-1e3, 1e3);
    for (size_t i = 0; i < kInputs; ++i) {
      in.seconds.push_back(seconds(random));
      in.nanoseconds.push_back(std::llround(in.seconds.back() * 1e9));
      in.times.push_back(robot::Time(in.seconds.back()));
      in.durations.push_back(robot::Duration(span(random)));
      in.duration_nanoseconds.push_back(in.durations.back().toNSec());
    }
    return in;
  }();
  return made;
}

// Runs `op(i)` once per iteration, with i cycling over the input table.
template <class Op>
void overInputs(benchmark::State& state, Op op) {
  size_t i = 0;
  for (auto _ : state) {
    // With 1024 inputs the mask is 1023, so i = 1024 reads entry 0 again. Both halves of a pair go
    // through this loop and carry the same indexing cost.
    op(i & (kInputs - 1));
    ++i;
  }
}

// No bound is passed to `compare`, so the library row shows its ratio to the raw one without a
// verdict.
void registerPair(const std::string& what, BenchmarkFunction library, BenchmarkFunction raw) {
  add("time/" + what, std::move(library));
  add("time/raw_int64/" + what, std::move(raw));
  compare("time/" + what, "time/raw_int64/" + what);
}

}  // namespace

void registerTimeBenchmarks() {
  // Builds the table during registration, outside any timed loop. The lambdas run after this
  // function has returned; their reference stays valid because the table is a static object.
  const TimeInputs& in = inputs();
  registerPair(
      "fromSec",
      [&in](benchmark::State& state) {
        overInputs(state, [&in](size_t i) {
          robot::Time t;
          // DoNotOptimize makes the result count as used; without it the compiler could drop the
          // conversion and time an empty loop.
          benchmark::DoNotOptimize(t.fromSec(in.seconds[i]));
        });
      },
      [&in](benchmark::State& state) {
        overInputs(state, [&in](size_t i) {
          benchmark::DoNotOptimize(std::llround(in.seconds[i] * 1e9));
        });
      });
  registerPair(
      "toSec",
      [&in](benchmark::State& state) {
        overInputs(state, [&in](size_t i) { benchmark::DoNotOptimize(in.times[i].toSec()); });
      },
      [&in](benchmark::State& state) {
        overInputs(state, [&in](size_t i) {
          benchmark::DoNotOptimize(static_cast<double>(in.nanoseconds[i]) * 1e-9);
        });
      });
  registerPair(
      "time_plus_duration",
      [&in](benchmark::State& state) {
        overInputs(state,
                   [&in](size_t i) { benchmark::DoNotOptimize(in.times[i] + in.durations[i]); });
      },
      [&in](benchmark::State& state) {
        overInputs(state, [&in](size_t i) {
          benchmark::DoNotOptimize(in.nanoseconds[i] + in.duration_nanoseconds[i]);
        });
      });
  registerPair(
      "time_minus_time",
      [&in](benchmark::State& state) {
        overInputs(state, [&in](size_t i) {
          // The second operand is the next entry, with the last one, 1023, wrapping to 0. The raw
          // version picks the same neighbour.
          benchmark::DoNotOptimize(in.times[i] - in.times[(i + 1) & (kInputs - 1)]);
        });
      },
      [&in](benchmark::State& state) {
        overInputs(state, [&in](size_t i) {
          benchmark::DoNotOptimize(in.nanoseconds[i] - in.nanoseconds[(i + 1) & (kInputs - 1)]);
        });
      });
  registerPair(
      "duration_plus_duration",
      [&in](benchmark::State& state) {
        overInputs(state, [&in](size_t i) {
          // Spans have either sign, so the sums mix positive and negative operands, as do the raw
          // ones.
          benchmark::DoNotOptimize(in.durations[i] + in.durations[(i + 1) & (kInputs - 1)]);
        });
      },
      [&in](benchmark::State& state) {
        overInputs(state, [&in](size_t i) {
          benchmark::DoNotOptimize(in.duration_nanoseconds[i] +
                                   in.duration_nanoseconds[(i + 1) & (kInputs - 1)]);
        });
      });
}

}  // namespace vorn_bench
