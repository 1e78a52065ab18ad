// The picture reads the buffer's DOT report back whatever the frame names hold, and finds each
// link it styles by its frame's own name.
#include "picture.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "links.h"
#include "vorn/buffer_core.h"

namespace vorn_tools {
namespace {

TEST(Picture, ReadsAndStylesLinksWhateverTheirNamesHold) {
  const std::vector<std::string> children = {
      "robot", "say\"hi", "c:\\", "a\\N", "b\\\"", "r\"; \"evil\" [URL=\"http://x\"]; \"q"};
  vorn::BufferCore buffer(vorn::Duration(10.0));
  LinkMap links;
  for (const std::string& child : children) {
    vorn::TransformStampedMsg msg;
    msg.header.seq = 0;
    msg.header.stamp = vorn::Time::fromSec(1);
    msg.header.frame_id = "world";
    msg.child_frame_id = child;
    msg.transform.translation = {0, 0, 0};
    msg.transform.rotation = {0, 0, 0, 1};
    ASSERT_TRUE(buffer.setTransform(msg, "a\"uth\\", true)) << child;
    noteLink(links, msg, true);
  }
  const std::string styled = styledDot(buffer._allFramesAsDot(2.0), links, {2.0, 5.0});
  // Every link was found by its name and drawn as the static link it is.
  size_t dashed = 0;
  for (size_t at = styled.find("style=dashed"); at != std::string::npos;
       at = styled.find("style=dashed", at + 1)) {
    ++dashed;
  }
  EXPECT_EQ(dashed, children.size()) << styled;
  EXPECT_EQ(styled.find("URL=\"http"), std::string::npos) << styled;
}

}  // namespace
}  // namespace vorn_tools
