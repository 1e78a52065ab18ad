// `vorn view` under load: 100 links at 1 kHz from a sender in this process (one sample of 100
// transforms each millisecond) into the real program, with four WebSocket clients, one of which
// subscribes and then never reads. Each figure is measured against its own baseline in the same
// run:
//
//   lag                   stamp to arrival at the healthy clients, in the run's first and last
//                         second: the receiver keeps up when the last is no larger than the first
//                         (plus 20 ms)
//   updates per link      the fewest distinct newest transforms per second any healthy client got
//                         of any link: at least 30
//   stalled client        dropped by the server, with its one stderr line
//   CPU per transform     the CPU time of `vorn view` with its clients per transform sent, against
//                         the receiver alone (`vorn monitor`, which only receives into a buffer)
//                         under the same stream
//
//   vorn_view_bench [--seconds N]      N seconds per run (default 6), two runs
//
// Every process runs on the loopback network with the repo's loopback-only configuration, on a
// domain id and topic prefix of this process, and the server listens on 127.0.0.1 only.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <nlohmann/json.hpp>

#include "vorn_dds/vorn_dds.h"

extern char** environ;

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kLinks = 100;
constexpr int kRateHz = 1000;
constexpr int kHealthyClients = 3;

int64_t wallNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A program started with its stdout and stderr in files.
struct Child {
  pid_t pid = -1;
  std::string out;
  std::string err;
};

Child spawnProgram(const std::vector<std::string>& words, const std::string& name) {
  Child child;
  child.out = "/tmp/vorn_view_bench." + std::to_string(getpid()) + "." + name + ".out";
  child.err = child.out.substr(0, child.out.size() - 4) + ".err";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, child.out.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, child.err.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  std::vector<std::string> copy = words;
  std::vector<char*> argv;
  for (std::string& word : copy) argv.push_back(word.data());
  argv.push_back(nullptr);
  if (posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), environ) != 0)
    child.pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return child;
}

