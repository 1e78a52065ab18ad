// receiver: the other half of the example pair. It receives every transform on the domain into
// its own buffer and prints, for every new stamp, where the lidar is in the odom frame: the
// composition of the sender's moving odom -> base_link link and its static base_link -> lidar.
//
//   receiver [--prefix P] [--count N]
//
// Defaults: no prefix, printing until interrupted (Ctrl-C). The domain id comes from
// VORN_DOMAIN_ID (0 when unset); the prefix must be the sender's.
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <iomanip>
#include <iostream>
#include <mutex>
#include <string>

#include "vorn/buffer_core.h"
#include "vorn_dds/vorn_dds.h"

namespace {

volatile std::sig_atomic_t g_interrupted = 0;

void onInterrupt(int) { g_interrupted = 1; }

int usage(const char* problem) {
  std::cerr << "receiver: " << problem << "\nusage: receiver [--prefix P] [--count N]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string prefix;
  long count = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) return usage(("missing value after " + option).c_str());
    const char* value = argv[++i];
    if (option == "--prefix") {
      prefix = value;
    } else if (option == "--count") {
      count = std::atol(value);
      if (count <= 0) return usage("--count needs a positive number of lines");
    } else {
      return usage(("unknown option " + option).c_str());
    }
  }
  std::signal(SIGINT, onInterrupt);
  std::signal(SIGTERM, onInterrupt);

  try {
    vorn::BufferCore buffer(vorn::Duration(10.0));
    // Woken after every sample the receiver inserted; the main thread then looks the chain up.
    std::mutex mutex;
    std::condition_variable changed;
    uint64_t samples = 0;
    vorn::dds::TransformReceiverOptions options;
    options.prefix = prefix;
    options.on_batch = [&](const vorn::dds::ReceivedBatch&) {
      std::lock_guard<std::mutex> lock(mutex);
      ++samples;
      changed.notify_one();
    };
    vorn::dds::Domain domain;
    vorn::dds::TransformReceiver receiver(buffer, domain, options);
    std::cerr << "domain " << domain.id() << ": waiting for odom -> lidar" << std::endl;

    std::cout << std::fixed << std::setprecision(3);
    uint32_t printed_stamp = 0;
    uint64_t seen = 0;
    for (long lines = 0; !g_interrupted && (count < 0 || lines < count);) {
      {
        std::unique_lock<std::mutex> lock(mutex);
        // A bounded wait, so that Ctrl-C ends the program even when nothing arrives.
        changed.wait_for(lock, std::chrono::milliseconds(200), [&] { return samples != seen; });
        seen = samples;
      }
      if (!buffer.canTransform("odom", "lidar", vorn::Time())) continue;
      const vorn::TransformStampedMsg lidar = buffer.lookupTransform("odom", "lidar", vorn::Time());
      if (lidar.header.stamp.sec == printed_stamp) continue;
      printed_stamp = lidar.header.stamp.sec;
      const vorn::Vector3Msg& t = lidar.transform.translation;
      const vorn::QuaternionMsg& r = lidar.transform.rotation;
      std::cout << "odom -> lidar at " << printed_stamp << " s: translation (" << t.x << ", " << t.y
                << ", " << t.z << "), rotation (" << r.x << ", " << r.y << ", " << r.z << ", "
                << r.w << ")" << std::endl;
      ++lines;
    }
  } catch (const std::exception& error) {
    std::cerr << "receiver: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
