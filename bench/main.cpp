// vorn_bench: runs every suite and prints one table of medians and ratios. It takes Google
// Benchmark's own options, and two of its own: --vorn_busy runs the threaded rows on a busy
// machine (a spinning thread beside every reader); --vorn_dds_hosts runs only the rows across the
// hosts of the test bed, for this program started on host 2 of a bed of three. `make bench`
// passes the repetitions and writes the raw results as JSON next to the build.
#include <benchmark/benchmark.h>

#include <cstring>
#include <iostream>

#include "ratio_table.h"
#include "suites.h"

namespace vorn_bench {

namespace {
bool busy_machine = false;
}  // namespace

bool busyMachine() { return busy_machine; }

}  // namespace vorn_bench

int main(int argc, char** argv) {
#ifdef VORN_BENCH_DDS
  if (argc > 1 && std::strcmp(argv[1], "--vorn_dds_peer") == 0) {
    return vorn_bench::runDdsPeer(argc, argv);
  }
  if (argc > 1 && std::strcmp(argv[1], "--vorn_dds_receiver") == 0) {
    return vorn_bench::runDdsReceiver(argc, argv);
  }
#ifdef VORN_BENCH_TOOLS
  if (argc > 1 && std::strcmp(argv[1], "--vorn_plain_recorder") == 0) {
    return vorn_bench::runPlainRecorder(argc, argv);
  }
#endif
#endif
  bool across_hosts = false;
  // Our option leaves argv before Google Benchmark reads the rest.
  int kept = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--vorn_busy") == 0) {
      vorn_bench::busy_machine = true;
    } else if (std::strcmp(argv[i], "--vorn_dds_hosts") == 0) {
      across_hosts = true;
    } else {
      argv[kept++] = argv[i];
    }
  }
  argc = kept;

  if (across_hosts) {
#ifdef VORN_BENCH_DDS
    vorn_bench::registerDdsHostBenchmarks();
#else
    std::cerr << "vorn_bench: --vorn_dds_hosts needs vorn_dds, which this build lacks\n";
    return 1;
#endif
  } else {
    vorn_bench::registerTimeBenchmarks();
    vorn_bench::registerLookupBenchmarks();
    vorn_bench::registerInsertBenchmarks();
    vorn_bench::registerReaderBenchmarks();
    vorn_bench::registerBookkeepingBenchmarks();
    vorn_bench::registerCloudBenchmarks();
#ifdef VORN_BENCH_DDS
    vorn_bench::registerDdsBenchmarks();
    vorn_bench::registerFleetBenchmarks();
#endif
#ifdef VORN_BENCH_TOOLS
    vorn_bench::registerToolsBenchmarks();
#endif
  }

  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  vorn_bench::RatioTable table;
  benchmark::RunSpecifiedBenchmarks(&table);
  benchmark::Shutdown();
  return 0;
}
