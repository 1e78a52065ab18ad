// vorn_dds_host_node: one host's part in the scenarios of the test bed. It sends and receives on
// the domain of VORN_DOMAIN_ID with the Cyclone configuration of CYCLONEDDS_URI (both set by
// `bed.sh exec`), and answers commands on its standard input with lines a test reads.
//
//   vorn_dds_host_node NAME [--moving N --rate HZ] [--static N] [--receive] [--best-effort]
//
//   --moving N --rate HZ  sends N links NAME -> NAME_m<i> as one batch, HZ times a second, from
//                         the start until "stop", "quit" or the end of its input, for two
//                         minutes at most; a send that throws says "send failed: ...". Batch k
//                         (from 0) is stamped with the wall clock and carries seq k and the
//                         translation (k, i, 0), so a receiver can tell a wrong transform and
//                         count the batches it missed. The sending thread asks for real-time
//                         priority, as a robot's control loop would, so that other work on the
//                         machine (scenarios run side by side) does not preempt it mid-send and
//                         pass for a send that waited.
//   --static N            offers N static links NAME -> NAME_s<i> at x = i
//   --receive             inserts everything received into a buffer
//   --best-effort         sends and receives best effort: nothing lost is sent again
//
// It prints "up" once everything is made. Commands, one a line:
//   sends                          "sends count=C max_us=M p999_us=P over_5ms=O batches=B": this
//                                  process's send times so far, and the batches it sent since
//                                  its start
//   reset-sends                    forgets the send times, "reset"
//   stop                           stops sending, then answers like "sends"
//   have MS MOVING STATIC NAME...  waits at most MS ms until the buffer answers, for every NAME,
//                                  NAME -> NAME_m<i> with a stamp of the last second for every
//                                  i < MOVING and NAME -> NAME_s<i> for every i < STATIC:
//                                  "have ok MS_TAKEN" or "have missing FRAME"
//   seen NAME                      "seen NAME batches=B first=F last=L missing=M wrong=W
//                                  delay_avg_ms=A delay_max_ms=X gaps=G": the batches received
//                                  from the moving sender NAME (first and last seq, batches
//                                  between them never received, transforms whose values or whose
//                                  batch's sample number do not match their batch, receive time
//                                  minus stamp over the batches since the last "seen"), and the
//                                  gaps the receiver itself counted for that sender
//   quit                           stops sending and exits
#include <pthread.h>
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vorn/buffer_core.h"
#include "vorn_dds/vorn_dds.h"

namespace {

constexpr const char* kPrefix = "bed/";
// The longest a node sends, whatever its test does: every scenario is over well before.
constexpr auto kMaxSending = std::chrono::minutes(2);

int64_t wallNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

vorn::Time timeOf(int64_t ns) {
  return vorn::Time(static_cast<uint32_t>(ns / 1000000000), static_cast<uint32_t>(ns % 1000000000));
}

int64_t nanosecondsOf(const vorn::Time& t) {
  return static_cast<int64_t>(t.sec) * 1000000000 + t.nsec;
}

vorn::TransformStampedMsg makeLink(const std::string& parent, const std::string& child,
                                   int64_t stamp_ns, uint32_t seq, double x, double y) {
  vorn::TransformStampedMsg t;
  t.header.seq = seq;
  t.header.stamp = timeOf(stamp_ns);
  t.header.frame_id = parent;
  t.child_frame_id = child;
  t.transform.translation = {x, y, 0.0};
  t.transform.rotation = {0.0, 0.0, 0.0, 1.0};
  return t;
}

// Send times of one sender thread, read by the command loop.
class SendTimes {
 public:
  void add(int64_t ns) {
    std::lock_guard<std::mutex> lock(mutex_);
    times_.push_back(ns);
    ++batches_;
  }
  void reset() {
    std::lock_guard<std::mutex> lock(mutex_);
    times_.clear();
  }
  std::string summary() {
    std::vector<int64_t> times;
    uint64_t batches;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      times = times_;
      batches = batches_;
    }
    std::sort(times.begin(), times.end());
    const auto at = [&](double p) {
      return times.empty() ? 0 : times[static_cast<std::size_t>(p * (times.size() - 1))] / 1000;
    };
    const auto over =
        std::count_if(times.begin(), times.end(), [](int64_t t) { return t > 5000000; });
    return "sends count=" + std::to_string(times.size()) + " max_us=" + std::to_string(at(1.0)) +
           " p999_us=" + std::to_string(at(0.999)) + " over_5ms=" + std::to_string(over) +
           " batches=" + std::to_string(batches);
  }

 private:
  std::mutex mutex_;
  std::vector<int64_t> times_;
  uint64_t batches_ = 0;
};

// What one sender's batches looked like on arrival.
struct Seen {
  std::vector<bool> seqs;  // by seq: received
  uint64_t batches = 0;
  uint64_t wrong = 0;
  double delay_sum_ms = 0;
  double delay_max_ms = 0;
  uint64_t delays = 0;
};

