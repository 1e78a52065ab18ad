// vorn_dds_consumer: a static link sent and received within one process through the installed
// vorn_dds, on the domain VORN_DOMAIN_ID names and a topic prefix of the process's own.
#include <unistd.h>

#include <chrono>
#include <iostream>
#include <string>

#include "vorn/buffer_core.h"
#include "vorn_dds/vorn_dds.h"

int main() {
  // The process id keeps runs that share a domain from hearing each other.
  const std::string prefix = "consumer" + std::to_string(getpid()) + "_";
  vorn::BufferCore buffer(vorn::Duration(10.0));
  vorn::dds::Domain domain;
  // Without a thread of its own the receiver inserts samples only inside the poll calls below; no
  // observer is set.
  vorn::dds::TransformReceiver receiver(buffer, domain, {prefix, false, {}});
  vorn::dds::StaticTransformSender sender(domain, {prefix, "consumer"});

  vorn::TransformStampedMsg lidar;
  lidar.header.seq = 0;
  lidar.header.stamp = vorn::Time(1, 0);
  lidar.header.frame_id = "robot";
  lidar.child_frame_id = "lidar";
  lidar.transform.translation = {0.25, 0.0, 0.5};
  lidar.transform.rotation = {0.0, 0.0, 0.0, 1.0};
  // Sent without waiting for a match: the static topic is transient-local, so the writer keeps the
  // link for a reader found later.
  sender.send(lidar);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // A poll returns early when something arrives, so 100 ms is only the longest pause between looks
  // at the deadline.
  while (!buffer._frameExists("lidar") && std::chrono::steady_clock::now() < deadline) {
    receiver.poll(std::chrono::milliseconds(100));
  }
  const vorn::TransformStampedMsg got = buffer.lookupTransform("robot", "lidar", vorn::Time());
  // Cutting the prefix off again makes the printed line the same in every run.
  std::cout << "received robot -> lidar at (" << got.transform.translation.x << ", "
            << got.transform.translation.y << ", " << got.transform.translation.z << ") on "
            << vorn::dds::topicName(prefix, vorn::dds::kStaticTransformsTopic).substr(prefix.size())
            << "\n";
  return 0;
}
