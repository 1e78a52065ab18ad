// What the vorn_dds tests share: a domain and topic prefix of the test process's own, the
// transforms the peer program sends, a peer process to talk to, and a capture of log lines.
#ifndef VORN_DDS_TEST_DDS_TEST_SUPPORT_H
#define VORN_DDS_TEST_DDS_TEST_SUPPORT_H

#include <console_bridge/console.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "vorn/transform_msgs.h"

namespace vorn_dds_test {

// A domain id of this process's own, from its pid: ctest runs tests in parallel, and other DDS
// programs may run on this machine. The topic prefix below keeps two processes that still meet
// on one id apart.
inline uint32_t testDomainId() { return 10 + static_cast<uint32_t>(getpid()) % 200; }
inline std::string testPrefix() { return "t" + std::to_string(getpid()) + "_"; }

// A transform whose every field has bits that a float or decimal detour would change.
vorn::TransformStampedMsg exactTransform();

// A plain link parent -> child at `sec` seconds, translated by x.
vorn::TransformStampedMsg link(const std::string& parent, const std::string& child, uint32_t sec,
                               double x);

// waitUntil(condition, timeout): polls `condition` until it holds or `timeout` passes.
bool waitUntil(const std::function<bool()>& condition,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

// The program vorn_dds_test_peer running one script, talked to by lines on its standard input
// and output. Killed, if still running, when destroyed.
class Peer {
 public:
  Peer(uint32_t domain_id, const std::string& prefix, const std::string& script);
  // Peer(command): runs another program, `command` being its path and arguments.
  explicit Peer(const std::vector<std::string>& command);
  // hostileWriter(domain_id, topic, count): the command of vorn_dds_test_hostile, which sends
  // samples beyond the bounds on `topic`, one of `count` transforms among them (see
  // hostile_writer.c).
  static std::vector<std::string> hostileWriter(uint32_t domain_id, const std::string& topic,
                                                std::size_t count);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  // readLine(timeout): the next line the peer printed, without its line feed; empty after
  // `timeout` or at its end.
  std::string readLine(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
  void say(const std::string& line);
  // kill(): ends the peer at once (SIGKILL), as a crash would.
  void kill();
  // signal(number): sends signal `number` to the peer: SIGSTOP stops it as a debugger would,
  // SIGCONT lets it go on.
  void signal(int number);
  // exitStatus(): waits for the peer to end; its exit status, or -1 when it did not exit.
  int exitStatus();

 private:
  pid_t pid_ = -1;
  int to_peer_ = -1;
  int from_peer_ = -1;
  std::string pending_;
};

// Collects every log line while it lives.
class LogCapture : public console_bridge::OutputHandler {
 public:
  LogCapture();
  ~LogCapture() override;
  void log(const std::string& text, console_bridge::LogLevel level, const char* filename,
           int line) override;
  // count(part): lines holding `part`.
  std::size_t count(const std::string& part) const;
  std::vector<std::string> lines() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace vorn_dds_test

#endif  // VORN_DDS_TEST_DDS_TEST_SUPPORT_H
