// vorn_bench: runs every suite and prints one table of medians and ratios. It takes Google
// Benchmark's own options; `make bench` passes the repetitions and writes the raw results as JSON
// next to the build.
#include <benchmark/benchmark.h>

#include "ratio_table.h"
#include "suites.h"

int main(int argc, char** argv) {
  vorn_bench::registerTimeBenchmarks();
  vorn_bench::registerLookupBenchmarks();
  vorn_bench::registerInsertBenchmarks();
  vorn_bench::registerReaderBenchmarks();
  vorn_bench::registerCloudBenchmarks();

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  vorn_bench::RatioTable table;
  benchmark::RunSpecifiedBenchmarks(&table);
  benchmark::Shutdown();
  return 0;
}