std::string readAll(const std::string& path) {
  std::ifstream file(path);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// cpuSeconds(pid): user and system time the process used so far.
double cpuSeconds(pid_t pid) {
  const std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
    if (i == 15) break;
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void finish(const Child& child) {
  kill(child.pid, SIGINT);
  waitpid(child.pid, nullptr, 0);
}

// The sender: one sample of every link per millisecond, stamped with the wall clock.
class Stream {
 public:
  Stream(vorn::dds::Domain& domain, const std::string& prefix)
      : sender_(domain, {prefix, "bench"}) {}

  // run(duration): sends for `duration`; the number of transforms sent.
  uint64_t run(std::chrono::nanoseconds duration) {
    std::vector<vorn::TransformStampedMsg> batch(kLinks);
    for (int i = 0; i < kLinks; ++i) {
      batch[i].header.seq = 0;
      batch[i].header.frame_id = "map";
      batch[i].child_frame_id = "link" + std::to_string(i);
      batch[i].transform.rotation = {0, 0, 0, 1};
    }
    uint64_t sent = 0;
    const auto start = Clock::now();
    for (auto next = start; next < start + duration;
         next += std::chrono::microseconds(1000000 / kRateHz)) {
      std::this_thread::sleep_until(next);
      const int64_t now = wallNs();
      for (int i = 0; i < kLinks; ++i) {
        batch[i].header.stamp = vorn::Time(static_cast<uint32_t>(now / 1000000000),
                                           static_cast<uint32_t>(now % 1000000000));
        batch[i].transform.translation = {static_cast<double>(sent), static_cast<double>(i), 0};
      }
      sender_.send(batch);
      sent += kLinks;
    }
    return sent;
  }

  bool waitForReceiver() { return sender_.waitForReceivers(1, 10s); }

 private:
  vorn::dds::TransformSender sender_;
};

// One WebSocket client of the server, on a thread of its own.
class Client {
 public:
  Client(uint16_t port, bool stalled) : stalled_(stalled), thread_([this, port] { run(port); }) {}
  ~Client() {
    stop_ = true;
    beast::error_code ignored;
    if (socket_) socket_->shutdown(tcp::socket::shutdown_both, ignored);
    thread_.join();
  }

  // updates(link) for the healthy: the distinct stamps received of each link.
  std::map<std::string, uint64_t> updates() {
    std::lock_guard<std::mutex> lock(mutex_);
    return updates_;
  }
  // lags(first): the arrival lags in ns of the first (or the last) second of the run.
  std::vector<int64_t> lags(bool first) {
    std::lock_guard<std::mutex> lock(mutex_);
    return first ? first_lags_ : last_lags_;
  }
  void markLastSecond() {
    std::lock_guard<std::mutex> lock(mutex_);
    last_second_ = true;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    updates_.clear();
  }
  bool closedByServer() const { return closed_; }

 private:
  void run(uint16_t port) {
    try {
      boost::asio::io_context io;
      websocket::stream<tcp::socket> ws(io);
      socket_ = &ws.next_layer();
      ws.next_layer().open(tcp::v4());
      // A small receive window, set before the connection's window is agreed: the server's
      // writes to the stalled client stall soon.
      if (stalled_) ws.next_layer().set_option(boost::asio::socket_base::receive_buffer_size(4096));
      ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), port});
      ws.set_option(websocket::stream_base::decorator([](websocket::request_type& request) {
        request.set(beast::http::field::sec_websocket_protocol, "foxglove.websocket.v1");
      }));
      ws.handshake("127.0.0.1", "/");
      ws.text(true);
      ws.write(boost::asio::buffer(
          std::string(R"({"op":"subscribe","subscriptions":[{"id":1,"channelId":1}]})")));
      if (stalled_) {
        while (!stop_) std::this_thread::sleep_for(50ms);
        return;
      }
      std::map<std::string, int64_t> newest;
      const auto started = Clock::now();
      while (!stop_) {
        beast::flat_buffer buffer;
        ws.read(buffer);
        if (ws.got_text()) continue;
        const std::string frame = beast::buffers_to_string(buffer.data());
        if (frame.size() < 13 || frame[0] != 1) continue;
        const nlohmann::json message = nlohmann::json::parse(frame.substr(13));
        const int64_t now = wallNs();
        std::lock_guard<std::mutex> lock(mutex_);
        const bool first_second = Clock::now() - started < 1s;
        for (const nlohmann::json& transform : message["transforms"]) {
          const int64_t stamp = transform["timestamp"]["sec"].get<int64_t>() * 1000000000 +
                                transform["timestamp"]["nsec"].get<int64_t>();
          int64_t& last = newest[transform["child_frame_id"].get<std::string>()];
          if (stamp != last) ++updates_[transform["child_frame_id"].get<std::string>()];
          last = stamp;
          if (first_second) first_lags_.push_back(now - stamp);
          if (last_second_) last_lags_.push_back(now - stamp);
        }
      }
    } catch (const std::exception&) {
      closed_ = !stop_;
    }
  }

  bool stalled_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> closed_{false};
  tcp::socket* socket_ = nullptr;
  std::mutex mutex_;
  std::map<std::string, uint64_t> updates_;
  std::vector<int64_t> first_lags_;
  std::vector<int64_t> last_lags_;
  bool last_second_ = false;
  std::thread thread_;
};

double median(std::vector<int64_t> values) {
  if (values.empty()) return 0;
  std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
  return static_cast<double>(values[values.size() / 2]) * 1e-6;
}

uint16_t portOf(const Child& view) {
  for (int tries = 0; tries < 200; ++tries) {
    const std::string out = readAll(view.out);
    const std::size_t at = out.find("ws://127.0.0.1:");
    if (at != std::string::npos) return static_cast<uint16_t>(std::stoi(out.substr(at + 15)));
    std::this_thread::sleep_for(50ms);
  }
  return 0;
}

const char* verdict(bool ok) { return ok ? "ok" : "FAILED"; }

}  // namespace

