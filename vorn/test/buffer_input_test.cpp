// The buffer given input no caller should send, found by fuzzing: each case must leave the
// buffer consistent and report the refusal the way the buffer reports every other one.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "buffer_test_support.h"
#include "vorn/buffer_core.h"

namespace {

using vorn_test::LogCapture;
using vorn_test::transformAt;

// "NO_PARENT" is the reserved name of frame 0, which means no frame at all. A transform naming it,
// as parent or as child, could never be looked up, and as child it would give frame 0 a history;
// it is refused like any other unusable input: one error line, false, nothing registered.
TEST(BufferCoreInput, RefusesTheReservedFrameNameInATransform) {
  const struct {
    const char* name;
    const char* parent;
    const char* child;
    const char* stored_child;
  } rows[] = {{"as parent", "NO_PARENT", "a", "a"},
              {"as child", "a", "NO_PARENT", "NO_PARENT"},
              {"as parent behind a slash", "/NO_PARENT", "/a", "a"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string("row ") + row.name);
    LogCapture log;
    vorn::BufferCore buffer(vorn::Duration(10.0));
    EXPECT_FALSE(buffer.setTransform(transformAt(row.parent, row.child, 1.0), "test", false));
    EXPECT_EQ(log.takeTexts(console_bridge::CONSOLE_BRIDGE_LOG_ERROR),
              std::vector<std::string>{std::string("VELK_RESERVED_FRAME_ID: Ignoring transform for "
                                                   "child_frame_id \"") +
                                       row.stored_child +
                                       "\" from authority \"test\" because \"NO_PARENT\" "
                                       "names no frame"});
    EXPECT_FALSE(buffer.getFrame(0));
    EXPECT_FALSE(buffer._frameExists("a"));
    EXPECT_EQ(buffer.allFramesAsString(), "");
  }
}

}  // namespace
