/*
 * Builds transforms with known values, polls for conditions, runs a child program over two pipes
 * and records console_bridge output. A Peer forks and executes its command; the parent keeps the
 * writing end of the child's input and the reading end of its output, so tests exchange text with
 * it line by line until exitStatus() reaps it. LogCapture is installed as the output handler for
 * as long as it lives, and its mutex lets other threads log while a test counts.
 */
#include "dds_test_support.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>

#include <cmath>
#include <cstring>
#include <stdexcept>
#include <thread>

#ifdef __SANITIZE_THREAD__
// Every test program of vorn_dds, and the peer they start, read the suppressions for the
// uninstrumented Cyclone DDS (see tsan.supp); options in TSAN_OPTIONS come on top.
extern "C" const char* __tsan_default_options() {
  return "suppressions=" VORN_DDS_TSAN_SUPPRESSIONS;
}
#endif

namespace vorn_dds_test {

vorn::TransformStampedMsg exactTransform() {
  vorn::TransformStampedMsg t;
  // Above 2^31, so a detour through a signed 32-bit integer would show.
  t.header.seq = 4000000001u;
  t.header.stamp = vorn::Time(1700000123, 987654321);
  t.header.frame_id = "odom";
  t.child_frame_id = "base_link";
  t.transform.translation = {0.1, 1.0 / 3.0, -1e-300};
  // The squares add up to 0.95, not 1, so dividing by n is what makes the rotation a unit
  // quaternion.
  const double n = std::sqrt(0.1 * 0.1 + 0.2 * 0.2 + 0.3 * 0.3 + 0.9 * 0.9);
  t.transform.rotation = {0.1 / n, -0.2 / n, 0.3 / n, 0.9 / n};
  return t;
}

vorn::TransformStampedMsg link(const std::string& parent, const std::string& child, uint32_t sec,
                               double x) {
  vorn::TransformStampedMsg t;
  t.header.seq = 0;
  t.header.stamp = vorn::Time(sec, 0);
  t.header.frame_id = parent;
  t.child_frame_id = child;
  t.transform.translation = {x, 0.0, 0.0};
  t.transform.rotation = {0.0, 0.0, 0.0, 1.0};
  return t;
}

bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    // The deadline is looked at after the condition, so the condition is tried at least once even
    // with a timeout of zero.
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

Peer::Peer(uint32_t domain_id, const std::string& prefix, const std::string& script)
    : Peer({VORN_DDS_TEST_PEER, std::to_string(domain_id), prefix, script}) {}

std::vector<std::string> Peer::hostileWriter(uint32_t domain_id, const std::string& topic,
                                             std::size_t count) {
  return {VORN_DDS_TEST_HOSTILE, std::to_string(domain_id), topic, std::to_string(count)};
}

Peer::Peer(const std::vector<std::string>& command) {
  // A peer that died makes a write to it fail with an error, not end this process.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2];
  int out[2];
  if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe failed");
  std::vector<char*> argv;
  for (const std::string& word : command) argv.push_back(const_cast<char*>(word.c_str()));
  argv.push_back(nullptr);
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // A peer never outlives the test that started it, even one that crashed.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    dup2(in[0], STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    // The child drops the original pipe ends once they are duplicated: holding in[1] itself, it
    // would never see the end of its input.
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    execv(argv[0], argv.data());
    // Reached only when execv fails: the child leaves without running the parent's exit handlers,
    // and exitStatus() gives 127.
    _exit(127);
  }
  close(in[0]);
  // With the parent's copy of the writing end closed, read() returns 0 once the peer has ended.
  close(out[1]);
  to_peer_ = in[1];
  from_peer_ = out[0];
}

Peer::~Peer() {
  // Killing first keeps the wait in exitStatus() from blocking on a peer that still runs; both do
  // nothing once the peer is reaped.
  kill();
  exitStatus();
  if (to_peer_ >= 0) close(to_peer_);
  if (from_peer_ >= 0) close(from_peer_);
}

std::string Peer::readLine(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // One read may bring several lines, so those left over from an earlier call are handed out
    // before any waiting.
    const std::size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      std::string line = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      return line;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return {};
    pollfd readable{from_peer_, POLLIN, 0};
    // A timeout or an interrupted poll goes round again, and the deadline above decides.
    if (::poll(&readable, 1, static_cast<int>(left.count())) <= 0) continue;
    char chunk[256];
    const ssize_t got = read(from_peer_, chunk, sizeof chunk);
    if (got <= 0) return {};
    pending_.append(chunk, static_cast<std::size_t>(got));
  }
}

void Peer::say(const std::string& line) {
  const std::string text = line + "\n";
  if (write(to_peer_, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    throw std::runtime_error("cannot talk to the peer");
  }
}

void Peer::kill() { signal(SIGKILL); }

void Peer::signal(int number) {
  // Without this check a pid_ of -1 would signal every process the user may signal.
  if (pid_ > 0) ::kill(pid_, number);
}

int Peer::exitStatus() {
  if (pid_ <= 0) return -1;
  int status = 0;
  waitpid(pid_, &status, 0);
  // The system may give a reaped pid to another process, so it is forgotten here; a second call
  // returns -1.
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

LogCapture::LogCapture() { console_bridge::useOutputHandler(this); }

LogCapture::~LogCapture() { console_bridge::restorePreviousOutputHandler(); }

void LogCapture::log(const std::string& text, console_bridge::LogLevel, const char*, int) {
  std::lock_guard<std::mutex> lock(mutex_);
  lines_.push_back(text);
}

std::size_t LogCapture::count(const std::string& part) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::size_t n = 0;
  for (const std::string& line : lines_) n += line.find(part) != std::string::npos ? 1 : 0;
  return n;
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lines_;
}

}  // namespace vorn_dds_test