int main(int argc, char** argv) {
  double seconds = 6;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--seconds") seconds = std::max(2.0, std::atof(argv[i + 1]));
  setenv("CYCLONEDDS_URI", "file://" VORN_DDS_LOOPBACK_CONFIG, 1);
  const std::string domain_id = std::to_string(10 + getpid() % 200);
  const std::string prefix = "vb" + std::to_string(getpid()) + "_";
  vorn::dds::Domain domain(static_cast<uint32_t>(std::stoi(domain_id)));
  Stream stream(domain, prefix);
  const auto duration =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds));
  const std::vector<std::string> network = {"--domain", domain_id, "--prefix", prefix};

  // The baseline: the receiver alone, under the same stream.
  std::vector<std::string> monitor_words = {VORN_PROGRAM, "monitor"};
  monitor_words.insert(monitor_words.end(), network.begin(), network.end());
  const Child monitor = spawnProgram(monitor_words, "monitor");
  stream.waitForReceiver();
  const double monitor_start = cpuSeconds(monitor.pid);
  const uint64_t monitor_sent = stream.run(duration);
  const double monitor_cpu = cpuSeconds(monitor.pid) - monitor_start;
  finish(monitor);
  std::this_thread::sleep_for(500ms);

  // The server with its clients.
  std::vector<std::string> view_words = {VORN_PROGRAM, "view", "--port", "0"};
  view_words.insert(view_words.end(), network.begin(), network.end());
  const Child view = spawnProgram(view_words, "view");
  const uint16_t port = portOf(view);
  if (port == 0) {
    std::fprintf(stderr, "vorn view did not start: %s\n", readAll(view.err).c_str());
    return 1;
  }
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kHealthyClients; ++i)
    clients.push_back(std::make_unique<Client>(port, false));
  Client stalled(port, true);
  stream.waitForReceiver();
  std::this_thread::sleep_for(200ms);
  for (auto& client : clients) client->clear();
  const double view_start = cpuSeconds(view.pid);
  std::thread marker([&] {
    std::this_thread::sleep_for(duration - 1s);
    for (auto& client : clients) client->markLastSecond();
  });
  const uint64_t view_sent = stream.run(duration);
  const double view_cpu = cpuSeconds(view.pid) - view_start;
  marker.join();

  double fewest = 1e18;
  std::vector<int64_t> first_lags;
  std::vector<int64_t> last_lags;
  for (auto& client : clients) {
    const auto updates = client->updates();
    for (int i = 0; i < kLinks; ++i) {
      const auto found = updates.find("link" + std::to_string(i));
      fewest = std::min(fewest, found == updates.end() ? 0.0 : found->second / seconds);
    }
    const auto first = client->lags(true);
    const auto last = client->lags(false);
    first_lags.insert(first_lags.end(), first.begin(), first.end());
    last_lags.insert(last_lags.end(), last.begin(), last.end());
  }
  clients.clear();
  finish(view);
  const std::string view_err = readAll(view.err);
  const bool dropped = view_err.find("vorn view: dropped 127.0.0.1:") != std::string::npos;

  const double per_monitor = monitor_cpu / static_cast<double>(monitor_sent) * 1e9;
  const double per_view = view_cpu / static_cast<double>(view_sent) * 1e9;
  std::printf("vorn view: %d links at %d Hz, %d healthy clients and 1 stalled, %.0f s a run\n",
              kLinks, kRateHz, kHealthyClients, seconds);
  std::printf("  %-34s %10.2f ms  first second %.2f ms  %s\n", "lag, last second (median)",
              median(last_lags), median(first_lags),
              verdict(!last_lags.empty() && median(last_lags) <= median(first_lags) + 20));
  std::printf("  %-34s %10.1f /s  at least 30  %s\n", "updates per link, fewest", fewest,
              verdict(fewest >= 30));
  std::printf("  %-34s %10s     %s\n", "stalled client dropped", dropped ? "yes" : "no",
              verdict(dropped));
  std::printf("  %-34s %10.0f ns  receiver alone %.0f ns  ratio %.2f\n", "CPU per transform",
              per_view, per_monitor, per_view / per_monitor);
  for (const Child* child : {&monitor, &view}) {
    std::remove(child->out.c_str());
    std::remove(child->err.c_str());
  }
  return 0;
}
