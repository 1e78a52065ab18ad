/*
 * Moves stamped transform batches through bare Cyclone DDS and drives the processes that do so.
 * PlainWriter turns messages into one wire batch per send; at the other end a PlainReader thread
 * takes the batches and reports each to an Arrivals, which turns stamps into latencies under its
 * mutex for other threads to wait on and read. Stamps and arrival times both come from steadyNow,
 * so their difference is a delay. Child wraps a forked process behind two pipes: start, then
 * exchange lines, then finish.
 */
#include "dds_rig.h"

#include <dds/dds.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <stdexcept>

#include "fixtures.h"
#include "wire.h"

namespace vorn_bench {

namespace dds = vorn::dds;

namespace {

constexpr const char* kPlainPrefix = "plain_";

// benchDomain reads this on its first call only; a later change no longer affects the domain.
bool across_hosts = false;

}  // namespace

int64_t steadyNow() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

int64_t processCpuNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<int64_t>(now.tv_sec) * kNanosecondsPerSecond + now.tv_nsec;
}

int64_t nanosecondsOf(const vorn::Time& stamp) {
  return static_cast<int64_t>(stamp.sec) * kNanosecondsPerSecond + stamp.nsec;
}

double percentile(std::vector<int64_t> values, double p) {
  // The index is rounded down: with 1,200 values, p 0.999 gives 0.999 * 1199 = 1197.8, so index
  // 1197, and p 1.0 gives the last. An empty vector would wrap size() - 1.
  const auto at =
      values.begin() + static_cast<std::ptrdiff_t>(p * static_cast<double>(values.size() - 1));
  // Reorders the vector, which is why it is taken by value.
  std::nth_element(values.begin(), at, values.end());
  return static_cast<double>(*at);
}

std::string selfPath() {
  char path[4096];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) throw std::runtime_error("cannot read /proc/self/exe");
  // readlink writes no terminator, so the length it returned bounds the string.
  return std::string(path, static_cast<std::size_t>(length));
}

std::string plainPrefix(const std::string& prefix) { return prefix + kPlainPrefix; }

void setAcrossHosts() { across_hosts = true; }
bool acrossHosts() { return across_hosts; }

dds::Domain& benchDomain() {
  static dds::Domain* domain = [] {
    if (across_hosts) return new dds::Domain();
    // On loopback every DDS process of this project talks on the loopback interface only.
    setenv("CYCLONEDDS_URI", "file://" VORN_DDS_LOOPBACK_CONFIG, 1);
    // Set but empty counts as unset.
    const char* named = std::getenv("VORN_DOMAIN_ID");
    if (named != nullptr && *named != '\0') return new dds::Domain();
    // Ids run from 10 to 209: process 4321 gets 10 + 121 = 131.
    return new dds::Domain(10 + static_cast<uint32_t>(getpid()) % 200);
  }();
  return *domain;
}

PlainWriter::PlainWriter(const dds::Domain& domain, const std::string& prefix)
    : participant_(domain.participant()),
      topic_(dds::detail::createTopic(*participant_, dds::detail::TopicKind::kTransforms,
                                      plainPrefix(prefix))) {
  const dds::detail::Qos qos = dds::detail::writerQos(dds::detail::TopicKind::kTransforms,
                                                      dds::detail::Delivery{kBenchDepth, false});
  writer_ = dds::detail::Entity(dds::detail::checked(
      dds_create_writer(participant_->handle(), topic_.get(), qos.get(), nullptr),
      "creating the plain writer"));
}

void PlainWriter::send(const std::vector<vorn::TransformStampedMsg>& transforms) {
  std::vector<vorn_wire_Transform> wire(transforms.size());
  for (std::size_t i = 0; i < transforms.size(); ++i) dds::detail::toWire(transforms[i], wire[i]);
  // The sequence borrows the vector's memory; the final false keeps DDS from freeing it. Sample
  // numbers start at 1.
  vorn_wire_TransformBatch sample{
      vorn_wire_WIRE_VERSION,
      "bench-peer",
      ++sample_number_,
      {static_cast<uint32_t>(wire.size()), static_cast<uint32_t>(wire.size()), wire.data(), false}};
  dds::detail::checked(dds_write(writer_.get(), &sample), "writing a plain sample");
}

bool PlainWriter::matched(std::size_t readers) const {
  return dds::detail::waitForMatches(*participant_, {writer_.get()}, true, readers,
                                     std::chrono::seconds(10));
}

void Arrivals::reset() {
  // last_ns_ keeps its value, while waitFor counts from zero again.
  std::lock_guard<std::mutex> lock(mutex_);
  latencies_.clear();
  transforms_ = 0;
}

void Arrivals::arrived(int64_t stamp_ns, std::size_t count) {
  // Read before taking the lock, so that waiting for the mutex does not count as latency.
  const int64_t now = steadyNow();
  std::lock_guard<std::mutex> lock(mutex_);
  latencies_.push_back(now - stamp_ns);
  transforms_ += count;
  last_ns_ = now;
  changed_.notify_all();
}

bool Arrivals::waitFor(std::size_t count) {
  std::unique_lock<std::mutex> lock(mutex_);
  // The count is cumulative since the reset, so this returns at once if enough has already
  // arrived.
  return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return transforms_ >= count; });
}

