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
//   `measure`     makes a row show a figure the benchmark reports itself (bytes, or a ratio of
//                 two figures it measured, such as a tail latency against its median);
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

// scaling(name, at_least, cores_needed): `name` runs at several thread counts, in real time; each
// of its rows shows the aggregate throughput against the single-thread row, and when `at_least`
// gives a bound above 0 for that thread count, whether the gain reaches it. A row whose run needs
// more cores than the machine has (`cores_needed`, when given) says so in place of a verdict.
void scaling(const std::string& name, std::function<double(int threads)> at_least,
             std::function<int(int threads)> cores_needed = nullptr);

// gainAgainst(name, reference, at_least): each row of the scaling benchmark `name` also shows its
// gain as a fraction of the gain `reference`, another scaling benchmark, reached at the same
// thread count, and whether that fraction reaches `at_least`.
void gainAgainst(const std::string& name, const std::string& reference, double at_least);

// What a `measure` row reports in place of its time.
enum class Figure {
  kBytes,      // the counter "bytes", printed in bytes; compared with its reference like a time
  kSelfRatio,  // the row's own time as its median, and the counter "ratio" as its ratio
};

// measure(name, figure, at_most): `name` reports the figure through its counters in every
// repetition; the row shows the median of those, with `at_most` > 0 an upper bound for the
// ratio (against the reference of `compare` for bytes, the counter itself for a self ratio).
void measure(const std::string& name, Figure figure, double at_most = 0.0);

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
    std::vector<double> bytes;        // the counter "bytes" of each repetition, when reported
    std::vector<double> ratios;       // the counter "ratio" of each repetition, when reported
    std::string error;
    std::string label;  // what the benchmark said about its last repetition
  };
  using RowKey = std::pair<std::string, int>;

  double median(const RowKey& key) const;
  // The figure a row is compared by: its bytes when it reports them, otherwise its time.
  double figure(const RowKey& key) const;

  int cores_ = 0;
  bool frequency_scaling_ = false;
  std::map<RowKey, Row> rows_;
};

}  // namespace vorn_bench

#endif  // VORN_BENCH_RATIO_TABLE_H
