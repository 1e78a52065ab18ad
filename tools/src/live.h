// What the live subcommands share: the options that choose the network, a clean stop on SIGINT
// and SIGTERM, and a session that receives into a buffer on the caller's own thread.
//
// A `LiveSession` owns no thread: `run` drives the receiver itself (`poll`), so the buffer, the
// batch callback and the periodic work all run on the calling thread and need no lock. It returns
// when the duration is over or a stop signal arrived, within a tenth of a second.
//
//   vorn_cli::LiveSession session(options, buffer, [&](const vorn::dds::ReceivedBatch& b) { ... });
//   session.run(std::chrono::seconds(1), [&] { printTable(); });
#ifndef VORN_TOOLS_LIVE_H
#define VORN_TOOLS_LIVE_H

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "vorn/buffer_core.h"
#include "vorn_dds/vorn_dds.h"

namespace vorn_cli {

// Which network to use, and for how long.
struct ListenOptions {
  int domain = -1;      // -1: VORN_DOMAIN_ID, else 0
  std::string prefix;   // put before the topic names
  double duration = 0;  // seconds; 0 until stopped
  // Time-varying samples the receiver holds before they are taken in; a burst beyond it loses
  // its oldest samples (counted as gaps of their sender).
  uint32_t depth = vorn::dds::TransformReceiverOptions{}.depth;
};

// addNetworkOptions(app, options): --domain and --prefix. addListenOptions also adds --duration
// with `default_duration` seconds.
void addNetworkOptions(CLI::App& app, ListenOptions& options);
void addListenOptions(CLI::App& app, ListenOptions& options, double default_duration);

// domainFor(options): the DDS domain the options name. Throws `std::invalid_argument` for a
// malformed VORN_DOMAIN_ID.
vorn::dds::Domain domainFor(const ListenOptions& options);

// listenEnd(options): when a session started now ends: after the duration, or never for 0.
std::chrono::steady_clock::time_point listenEnd(const ListenOptions& options);

// Stop requests from SIGINT and SIGTERM. The first `StopSignal` installs the handlers; from then
// on `requested()` tells whether either signal arrived.
class StopSignal {
 public:
  StopSignal();
  // requested(): whether SIGINT or SIGTERM arrived since the handlers were installed.
  static bool requested();
  // sleepFor(duration): sleeps, in slices of at most 0.1 s; false when a stop was requested.
  static bool sleepFor(std::chrono::nanoseconds duration);
  // sleepUntil(end): sleeps until `end`, likewise; false when a stop was requested.
  static bool sleepUntil(std::chrono::steady_clock::time_point end);
};

// Receives the network's transforms into a buffer, on the thread that calls `run`.
class LiveSession {
 public:
  // LiveSession(options, buffer, on_batch): joins the domain and subscribes; `on_batch` sees
  // every received sample after its transforms were offered to `buffer`.
  LiveSession(const ListenOptions& options, vorn::BufferCore& buffer,
              std::function<void(const vorn::dds::ReceivedBatch&)> on_batch = nullptr);

  // run(period, tick): receives until the duration is over or a stop is requested (a signal, or
  // `stop`), calling `tick` every `period` (and once more at the end when `tick_at_end`). What
  // was delivered before a signal or the end of the duration is taken in by one more round.
  void run(std::chrono::milliseconds period, const std::function<void()>& tick,
           bool tick_at_end = false);

  // stop(): makes `run` return at its next check, without the round that takes in what was
  // delivered; for a batch callback that cannot go on (a recording that cannot be written).
  void stop() { stopped_ = true; }

  // drain(limit): takes in what the readers hold until they are empty or `limit` has passed;
  // true when they were found empty. Samples that arrive meanwhile are taken in too.
  bool drain(std::chrono::nanoseconds limit);

  // receiver(): the session's receiver, for what it counted of each sender.
  const vorn::dds::TransformReceiver& receiver() const { return *receiver_; }

  // silenceHint(): what a session that heard nothing tells the user to check, one line naming
  // the domain, the prefix and CYCLONEDDS_URI.
  std::string silenceHint() const;

 private:
  ListenOptions options_;
  bool stopped_ = false;
  StopSignal stop_;
  vorn::dds::Domain domain_;
  std::unique_ptr<vorn::dds::TransformReceiver> receiver_;
};

// nowSeconds(): the wall clock in seconds since the Unix epoch.
double nowSeconds();

}  // namespace vorn_cli

#endif  // VORN_TOOLS_LIVE_H