class Observations {
 public:
  void note(const vorn::dds::ReceivedBatch& batch) {
    if (batch.is_static || batch.transforms.empty()) return;
    const uint32_t seq = batch.transforms.front().header.seq;
    // The sender numbers its samples from 1, and this program sends batch `seq` as one sample.
    uint64_t wrong = batch.sample_number == uint64_t{seq} + 1 ? 0 : batch.transforms.size();
    for (std::size_t i = 0; i < batch.transforms.size(); ++i) {
      const vorn::TransformStampedMsg& t = batch.transforms[i];
      const bool right = t.header.seq == seq && t.transform.translation.x == seq &&
                         t.transform.translation.y == static_cast<double>(i) &&
                         t.header.frame_id == batch.authority &&
                         t.child_frame_id == batch.authority + "_m" + std::to_string(i) &&
                         t.header.stamp == batch.transforms.front().header.stamp;
      wrong += right ? 0 : 1;
    }
    const double delay_ms =
        static_cast<double>(batch.receive_time_ns -
                            nanosecondsOf(batch.transforms.front().header.stamp)) *
        1e-6;
    std::lock_guard<std::mutex> lock(mutex_);
    Seen& seen = seen_[batch.authority];
    if (seen.seqs.size() <= seq) seen.seqs.resize(seq + 1, false);
    seen.seqs[seq] = true;
    ++seen.batches;
    seen.wrong += wrong;
    seen.delay_sum_ms += delay_ms;
    seen.delay_max_ms = std::max(seen.delay_max_ms, delay_ms);
    ++seen.delays;
  }

  std::string report(const std::string& name, uint64_t gaps) {
    std::lock_guard<std::mutex> lock(mutex_);
    Seen& seen = seen_[name];
    const auto first = std::find(seen.seqs.begin(), seen.seqs.end(), true);
    const auto last = seen.seqs.size();
    long first_seq = first == seen.seqs.end() ? -1 : first - seen.seqs.begin();
    const auto missing = first == seen.seqs.end() ? 0 : std::count(first, seen.seqs.end(), false);
    const std::string line =
        "seen " + name + " batches=" + std::to_string(seen.batches) +
        " first=" + std::to_string(first_seq) + " last=" + std::to_string(long(last) - 1) +
        " missing=" + std::to_string(missing) + " wrong=" + std::to_string(seen.wrong) +
        " delay_avg_ms=" + std::to_string(seen.delays ? seen.delay_sum_ms / seen.delays : 0.0) +
        " delay_max_ms=" + std::to_string(seen.delay_max_ms) + " gaps=" + std::to_string(gaps);
    seen.delay_sum_ms = 0;
    seen.delay_max_ms = 0;
    seen.delays = 0;
    return line;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, Seen> seen_;
};

// The first frame of NAME's links that the buffer cannot answer (a moving one only with a stamp
// of the last second), or nothing.
std::optional<std::string> missingLink(const vorn::BufferCore& buffer, const std::string& name,
                                       int moving, int fixed) {
  const int64_t fresh_after = wallNanoseconds() - 1000000000;
  for (int i = 0; i < moving; ++i) {
    const std::string child = name + "_m" + std::to_string(i);
    if (!buffer.canTransform(name, child, vorn::Time())) return child;
    const vorn::TransformStampedMsg t = buffer.lookupTransform(name, child, vorn::Time());
    if (nanosecondsOf(t.header.stamp) < fresh_after) return child;
  }
  for (int i = 0; i < fixed; ++i) {
    const std::string child = name + "_s" + std::to_string(i);
    if (!buffer.canTransform(name, child, vorn::Time())) return child;
  }
  return std::nullopt;
}

struct Options {
  std::string name;
  int moving = 0;
  double rate = 0;
  int fixed = 0;
  bool receive = false;
  bool best_effort = false;
};

int usage() {
  std::cerr << "usage: vorn_dds_host_node NAME [--moving N --rate HZ] [--static N] [--receive] "
               "[--best-effort]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  Options options;
  options.name = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool has_value = i + 1 < argc;
    if (arg == "--moving" && has_value) {
      options.moving = std::stoi(argv[++i]);
    } else if (arg == "--rate" && has_value) {
      options.rate = std::stod(argv[++i]);
    } else if (arg == "--static" && has_value) {
      options.fixed = std::stoi(argv[++i]);
    } else if (arg == "--receive") {
      options.receive = true;
    } else if (arg == "--best-effort") {
      options.best_effort = true;
    } else {
      return usage();
    }
  }
  if (options.moving > 0 && options.rate <= 0) return usage();

