/*
 * Turns the listening options into a DDS domain and an end time, and runs the receiver until that
 * time, a signal or a stop() call. SIGINT and SIGTERM only set a flag, which the sleeps and
 * LiveSession::run look at between short waits. The session has no receiving thread: batches are
 * handed to the callback while run() or drain() polls on the caller's thread. A caller that must
 * not lose delivered samples calls drain() after run(); it ignores the signal flag, so it still
 * works after Ctrl-C.
 */
#include "live.h"

#include <signal.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "command.h"

namespace vorn_cli {

namespace {

volatile std::sig_atomic_t g_stop_requested = 0;

// A handler may do very little safely, so it just stores the flag. Nothing here clears it: after
// one signal, every later sleep returns false at once.
extern "C" void requestStop(int) { g_stop_requested = 1; }

constexpr auto kPollSlice = std::chrono::milliseconds(100);
// How long a drain waits for one more sample before it takes the readers for empty.
constexpr auto kDrainQuiet = std::chrono::milliseconds(10);

}  // namespace

void addNetworkOptions(CLI::App& app, ListenOptions& options) {
  app.add_option("--domain", options.domain, "DDS domain id, 0 to 230")
      ->check(CLI::Range(0, static_cast<int>(vorn::dds::kMaxDomainId)))
      ->default_str("$VORN_DOMAIN_ID, else 0");
  app.add_option("--prefix", options.prefix,
                 "Topic prefix, to keep one robot's tree apart from another's on one domain");
}

void addListenOptions(CLI::App& app, ListenOptions& options, double default_duration) {
  addNetworkOptions(app, options);
  options.duration = default_duration;
  app.add_option("--duration", options.duration, "Seconds to listen; 0 listens until Ctrl-C")
      ->check(numberWithin(0, 1e9));
}

vorn::dds::Domain domainFor(const ListenOptions& options) {
  if (options.domain < 0) return vorn::dds::Domain();
  return vorn::dds::Domain(static_cast<uint32_t>(options.domain));
}

std::chrono::steady_clock::time_point listenEnd(const ListenOptions& options) {
  // Zero means no end, and the negated test sends NaN the same way. The largest --duration, 1e9 s,
  // is 1e18 ns and still fits a 64-bit count.
  if (!(options.duration > 0)) return std::chrono::steady_clock::time_point::max();
  return std::chrono::steady_clock::now() +
         std::chrono::duration_cast<std::chrono::steady_clock::duration>(
             std::chrono::duration<double>(options.duration));
}

StopSignal::StopSignal() {
  // A static local runs its initialiser once, so further StopSignal objects do not install the
  // handlers again.
  static const bool installed = [] {
    struct sigaction action = {};
    action.sa_handler = requestStop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    return true;
  }();
  (void)installed;
}

bool StopSignal::requested() { return g_stop_requested != 0; }

bool StopSignal::sleepFor(std::chrono::nanoseconds duration) {
  return sleepUntil(std::chrono::steady_clock::now() + duration);
}

// True when the end was reached, false when a stop was requested. The sleep is cut into slices
// because sleep_for may carry on after a signal; a stop is noticed within about 100 ms.
bool StopSignal::sleepUntil(std::chrono::steady_clock::time_point end) {
  while (!requested()) {
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return true;
    std::this_thread::sleep_for(std::min<std::chrono::nanoseconds>(left, kPollSlice));
  }
  return false;
}

LiveSession::LiveSession(const ListenOptions& options, vorn::BufferCore& buffer,
                         std::function<void(const vorn::dds::ReceivedBatch&)> on_batch)
    : options_(options), domain_(domainFor(options)) {
  vorn::dds::TransformReceiverOptions receiver_options;
  receiver_options.prefix = options.prefix;
  receiver_options.own_thread = false;
  receiver_options.depth = options.depth;
  receiver_options.on_batch = std::move(on_batch);
  receiver_ = std::make_unique<vorn::dds::TransformReceiver>(buffer, domain_, receiver_options);
}

void LiveSession::run(std::chrono::milliseconds period, const std::function<void()>& tick,
                      bool tick_at_end) {
  const auto end = listenEnd(options_);
  auto next_tick = std::chrono::steady_clock::now() + period;
  while (!StopSignal::requested() && !stopped_) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) break;
    if (now >= next_tick) {
      if (tick) tick();
      next_tick += period;
      // After a long delay the missed ticks are dropped, not made up in a burst: with a 200 ms
      // period, a tick due at 1000 ms but run at 1500 ms is followed by one at 1700 ms.
      if (next_tick < now) next_tick = now + period;
      // Back to the loop condition first, since the tick itself may have called stop().
      continue;
    }
    const auto wait =
        std::min({next_tick - now, end - now,
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(kPollSlice)});
    receiver_->poll(wait);
  }
  if (stopped_) return;
  // What arrived before the stop is still taken in.
  receiver_->poll(std::chrono::nanoseconds::zero());
  if (tick_at_end && tick) tick();
}

// True once the readers are empty, false when the limit passes first or the session was stopped,
// even by a callback during the drain.
bool LiveSession::drain(std::chrono::nanoseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!stopped_) {
    const auto left = end - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds::zero()) return false;
    // A poll takes in everything present before it returns (within its timeout); one that
    // handled nothing in a short wait found the readers empty.
    if (receiver_->poll(std::min<std::chrono::nanoseconds>(left, kDrainQuiet)) == 0) return true;
  }
  return false;
}

std::string LiveSession::silenceHint() const {
  const char* uri = std::getenv("CYCLONEDDS_URI");
  // The id comes from the domain, not from the options, where a negative value only means that
  // none was given.
  return "heard nothing on domain " + std::to_string(domain_.id()) + " with prefix '" +
         options_.prefix + "' (CYCLONEDDS_URI " + (uri ? "'" + std::string(uri) + "'" : "unset") +
         "): senders must use the same --domain and --prefix, on a network CYCLONEDDS_URI reaches";
}

double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace vorn_cli
