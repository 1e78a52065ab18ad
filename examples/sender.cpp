// sender: one half of the example pair. It offers the static link base_link -> lidar, then sends
// the robot's motion odom -> base_link, stamped 1 s, 2 s, 3 s, ... of robot time, one stamp per
// 1/rate seconds of wall time: the robot drives 0.5 m per second along a slow left turn.
// Start `receiver` in another terminal to see the composed odom -> lidar transform.
//
//   sender [--prefix P] [--rate HZ] [--count N]
//
// Defaults: no prefix, 10 stamps per second, sending until interrupted (Ctrl-C). The domain id
// comes from VORN_DOMAIN_ID (0 when unset).
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

#include "vorn_dds/vorn_dds.h"

namespace {

volatile std::sig_atomic_t g_interrupted = 0;

void onInterrupt(int) { g_interrupted = 1; }

vorn::TransformStampedMsg link(const std::string& parent, const std::string& child, uint32_t stamp,
                               double x, double y, double z, double yaw) {
  vorn::TransformStampedMsg t;
  t.header.seq = stamp;
  t.header.stamp = vorn::Time(stamp, 0);
  t.header.frame_id = parent;
  t.child_frame_id = child;
  t.transform.translation = {x, y, z};
  t.transform.rotation = {0.0, 0.0, std::sin(yaw / 2.0), std::cos(yaw / 2.0)};
  return t;
}

int usage(const char* problem) {
  std::cerr << "sender: " << problem << "\nusage: sender [--prefix P] [--rate HZ] [--count N]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string prefix;
  double rate = 10.0;
  long count = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string option = argv[i];
    if (i + 1 >= argc) return usage(("missing value after " + option).c_str());
    const char* value = argv[++i];
    if (option == "--prefix") {
      prefix = value;
    } else if (option == "--rate") {
      rate = std::atof(value);
      if (!(rate > 0.0)) return usage("--rate needs a positive number of stamps per second");
    } else if (option == "--count") {
      count = std::atol(value);
      if (count <= 0) return usage("--count needs a positive number of stamps");
    } else {
      return usage(("unknown option " + option).c_str());
    }
  }
  std::signal(SIGINT, onInterrupt);
  std::signal(SIGTERM, onInterrupt);

  try {
    vorn::dds::Domain domain;
    vorn::dds::StaticTransformSender fixed(domain, {prefix, ""});
    vorn::dds::TransformSender sender(domain, {prefix, ""});
    // The lidar sits 0.2 m ahead of the robot's centre and 0.3 m up, looking straight ahead.
    fixed.send(link("base_link", "lidar", 0, 0.2, 0.0, 0.3, 0.0));
    std::cout << "domain " << domain.id() << ", authority " << sender.authority()
              << ": offering base_link -> lidar, sending odom -> base_link" << std::endl;

    const auto period = std::chrono::duration<double>(1.0 / rate);
    auto next = std::chrono::steady_clock::now();
    for (uint32_t stamp = 1; !g_interrupted && (count < 0 || stamp <= count); ++stamp) {
      const double yaw = 0.1 * stamp;
      sender.send(link("odom", "base_link", stamp, 5.0 * std::sin(yaw), 5.0 - 5.0 * std::cos(yaw),
                       0.0, yaw));
      std::cout << "sent odom -> base_link at " << stamp << " s" << std::endl;
      next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
      std::this_thread::sleep_until(next);
    }
  } catch (const std::exception& error) {
    std::cerr << "sender: " << error.what() << "\n";
    return 1;
  }
  return 0;
}
