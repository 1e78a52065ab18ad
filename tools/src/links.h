// What the transforms heard tell about each link, for the picture and the exports.
//
// A link is named by its child frame (a child has one parent at a time). `noteLink` is called
// with every transform heard, with the sample that carried it, in any order; the facts keep the
// newest stamp, whether the link last arrived as static, who sent it, and when and how often it
// was received.
#ifndef VORN_TOOLS_LINKS_H
#define VORN_TOOLS_LINKS_H

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>

#include "vorn/buffer_core.h"
#include "vorn/time.h"
#include "vorn/transform_msgs.h"
#include "vorn_dds/transform_receiver.h"

namespace vorn_tools {

// The facts about one link.
struct LinkFacts {
  bool is_static = false;         // last sent as a static link
  vorn::Time newest_stamp;        // of the newest transform seen
  std::set<std::string> senders;  // the authority of every sample that carried the link
  uint64_t receptions = 0;        // samples that carried the link
  int64_t first_receive_ns = std::numeric_limits<int64_t>::max();  // wall clock of the earliest
  int64_t last_receive_ns = std::numeric_limits<int64_t>::min();   // and the latest of them
};

// Links by child frame name, without the leading slash the buffer strips.
using LinkMap = std::map<std::string, LinkFacts>;

// noteLink(links, transform, sample): counts `transform`, carried by `sample`, into the facts of
// its link.
inline void noteLink(LinkMap& links, const vorn::TransformStampedMsg& transform,
                     const vorn::dds::ReceivedBatch& sample) {
  LinkFacts& facts = links[vorn::stripSlash(transform.child_frame_id)];
  facts.is_static = sample.is_static;
  if (facts.newest_stamp < transform.header.stamp) facts.newest_stamp = transform.header.stamp;
  facts.senders.insert(sample.authority);
  ++facts.receptions;
  facts.first_receive_ns = std::min(facts.first_receive_ns, sample.receive_time_ns);
  facts.last_receive_ns = std::max(facts.last_receive_ns, sample.receive_time_ns);
}

}  // namespace vorn_tools

#endif  // VORN_TOOLS_LINKS_H
