// Benchmarks published as ratios of medians from one run.
//
// Absolute times drift between machines and between runs on one machine, so every figure of this
// project is a ratio of two medians measured in the same process: a benchmark against its
// reference, which is either a baseline doing only the necessary work or another benchmark.
//
//   `add`         registers a benchmark with Google Benchmark and gives it a row of the table;
//   `compare`     makes a row show median(row) / median(reference), optionally with an upper bound;
//   `scaling`     makes the rows of a multi-threaded benchmark show aggregate throughput against
//   its
//                 single-thread run, optionally with a lower bound per thread count;
//   `RatioTable`  the reporter that collects every repetition and prints the one table at the end.
//
//   vorn_bench::add("plain/sum", runPlainSum);
//   vorn_bench::add("library/sum", runLibrarySum);
//   vorn_bench::compare("library/sum", "plain/sum", 1.5);  // row: median, ratio, "<= 1.50 ok"
//
// Times are per operation. A single-threaded benchmark is timed in CPU time of its thread, which
// leaves out the time the thread spent preempted: on a machine shared with other work that is
// what keeps repetitions comparable. A benchmark that asks for real time (`UseRealTime`, as every
// multi-threaded one must) is timed in wall-clock time; Google Benchmark then divides the wall
// time by the operations of all threads, so the ratio of the single-thread time to the T-thread
// time is the throughput gain.
#ifndef VORN_BENCH_RATIO_TABLE_H
#define VORN_BENCH_RATIO_TABLE_H

#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace vorn_bench {

using BenchmarkFunction = std::function<void(benchmark::State&)>;

// add(name, run): registers `run` as benchmark `name`; rows appear in the order of registration.
benchmark::internal::Benchmark* add(const std::string& name, BenchmarkFunction run);

// compare(name, reference, at_most): the row of `name` shows its median divided by the median of
// `reference`; with `at_most` > 0 it also shows whether the ratio stays within that bound.
void compare(const std::string& name, const std::string& reference, double at_most = 0.0);

// scaling(name, at_least): `name` runs at several thread counts, in real time; each of its rows
// shows the aggregate throughput against the single-thread row, and when `at_least` gives a bound
// above 0 for that thread count, whether the gain reaches it.
void scaling(const std::string& name, std::function<double(int threads)> at_least);

// The display reporter of a run: prints a dot per finished repetition on the error stream while
// the benchmarks run, then one table of medians and ratios on its output stream, with the label a
// benchmark set on its last repetition as a closing note.
class RatioTable : public benchmark::BenchmarkReporter {
 public:
  bool ReportContext(const Context& context) override;
  void ReportRuns(const std::vector<Run>& runs) override;
  void Finalize() override;

 private:
  // One row: a benchmark name at one thread count.
  struct Row {
    std::vector<double> nanoseconds;  // time per operation of each repetition
    std::string error;
    std::string label;  // what the benchmark said about its last repetition
  };
  using RowKey = std::pair<std::string, int>;

  double median(const RowKey& key) const;

  int cores_ = 0;
  bool frequency_scaling_ = false;
  std::map<RowKey, Row> rows_;
};

}  // namespace vorn_bench

#endif  // VORN_BENCH_RATIO_TABLE_H
