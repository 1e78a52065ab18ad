// The benchmark suites of vorn_bench, one per source file; `main` registers them in this order,
// which is the order of the table.
#ifndef VORN_BENCH_SUITES_H
#define VORN_BENCH_SUITES_H

namespace vorn_bench {

// Time library: fromSec, toSec and arithmetic against raw 64-bit nanosecond arithmetic.
void registerTimeBenchmarks();

// setTransform in time order and out of order, with histories of 1,000 and 10,000 entries.
void registerInsertBenchmarks();

// lookupTransform and canTransform over chains of 1 to 16 links, at interpolated and zero time.
void registerLookupBenchmarks();

// Aggregate lookups per second of 1 to 8 reader threads while a writer inserts at 1 kHz.
void registerReaderBenchmarks();

// Cloud doTransform of 10k to 1M points into a fresh and into a reused output.
void registerCloudBenchmarks();

}  // namespace vorn_bench

#endif  // VORN_BENCH_SUITES_H
