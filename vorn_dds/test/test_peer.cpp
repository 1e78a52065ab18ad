// vorn_dds_test_peer <domain id> <topic prefix> <script>: the other process of the cross-process
// tests. It prints what it has done as lines on its standard output and waits for lines on its
// standard input, so the test decides when each step happens.
//
//   exact   waits for a receiver, "ready"; on "go" sends exactTransform() alone
//   batch   waits for a receiver, "ready"; on "go" sends one batch: a good link, a NaN one, a good
//           one
//   static  offers 200 static links base -> link_<i> at x = i, "offered"; on "replace" offers
//           link_7 at x = 70, "replaced"
//   stream  waits for a receiver, "ready", then sends batches of 10 links without pause until it
//           is killed or its input ends
//   burst   waits for a receiver, "ready"; on "go" sends 100 batches of 10 links map -> b<pid>_<i>
//           at 1 s to 100 s as fast as it can, "sent"; its authority names its pid
//   receive receives with a receiver of its own, "ready" once it has discovered a sender; on
//           "senders" prints one line per sender heard, "<authority> <samples> <gaps> <last
//           sample number>", then "done"
// Every script ends on "quit" or at the end of its input.
#include <unistd.h>

#include <cmath>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include "dds_test_support.h"
#include "vorn_dds/vorn_dds.h"

namespace {

using vorn_dds_test::link;

bool expect(const std::string& word) {
  std::string line;
  return std::getline(std::cin, line) && line == word;
}

void ready(vorn::dds::TransformSender& sender) {
  if (!sender.waitForReceivers(1, std::chrono::seconds(10))) {
    std::cout << "no receiver" << std::endl;
    std::exit(2);
  }
  std::cout << "ready" << std::endl;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::cerr << "usage: vorn_dds_test_peer <domain id> <topic prefix> <script>\n";
    return 2;
  }
  vorn::dds::Domain domain(static_cast<uint32_t>(std::stoul(argv[1])));
  const std::string prefix = argv[2];
  const std::string script = argv[3];

  if (script == "static") {
    vorn::dds::StaticTransformSender sender(domain, {prefix, "peer-static"});
    std::vector<vorn::TransformStampedMsg> links;
    for (int i = 0; i < 200; ++i) links.push_back(link("base", "link_" + std::to_string(i), 5, i));
    sender.send(links);
    std::cout << "offered" << std::endl;
    if (!expect("replace")) return 0;
    sender.send(link("base", "link_7", 6, 70.0));
    std::cout << "replaced" << std::endl;
    expect("quit");
    return 0;
  }

  if (script == "receive") {
    vorn::BufferCore buffer(vorn::Duration(10.0));
    vorn::dds::TransformReceiver receiver(buffer, domain, {prefix, true, {}});
    if (!receiver.waitForSenders(1, std::chrono::seconds(10))) return 2;
    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line) && line == "senders") {
      for (const vorn::dds::SenderStats& sender : receiver.senders()) {
        std::cout << sender.authority << " " << sender.samples << " " << sender.gaps << " "
                  << sender.last_sample_number << "\n";
      }
      std::cout << "done" << std::endl;
    }
    return 0;
  }

  const std::string authority =
      script == "burst" ? "peer-burst-" + std::to_string(getpid()) : "peer-" + script;
  vorn::dds::TransformSender sender(domain, {prefix, authority});
  ready(sender);
  if (script == "stream") {
    for (uint32_t sec = 1;; ++sec) {
      std::vector<vorn::TransformStampedMsg> batch;
      for (int i = 0; i < 10; ++i) batch.push_back(link("map", "s" + std::to_string(i), sec, i));
      sender.send(batch);
    }
  }
  if (!expect("go")) return 0;
  if (script == "exact") {
    sender.send(vorn_dds_test::exactTransform());
  } else if (script == "burst") {
    for (uint32_t sec = 1; sec <= 100; ++sec) {
      std::vector<vorn::TransformStampedMsg> batch;
      for (int i = 0; i < 10; ++i) {
        batch.push_back(
            link("map", "b" + std::to_string(getpid()) + "_" + std::to_string(i), sec, i));
      }
      sender.send(batch);
    }
  } else if (script == "batch") {
    vorn::TransformStampedMsg broken = link("map", "broken", 3, 0.0);
    broken.transform.translation.y = std::numeric_limits<double>::quiet_NaN();
    sender.send({link("map", "first", 3, 1.0), broken, link("map", "second", 3, 2.0)});
  } else {
    std::cerr << "unknown script " << script << "\n";
    return 2;
  }
  std::cout << "sent" << std::endl;
  expect("quit");
  return 0;
}
