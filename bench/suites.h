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

// Aggregate lookups per second of 1 to 8 reader threads while a writer inserts at 1 kHz and at
// 10 kHz, and the latency of single lookups with 8 readers and a 10 kHz writer.
void registerReaderBenchmarks();

// Request filing, cancelling, and insertion while requests wait; the YAML report at 100,000 frames;
// the memory a time-varying frame with one entry costs.
void registerBookkeepingBenchmarks();

// Whether the program was started with --vorn_busy: then every threaded run also starts as many
// spinning threads as it has readers, and its rows carry "/busy".
bool busyMachine();

// Cloud doTransform of 10k to 1M points into a fresh and into a reused output.
void registerCloudBenchmarks();

// Transforms from a peer process over DDS into this process's buffer: latency, sustained rate and
// lookups while they arrive, each against a plain Cyclone DDS writer and reader. Only where
// vorn_dds is built (VORN_BENCH_DDS).
void registerDdsBenchmarks();

// The same latency and rate rows between two hosts of the test bed, and a sender's tail `send`
// time with one receiver stopped against all running: registered alone by --vorn_dds_hosts, for
// this program started on host 2 of a bed of three (`make bench` does it where it may).
void registerDdsHostBenchmarks();

// runDdsPeer(argc, argv): the peer process of those benchmarks, this program started as
// `vorn_bench --vorn_dds_peer <domain id> <prefix> <receivers> [<plain readers>]`, ready once
// that many receivers and plain readers (as many as receivers unless given) are matched; its
// exit status.
int runDdsPeer(int argc, char** argv);

// The fleet rows: many links from several peer processes into receiving processes of their own,
// the receiving process's CPU time per transform and the delay from send to answerable, each
// against a plain Cyclone DDS reader. Only where vorn_dds is built (VORN_BENCH_DDS).
void registerFleetBenchmarks();

// runDdsReceiver(argc, argv): a receiver into a buffer of its own, for the fleet rows and the
// send-time rows (which stop it), this program started as
// `vorn_bench --vorn_dds_receiver <domain id> <prefix> [<senders> <links> <history seconds>]`.
int runDdsReceiver(int argc, char** argv);

// The vorn command: recording batches against plain SQLite inserts, reading and importing TUM
// text against plain std::from_chars parsing. Only where the command is built (VORN_BENCH_TOOLS).
void registerToolsBenchmarks();

// runPlainRecorder(argc, argv): the plain recorder the `vorn record` row measures against, this
// program started as `vorn_bench --vorn_plain_recorder <domain id> <prefix> <db>`; its exit
// status. Only where both vorn_dds and the command are built.
int runPlainRecorder(int argc, char** argv);

}  // namespace vorn_bench

#endif  // VORN_BENCH_SUITES_H
