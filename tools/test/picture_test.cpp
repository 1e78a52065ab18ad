// The picture draws the buffer's frames whatever their names hold: each link found by its frame's
// own name, and no name turned into graph syntax.
#include "picture.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "links.h"
#include "tool_test_support.h"
#include "vorn/buffer_core.h"

namespace vorn_tools {
namespace {

TEST(Picture, DrawsAndStylesLinksWhateverTheirNamesHold) {
  const std::vector<std::string> children = {
      "robot", "say\"hi", "c:\\", "a\\N", "b\\\"", "r\"; \"evil\" [URL=\"http://x\"]; \"q"};
  vorn::BufferCore buffer(vorn::Duration(10.0));
  LinkMap links;
  for (const std::string& child : children) {
    vorn::dds::ReceivedBatch sample{"a\"uth\\", true, 1'000'000'000, {}};
    vorn::TransformStampedMsg& msg = sample.transforms.emplace_back();
    msg.header.seq = 0;
    msg.header.stamp = vorn::Time::fromSec(1);
    msg.header.frame_id = "world";
    msg.child_frame_id = child;
    msg.transform.translation = {0, 0, 0};
    msg.transform.rotation = {0, 0, 0, 1};
    ASSERT_TRUE(buffer.setTransform(msg, sample.authority, true)) << child;
    noteLink(links, msg, sample);
  }
  vorn_tools_test::ScratchDirectory scratch;
  OutputFile out(scratch / "f.dot");
  writePicture(buffer, links, {2.0, 5.0}, out);
  const std::string styled = vorn_tools_test::readFile(scratch / "f.dot");
  // Every link was found by its name and drawn as the static link it is, with its sender.
  size_t dashed = 0;
  for (size_t at = styled.find("style=dashed"); at != std::string::npos;
       at = styled.find("style=dashed", at + 1)) {
    ++dashed;
  }
  EXPECT_EQ(dashed, children.size()) << styled;
  EXPECT_EQ(styled.find("URL=\"http"), std::string::npos) << styled;
  EXPECT_NE(styled.find("from a\\\"uth\\\\"), std::string::npos) << styled;
}

}  // namespace
}  // namespace vorn_tools
