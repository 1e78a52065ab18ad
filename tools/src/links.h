// What the transforms seen tell about each link, for the picture and the monitor.
//
// A link is named by its child frame (a child has one parent at a time). `noteLink` is called
// with every transform seen, in any order; the facts keep the newest stamp and whether the link
// arrived as static.
#ifndef VORN_TOOLS_LINKS_H
#define VORN_TOOLS_LINKS_H

#include <map>
#include <string>

#include "vorn/buffer_core.h"
#include "vorn/time.h"
#include "vorn/transform_msgs.h"

namespace vorn_tools {

// The facts about one link.
struct LinkFacts {
  bool is_static = false;   // sent as a static link
  vorn::Time newest_stamp;  // of the newest transform seen
};

// Links by child frame name, without the leading slash the buffer strips.
using LinkMap = std::map<std::string, LinkFacts>;

// noteLink(links, transform, is_static): counts `transform` into the facts of its link.
inline void noteLink(LinkMap& links, const vorn::TransformStampedMsg& transform, bool is_static) {
  LinkFacts& facts = links[vorn::stripSlash(transform.child_frame_id)];
  facts.is_static = is_static;
  if (facts.newest_stamp < transform.header.stamp) facts.newest_stamp = transform.header.stamp;
}

}  // namespace vorn_tools

#endif  // VORN_TOOLS_LINKS_H
