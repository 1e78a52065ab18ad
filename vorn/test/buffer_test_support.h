// Helpers shared by the buffer's tests: a record builder, a log handler that keeps every message
// the buffer sends, and a watchdog that turns a deadlock into a failed run.
#ifndef VORN_TEST_BUFFER_TEST_SUPPORT_H
#define VORN_TEST_BUFFER_TEST_SUPPORT_H

#include <console_bridge/console.h>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vorn/buffer_core.h"

namespace vorn_test {

// A record from `parent` to `child` at `sec` seconds.
inline vorn::TransformStampedMsg transformAt(const std::string& parent, const std::string& child,
                                             double sec, vorn::Vector3Msg translation = {0, 0, 0},
                                             vorn::QuaternionMsg rotation = {0, 0, 0, 1}) {
  vorn::TransformStampedMsg msg;
  msg.header.seq = 0;
  msg.header.stamp = vorn::Time::fromSec(sec);
  msg.header.frame_id = parent;
  msg.child_frame_id = child;
  msg.transform.translation = translation;
  msg.transform.rotation = rotation;
  return msg;
}

// While alive, receives every console_bridge message at every level in place of the previous
// handler, exactly as a user's own handler would.
class LogCapture : public console_bridge::OutputHandler {
 public:
  struct Entry {
    std::string text;
    console_bridge::LogLevel level;
    std::string file;
    int line;
  };

  LogCapture() : previous_level_(console_bridge::getLogLevel()) {
    console_bridge::useOutputHandler(this);
    console_bridge::setLogLevel(console_bridge::CONSOLE_BRIDGE_LOG_DEBUG);
  }
  ~LogCapture() override {
    console_bridge::restorePreviousOutputHandler();
    console_bridge::setLogLevel(previous_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  void log(const std::string& text, console_bridge::LogLevel level, const char* filename,
           int line) override {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back({text, level, filename, line});
  }

  std::vector<Entry> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Entry> taken;
    taken.swap(entries_);
    return taken;
  }

  // The texts taken so far, after checking that each came from one of the buffer's source units,
  // named relative to the project, at `level`.
  std::vector<std::string> takeTexts(console_bridge::LogLevel level) {
    std::vector<std::string> texts;
    for (const Entry& entry : take()) {
      EXPECT_EQ(entry.level, level) << entry.text;
      // Named relative to the project, not with the path of the machine that built it.
      EXPECT_EQ(entry.file.rfind("vorn/src/", 0), 0u) << entry.file;
      EXPECT_GT(entry.line, 0) << entry.text;
      texts.push_back(entry.text);
    }
    return texts;
  }

 private:
  console_bridge::LogLevel previous_level_;
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

// Aborts the test program, naming `what`, unless destroyed within `limit`: a deadlock ends the
// run with a message instead of hanging it. The limit is far beyond any honest run, sanitizers
// included; it measures nothing.
class Watchdog {
 public:
  Watchdog(std::string what, std::chrono::seconds limit)
      : thread_([this, what = std::move(what), limit] {
          std::unique_lock<std::mutex> lock(mutex_);
          if (!finished_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "Watchdog: %s did not finish within %lld s; deadlock?\n",
                         what.c_str(), static_cast<long long>(limit.count()));
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      done_ = true;
    }
    finished_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable finished_;
  bool done_ = false;
  std::thread thread_;  // last, so that it starts once the members above exist
};

}  // namespace vorn_test

#endif  // VORN_TEST_BUFFER_TEST_SUPPORT_H
