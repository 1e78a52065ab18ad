// The buffer given input no caller should send, found by fuzzing: each case must leave the
// buffer consistent and report the refusal the way the buffer reports every other one.
#include <gtest/gtest.h>

#include <string>

#include "buffer_test_support.h"
#include "vorn/buffer_core.h"

namespace {

using vorn_test::LogCapture;
using vorn_test::transformAt;

// "NO_PARENT" is the reserved name of frame 0, which means no frame at all. Today a transform
// naming it is accepted: as parent it is stored under frame 0, so the child can never be looked
// up into it, and as child it gives frame 0 a history. Such a transform is to be refused like any
// other unusable input, with an error line, false and nothing registered. Disabled until the
// buffer refuses it.
TEST(BufferCoreInput, DISABLED_RefusesTheReservedFrameNameInATransform) {
  const struct {
    const char* name;
    const char* parent;
    const char* child;
  } rows[] = {{"as parent", "NO_PARENT", "a"},
              {"as child", "a", "NO_PARENT"},
              {"as parent behind a slash", "/NO_PARENT", "a"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string("row ") + row.name);
    LogCapture log;
    vorn::BufferCore buffer(vorn::Duration(10.0));
    EXPECT_FALSE(buffer.setTransform(transformAt(row.parent, row.child, 1.0), "test", false));
    EXPECT_EQ(log.take().size(), 1u);
    EXPECT_FALSE(buffer.getFrame(0));
    EXPECT_FALSE(buffer._frameExists("a"));
    EXPECT_EQ(buffer.allFramesAsString(), "");
  }
}

}  // namespace
