// The pieces every DDS benchmark of vorn_bench builds its processes from.
//
// A DDS row runs this program more than once: the benchmark process, and peers started as
// `vorn_bench --vorn_dds_peer ...` (senders) or `--vorn_dds_receiver ...` (a receiving buffer of
// its own), each talked to by lines on its standard input and output (`Child`). Every figure has
// its baseline in the same run: a plain Cyclone DDS writer (`PlainWriter`) and reader
// (`PlainReader`) moving the same wire samples, with the same QoS and participants, doing only
// the work of moving them.
//
// Invariants the rows rely on:
//   - every process of a run is on the same domain (`benchDomain`) and, on loopback, uses the
//     repo's loopback-only Cyclone configuration, which children inherit through the environment;
//   - latencies are one-way on one machine: every process reads the same monotonic clock
//     (`steadyNow`), and a sender writes its reading into the stamp it sends;
//   - a child dies with the process that started it.
#ifndef VORN_BENCH_DDS_RIG_H
#define VORN_BENCH_DDS_RIG_H

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "entity.h"
#include "vorn/transform_msgs.h"
#include "vorn_dds/vorn_dds.h"

namespace vorn_bench {

// steadyNow(): the monotonic clock every process of a run reads, in nanoseconds.
int64_t steadyNow();

// processCpuNanoseconds(): the CPU time of every thread of this process so far.
int64_t processCpuNanoseconds();

// nanosecondsOf(stamp): `stamp` as one nanosecond count.
int64_t nanosecondsOf(const vorn::Time& stamp);

// percentile(values, p): the value at fraction `p` (0 to 1) of `values` in order; `values` is
// not empty.
double percentile(std::vector<int64_t> values, double p);

// selfPath(): this program's file, for starting it again as a peer.
std::string selfPath();

// setAcrossHosts(): the rows run between the hosts of the test bed, whose `bed.sh exec` sets each
// host's Cyclone configuration and domain, instead of on loopback. Called before `benchDomain`.
void setAcrossHosts();
bool acrossHosts();

// benchDomain(): this process's domain for every DDS row, joined on first use: the one
// `VORN_DOMAIN_ID` names when it is set (so that two benchmarks run side by side on ids of their
// own never meet) or across hosts, else one derived from the process id, never Cyclone's default
// 0. On loopback it first points `CYCLONEDDS_URI` at the loopback configuration. Never destroyed:
// Cyclone's threads would otherwise be torn down during static destruction.
vorn::dds::Domain& benchDomain();

// plainPrefix(prefix): the topic prefix of the plain writer and reader of a row run on `prefix`,
// which keeps their samples apart from the sender's and receiver's.
std::string plainPrefix(const std::string& prefix);

// The samples every DDS row's writers and readers keep, plain and vorn's alike: the longest burst
// a row sends (the rate rows' 200 batches of 100) fits both ends' histories, so that a reader
// that falls behind a burst catches up instead of losing what it has not taken, which would fail
// the row.
constexpr uint32_t kBenchDepth = 256;

// The whole robot the fleet and record rows send: four peers, each of 1,000 links at 100 Hz (a
// sample of 1,000 transforms every 10 ms), 400,000 transforms a second in all.
constexpr int kFleetSenders = 4;
constexpr int kFleetLinks = 1000;
constexpr int kFleetPeriodMicroseconds = 10000;

// The plain baseline's writer: the wire batch written as it is, without checks or conversion.
class PlainWriter {
 public:
  PlainWriter(const vorn::dds::Domain& domain, const std::string& prefix);

  void send(const std::vector<vorn::TransformStampedMsg>& transforms);

  // matched(readers): waits until `readers` plain readers are matched; false after 10 s.
  bool matched(std::size_t readers) const;

 private:
  std::shared_ptr<vorn::dds::detail::Participant> participant_;
  vorn::dds::detail::Entity topic_;
  vorn::dds::detail::Entity writer_;
  uint64_t sample_number_ = 0;
};

// What a process has received since the last reset, from either path: the latency of each
// sample and the transforms they carried.
class Arrivals {
 public:
  void reset();

  // arrived(stamp_ns, count): one sample of `count` transforms, stamped `stamp_ns` by its sender,
  // fully handled now.
  void arrived(int64_t stamp_ns, std::size_t count);

  // waitFor(count): waits until `count` transforms arrived; false after 10 s.
  bool waitFor(std::size_t count);

  std::vector<int64_t> latencies();
  std::size_t transforms();
  int64_t lastNanoseconds();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<int64_t> latencies_;
  std::size_t transforms_ = 0;
  int64_t last_ns_ = 0;
};

// The plain baseline's reader: a thread asleep on a waitset that takes each sample and notes its
// arrival, nothing else.
class PlainReader {
 public:
  PlainReader(const vorn::dds::Domain& domain, const std::string& prefix, Arrivals& arrivals);
  ~PlainReader();
  PlainReader(const PlainReader&) = delete;
  PlainReader& operator=(const PlainReader&) = delete;

  // matched(): waits until the plain writer is matched; false after 10 s.
  bool matched() const;

 private:
  void run();

  std::shared_ptr<vorn::dds::detail::Participant> participant_;
  Arrivals& arrivals_;
  vorn::dds::detail::Entity topic_;
  vorn::dds::detail::Entity reader_;
  vorn::dds::detail::Entity waitset_;
  vorn::dds::detail::Entity wake_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// A process of this program started for a row, talked to by lines. It is killed when this
// process dies.
struct Child {
  pid_t pid = -1;
  int to = -1;
  int from = -1;

  static Child start(const std::vector<std::string>& command);

  bool say(const std::string& line) const;

  // readLine(): the next line it printed; empty after 20 s of silence or at its end.
  std::string readLine() const;

  // finish(): closes its input, which ends its loop of commands, and waits for it to exit;
  // after 5 s it is killed.
  void finish();
};

// sendFleet(line, sender, plain): the peer's part of the fleet rows (bench/fleet_bench.cpp), for
// the command "fleet <plain|vorn> <sender> <links> <period us> <offset us> <batches>": after
// `offset`, `batches` samples of the links map -> s<sender>_0 ... s<sender>_<links - 1>, one
// every `period` (0: as fast as the topic takes them), each stamped when it is sent, through
// `plain` or `sender`. False for a line it cannot read.
bool sendFleet(const std::string& line, vorn::dds::TransformSender& sender, PlainWriter& plain);

}  // namespace vorn_bench

#endif  // VORN_BENCH_DDS_RIG_H