std::vector<int64_t> Arrivals::latencies() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Copied under the lock, since a concurrent arrival may reallocate the vector.
  return latencies_;
}

std::size_t Arrivals::transforms() {
  std::lock_guard<std::mutex> lock(mutex_);
  return transforms_;
}

int64_t Arrivals::lastNanoseconds() {
  std::lock_guard<std::mutex> lock(mutex_);
  return last_ns_;
}

PlainReader::PlainReader(const dds::Domain& domain, const std::string& prefix, Arrivals& arrivals)
    : participant_(domain.participant()),
      arrivals_(arrivals),
      topic_(dds::detail::createTopic(*participant_, dds::detail::TopicKind::kTransforms,
                                      plainPrefix(prefix))) {
  using dds::detail::checked;
  const dds::detail::Qos qos = dds::detail::readerQos(dds::detail::TopicKind::kTransforms,
                                                      dds::detail::Delivery{kBenchDepth, false});
  reader_ = dds::detail::Entity(checked(
      dds_create_reader(participant_->handle(), topic_.get(), qos.get(), nullptr), "reader"));
  waitset_ = dds::detail::Entity(checked(dds_create_waitset(participant_->handle()), "waitset"));
  // Lets the destructor wake a thread that waits without a timeout.
  wake_ = dds::detail::Entity(
      checked(dds_create_guardcondition(participant_->handle()), "guard condition"));
  checked(dds_waitset_attach(waitset_.get(), wake_.get(), 0), "attach");
  const dds_entity_t readable =
      checked(dds_create_readcondition(reader_.get(), DDS_ANY_STATE), "read condition");
  checked(dds_waitset_attach(waitset_.get(), readable, 0), "attach");
  // Started last, because run uses the reader and waitset created above.
  thread_ = std::thread([this] { run(); });
}

PlainReader::~PlainReader() {
  stopping_ = true;
  // The guard stays triggered, so the wait returns even if the thread checked stopping_ just
  // before it was set; without this, join could block forever.
  dds_set_guardcondition(wake_.get(), true);
  thread_.join();
  waitset_.reset();
}

bool PlainReader::matched() const {
  return dds::detail::waitForMatches(*participant_, {reader_.get()}, false, 1,
                                     std::chrono::seconds(10));
}

void PlainReader::run() {
  while (!stopping_) {
    dds_waitset_wait(waitset_.get(), nullptr, 0, DDS_INFINITY);
    // Null entries ask Cyclone to lend its own samples instead of filling buffers of ours.
    void* samples[64] = {nullptr};
    dds_sample_info_t infos[64];
    int32_t count;
    // Drains the reader before sleeping again: 150 waiting samples come as 64, 64 and 22, then 0
    // ends the loop.
    while ((count = dds_take(reader_.get(), samples, infos, 64, 64)) > 0) {
      for (int32_t i = 0; i < count; ++i) {
        const auto* batch = static_cast<const vorn_wire_TransformBatch*>(samples[i]);
        // A sample without valid data only reports a state change, and an empty batch has no first
        // stamp to read.
        if (!infos[i].valid_data || batch->transforms._length == 0) continue;
        const vorn_wire_Stamp& stamp = batch->transforms._buffer[0].stamp;
        arrivals_.arrived(static_cast<int64_t>(stamp.sec) * kNanosecondsPerSecond + stamp.nanosec,
                          batch->transforms._length);
      }
      // Ends the loan; `batch` pointers must not be used after it.
      dds_return_loan(reader_.get(), samples, count);
    }
  }
}

Child Child::start(const std::vector<std::string>& command) {
  int in[2];
  int out[2];
  // Close-on-exec, so that a child started later holds no end of an earlier one's pipes, which
  // would keep that one's input open after this process closes it.
  if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  // Built before the fork, so that the child of a multithreaded process need not allocate. The
  // pointers borrow from `command`.
  std::vector<char*> argv;
  for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // The duplicates do not inherit close-on-exec, so they survive execv as standard input and
    // output.
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    for (const int fd : {in[0], in[1], out[0], out[1]}) close(fd);
    execv(argv[0], argv.data());
    // Skips the exit handlers and stdio buffers copied from the parent. The parent then sees the
    // output end, and readLine returns empty.
    _exit(127);
  }
  // While this process held the child's output end, reading would never reach the end of input.
  close(in[0]);
  close(out[1]);
  return Child{pid, in[1], out[0]};
}

bool Child::say(const std::string& line) const {
  const std::string text = line + "\n";
  return write(to, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

std::string Child::readLine() const {
  std::string line;
  char c;
  pollfd readable{from, POLLIN, 0};
  // Reads byte by byte so that nothing past the newline is consumed, as no buffer survives between
  // calls. The 20 s restart with each byte.
  while (::poll(&readable, 1, 20000) > 0 && read(from, &c, 1) == 1) {
    if (c == '\n') return line;
    line += c;
  }
  // An unfinished line is dropped.
  return {};
}

void Child::finish() {
  // Makes a second call harmless, as pid is reset below.
  if (pid < 0) return;
  close(to);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  // Zero means still running; once the child has exited, this call also reaps it.
  while (waitpid(pid, nullptr, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  close(from);
  pid = -1;
}

}  // namespace vorn_bench