  vorn::dds::Domain domain;
  vorn::BufferCore buffer(vorn::Duration(10.0));
  Observations observations;
  std::unique_ptr<vorn::dds::TransformReceiver> receiver;
  if (options.receive) {
    vorn::dds::TransformReceiverOptions receiver_options;
    receiver_options.prefix = kPrefix;
    receiver_options.best_effort = options.best_effort;
    receiver_options.on_batch = [&observations](const vorn::dds::ReceivedBatch& batch) {
      observations.note(batch);
    };
    receiver = std::make_unique<vorn::dds::TransformReceiver>(buffer, domain, receiver_options);
  }

  std::unique_ptr<vorn::dds::StaticTransformSender> fixed;
  if (options.fixed > 0) {
    fixed = std::make_unique<vorn::dds::StaticTransformSender>(
        domain, vorn::dds::StaticTransformSenderOptions{kPrefix, options.name});
    std::vector<vorn::TransformStampedMsg> links;
    for (int i = 0; i < options.fixed; ++i) {
      links.push_back(makeLink(options.name, options.name + "_s" + std::to_string(i),
                               wallNanoseconds(), 0, i, 0));
    }
    fixed->send(links);
  }

  SendTimes send_times;
  std::atomic<bool> sending{options.moving > 0};
  std::thread sender_thread;
  std::unique_ptr<vorn::dds::TransformSender> sender;
  if (options.moving > 0) {
    vorn::dds::TransformSenderOptions sender_options;
    sender_options.prefix = kPrefix;
    sender_options.authority = options.name;
    sender_options.best_effort = options.best_effort;
    sender = std::make_unique<vorn::dds::TransformSender>(domain, sender_options);
    sender_thread = std::thread([&] {
      sched_param priority{};
      priority.sched_priority = 10;
      pthread_setschedparam(pthread_self(), SCHED_FIFO, &priority);
      const auto period = std::chrono::nanoseconds(static_cast<int64_t>(1e9 / options.rate));
      auto next = std::chrono::steady_clock::now();
      const auto end = next + kMaxSending;
      for (uint32_t k = 0; sending && next < end; ++k) {
        std::vector<vorn::TransformStampedMsg> batch;
        const int64_t stamp = wallNanoseconds();
        for (int i = 0; i < options.moving; ++i) {
          batch.push_back(
              makeLink(options.name, options.name + "_m" + std::to_string(i), stamp, k, k, i));
        }
        const auto start = std::chrono::steady_clock::now();
        try {
          sender->send(batch);
        } catch (const std::exception& e) {
          std::cout << "send failed: " << e.what() << std::endl;
        }
        send_times.add(std::chrono::duration_cast<std::chrono::nanoseconds>(
                           std::chrono::steady_clock::now() - start)
                           .count());
        next += period;
        std::this_thread::sleep_until(next);
      }
    });
  }
  std::cout << "up" << std::endl;

  std::string line;
  while (std::getline(std::cin, line)) {
    std::vector<std::string> words;
    for (std::size_t at = 0; at < line.size();) {
      const std::size_t end = std::min(line.find(' ', at), line.size());
      if (end > at) words.push_back(line.substr(at, end - at));
      at = end + 1;
    }
    if (words.empty()) continue;
    if (words[0] == "quit") break;
    if (words[0] == "stop") {
      sending = false;
      if (sender_thread.joinable()) sender_thread.join();
      std::cout << send_times.summary() << std::endl;
    } else if (words[0] == "sends") {
      std::cout << send_times.summary() << std::endl;
    } else if (words[0] == "reset-sends") {
      send_times.reset();
      std::cout << "reset" << std::endl;
    } else if (words[0] == "have" && words.size() >= 5) {
      const auto start = std::chrono::steady_clock::now();
      const auto deadline = start + std::chrono::milliseconds(std::stoi(words[1]));
      const int moving = std::stoi(words[2]);
      const int fixed_links = std::stoi(words[3]);
      std::optional<std::string> missing;
      for (std::size_t name = 4; name < words.size(); ++name) {
        while ((missing = missingLink(buffer, words[name], moving, fixed_links)) &&
               std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (missing) break;
      }
      if (missing) {
        std::cout << "have missing " << *missing << std::endl;
      } else {
        std::cout << "have ok "
                  << std::chrono::duration_cast<std::chrono::milliseconds>(
                         std::chrono::steady_clock::now() - start)
                         .count()
                  << std::endl;
      }
    } else if (words[0] == "seen" && words.size() == 2) {
      uint64_t gaps = 0;
      if (receiver) {
        for (const vorn::dds::SenderStats& stats : receiver->senders()) {
          if (stats.authority == words[1] && !stats.is_static) gaps += stats.gaps;
        }
      }
      std::cout << observations.report(words[1], gaps) << std::endl;
    } else {
      std::cout << "unknown command: " << line << std::endl;
    }
  }
  sending = false;
  if (sender_thread.joinable()) sender_thread.join();
  return 0;
}
