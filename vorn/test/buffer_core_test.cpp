// The buffer's frame registry and insertion: numbering, the checks of setTransform and their log
// messages, history refusals, static histories and clearing.
#include "vorn/buffer_core.h"

#include <gtest/gtest.h>

#include <boost/signals2/connection.hpp>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "buffer_test_support.h"
#include "vorn/exceptions.h"

namespace {

using console_bridge::CONSOLE_BRIDGE_LOG_ERROR;
using console_bridge::CONSOLE_BRIDGE_LOG_WARN;
using vorn::TransformStampedMsg;
using vorn_test::LogCapture;
using vorn_test::transformAt;

// A quiet NaN compares unequal even to itself, so one bad component has to be found by an explicit
// NaN test or by a range test written so that NaN fails it.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Stripping removes at most one character and is not repeated, so a stripped name can still begin
// with a slash: "//a" becomes "/a". Both functions must also accept the empty string, which has no
// first character to test.
TEST(Slash, OnlyOneLeadingSlashIsStripped) {
  EXPECT_FALSE(vorn::startsWithSlash(""));
  EXPECT_FALSE(vorn::startsWithSlash("a/"));
  EXPECT_TRUE(vorn::startsWithSlash("/a"));
  EXPECT_EQ(vorn::stripSlash(""), "");
  EXPECT_EQ(vorn::stripSlash("a/b"), "a/b");
  EXPECT_EQ(vorn::stripSlash("/a"), "a");
  EXPECT_EQ(vorn::stripSlash("//a"), "/a");
}

// Frame 0 exists from construction and has a name but no history. Number 0 is also what
// lookupFrameNumber returns for a name it does not know, so a result of 0 alone cannot tell the
// reserved name from an unknown one.
TEST(BufferCoreRegistry, NewBufferHoldsOnlyTheReservedFrame) {
  vorn::BufferCore buffer(vorn::Duration(10.0));
  EXPECT_EQ(buffer.lookupFrameNumber("NO_PARENT"), 0u);
  EXPECT_EQ(buffer.lookupFrameString(0), "NO_PARENT");
  EXPECT_FALSE(buffer.getFrame(0));
  // The two accessors treat a number past the table differently: getFrame returns an empty
  // pointer, while lookupFrameString throws.
  EXPECT_FALSE(buffer.getFrame(1));
  try {
    buffer.lookupFrameString(1);
    // Without this line the test would pass silently if the call returned instead of throwing.
    FAIL() << "reverse lookup past the table succeeded";
  } catch (const vorn::LookupException& e) {
    EXPECT_STREQ(e.what(), "Reverse lookup of frame id 1 failed!");
  }
}

// Numbers follow the order in which names are first met, child first. The first insertion gives
// robot 1 and world 2; the second gives sensor 3 and finds robot already numbered. Clearing must
// leave these numbers alone, because callers may still hold them.
TEST(BufferCoreRegistry, NumbersTheChildBeforeItsParentAndKeepsNumbersAcrossClear) {
  vorn::BufferCore buffer(vorn::Duration(10.0));
  ASSERT_TRUE(buffer.setTransform(transformAt("world", "robot", 1), "a", false));
  ASSERT_TRUE(buffer.setTransform(transformAt("robot", "sensor", 1), "a", false));
  buffer.clear();

  EXPECT_EQ(buffer.lookupFrameNumber("robot"), 1u);
  EXPECT_EQ(buffer.lookupFrameNumber("world"), 2u);
  EXPECT_EQ(buffer.lookupFrameNumber("sensor"), 3u);
  EXPECT_EQ(buffer.lookupFrameString(3), "sensor");
  // The history object survives clear as well; only its entries may go.
  EXPECT_TRUE(buffer.getFrame(1));
  EXPECT_FALSE(buffer.getFrame(2)) << "a frame seen only as a parent has no history";
  // Three frames were registered besides frame 0, so 4 is the first number not yet given out.
  EXPECT_THROW(buffer.lookupFrameString(4), vorn::LookupException);
}

// The slash is removed on insertion only. "/world" and "world" therefore share number 2,
// "//camera" is stored as "/camera", and a later lookup has to use the stored spelling, since
// lookups strip nothing.
TEST(BufferCoreRegistry, StoresNamesWithoutOneLeadingSlash) {
  vorn::BufferCore buffer(vorn::Duration(10.0));
  ASSERT_TRUE(buffer.setTransform(transformAt("/world", "/robot", 1), "a", false));
  ASSERT_TRUE(buffer.setTransform(transformAt("world", "//camera", 1), "a", false));
  EXPECT_EQ(buffer.lookupFrameNumber("robot"), 1u);
  EXPECT_EQ(buffer.lookupFrameNumber("world"), 2u);
  EXPECT_EQ(buffer.lookupFrameNumber("/camera"), 3u);
  EXPECT_EQ(buffer.lookupFrameNumber("/robot"), 0u) << "names are looked up exactly as passed";
}

// Names are compared and hashed a few bytes at a time, with loads that overlap for most sizes. For
// a name of every size up to 24 bytes and each copy of it with one byte changed: each is a frame
// of its own, and a transform between the name and a copy is no self-transform.
TEST(BufferCoreRegistry, NamesThatDifferInOneByteAreDifferentFrames) {
  vorn::BufferCore buffer(vorn::Duration(10.0));
  LogCapture log;
  std::vector<std::string> names;
  // Each size adds the name itself and one copy per byte, so the loop collects 24 + (1 + 2 + ... +
  // 24) = 324 names. They are all distinct, because '#' does not occur in the alphabet and two
  // copies differ either in size or in the place of the '#'.
  for (size_t size = 1; size <= 24; ++size) {
    const std::string name = std::string("abcdefghijklmnopqrstuvwx").substr(0, size);
    names.push_back(name);
    // The name as its own parent must be refused, which shows that the comparison still finds
    // equal names equal at this size.
    EXPECT_FALSE(buffer.setTransform(transformAt(name, name, 1), "a", false)) << name;
    for (size_t at = 0; at < size; ++at) {
      std::string changed = name;
      changed[at] = '#';
      names.push_back(changed);
      // Each changed copy is a child only once, so reusing stamp 1 throughout never meets a
      // history that already holds it.
      EXPECT_TRUE(buffer.setTransform(transformAt(name, changed, 1), "a", false)) << changed;
    }
  }
  // Only the 24 self-transforms above may log an error. A copy wrongly taken for its original
  // would add a line and raise the count.
  EXPECT_EQ(log.takeTexts(CONSOLE_BRIDGE_LOG_ERROR).size(), 24u) << "one self-transform per size";
  // The explicit length keeps the zero byte and what follows it; built from the plain literal, the
  // string would end after "a" and repeat a name already in the list.
  names.push_back(std::string("a\0c", 3));
  // Names registered by the transforms above keep their numbers here; the one with the zero byte
  // is new and gets its number now.
  for (const std::string& name : names) buffer.lookupOrInsertFrameNumber(name);
  std::vector<vorn::FrameNumber> numbers;
  for (const std::string& name : names) {
    const vorn::FrameNumber number = buffer.lookupFrameNumber(name);
    ASSERT_NE(number, 0u) << name;
    EXPECT_EQ(buffer.lookupFrameString(number), name);
    numbers.push_back(number);
  }
  // std::unique only compares neighbours, so the numbers are sorted first. It returns the end of
  // the range exactly when no number occurs twice.
  std::sort(numbers.begin(), numbers.end());
  EXPECT_EQ(std::unique(numbers.begin(), numbers.end()), numbers.end()) << "two names, one frame";
  // This differs from the registered "a\0c" only after the zero byte, so a comparison that stopped
  // at the zero would confuse it with a known name.
  EXPECT_EQ(buffer.lookupFrameNumber(std::string("a\0b", 3)), 0u);
  // At 25 letters this is one longer than the longest registered name and begins with all of it,
  // so matching the first 24 bytes must not be enough.
  EXPECT_EQ(buffer.lookupFrameNumber("abcdefghijklmnopqrstuvwxy"), 0u);
}

// Every check of setTransform runs, so one record can log several errors; a rejected record
// registers nothing.
TEST(BufferCoreSetTransform, LogsOneErrorPerFailedCheck) {
  struct Row {
    const char* name;
    vorn::TransformStampedMsg msg;
    std::vector<std::string> errors;
  };
  // The expected lines stand in the order the checks run. With both names empty, the
  // self-transform check fires first because the two are equal, then the missing child, then the
  // missing parent. A NaN in the rotation fails the NaN check and the length check, so it gives
  // two lines.
  const std::vector<Row> rows = {
      {"names differing only by a leading slash",
       transformAt("/base", "base", 1),
       {"VELK_SELF_TRANSFORM: Ignoring transform from authority \"auth\" with frame_id and "
        "child_frame_id  \"base\" because they are the same"}},
      {"both names empty",
       transformAt("", "", 1),
       {"VELK_SELF_TRANSFORM: Ignoring transform from authority \"auth\" with frame_id and "
        "child_frame_id  \"\" because they are the same",
        "VELK_NO_CHILD_FRAME_ID: Ignoring transform from authority \"auth\" because "
        "child_frame_id not set ",
        "VELK_NO_FRAME_ID: Ignoring transform with child_frame_id \"\"  from authority \"auth\" "
        "because frame_id not set"}},
      {"no parent",
       transformAt("", "base", 1),
       {"VELK_NO_FRAME_ID: Ignoring transform with child_frame_id \"base\"  from authority "
        "\"auth\" because frame_id not set"}},
      {"NaN translation",
       transformAt("odom", "base", 1, {1, kNaN, 3}),
       {"VELK_NAN_INPUT: Ignoring transform for child_frame_id \"base\" from authority \"auth\" "
        "because of a nan value in the transform (1.000000 nan 3.000000) (0.000000 0.000000 "
        "0.000000 1.000000)"}},
      {"NaN rotation fails both rotation checks",
       transformAt("odom", "base", 1, {0, 0, 0}, {0, 0, 0, kNaN}),
       {"VELK_NAN_INPUT: Ignoring transform for child_frame_id \"base\" from authority \"auth\" "
        "because of a nan value in the transform (0.000000 0.000000 0.000000) (0.000000 "
        "0.000000 0.000000 nan)",
        "VELK_DENORMALIZED_QUATERNION: Ignoring transform for child_frame_id \"base\" from "
        "authority \"auth\" because of an invalid quaternion in the transform (0.000000 0.000000 "
        "0.000000 nan)"}},
      {"squared length 1.010025",
       transformAt("odom", "base", 1, {0, 0, 0}, {0, 0, 0, 1.005}),
       {"VELK_DENORMALIZED_QUATERNION: Ignoring transform for child_frame_id \"base\" from "
        "authority \"auth\" because of an invalid quaternion in the transform (0.000000 0.000000 "
        "0.000000 1.005000)"}},
      {"squared length 0.989826",
       transformAt("odom", "base", 1, {0, 0, 0}, {0, 0, 0, 0.9949}),
       {"VELK_DENORMALIZED_QUATERNION: Ignoring transform for child_frame_id \"base\" from "
        "authority \"auth\" because of an invalid quaternion in the transform (0.000000 0.000000 "
        "0.000000 0.994900)"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new buffer for each row means that any registered name would take number 1, which is what
    // the last expectation of the loop relies on.
    vorn::BufferCore buffer(vorn::Duration(10.0));
    LogCapture log;
    EXPECT_FALSE(buffer.setTransform(row.msg, "auth", false));
    // The whole vectors are compared, so an extra line, a missing line or a different order all
    // fail the row.
    EXPECT_EQ(log.takeTexts(CONSOLE_BRIDGE_LOG_ERROR), row.errors);
    EXPECT_EQ(buffer.lookupFrameNumber(row.msg.child_frame_id), 0u);
    EXPECT_EQ(buffer.lookupFrameNumber(row.msg.header.frame_id), 0u);
    EXPECT_FALSE(buffer.getFrame(1));
  }
}

// "NO_PARENT" is the reserved name of frame 0, which means no frame at all. A transform naming it,
// as parent or as child, could never be looked up, and as child it would give frame 0 a history;
// it is refused like any other unusable input: one error line, false, nothing registered.
TEST(BufferCoreSetTransform, RefusesTheReservedFrameNameInATransform) {
  // The stored_child column holds the child's name as the error line prints it, which is after one
  // leading slash is removed: "/a" is reported as "a". The third row also shows that the reserved
  // name is recognised behind a slash.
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
    EXPECT_EQ(log.takeTexts(CONSOLE_BRIDGE_LOG_ERROR),
              std::vector<std::string>{std::string("VELK_RESERVED_FRAME_ID: Ignoring transform for "
                                                   "child_frame_id \"") +
                                       row.stored_child +
                                       "\" from authority \"test\" because \"NO_PARENT\" "
                                       "names no frame"});
    EXPECT_FALSE(buffer.getFrame(0));
    // In every row the usable name of the pair is "a", so this shows that refusing one name keeps
    // the other from being registered too.
    EXPECT_FALSE(buffer._frameExists("a"));
    EXPECT_EQ(buffer.allFramesAsString(), "");
  }
}

TEST(BufferCoreSetTransform, AcceptsRotationsWithinTheToleranceSilently) {
  // The limit applies to the squared length. 1.0049 squared is about 1.00982 and 0.995 squared is
  // 0.990025, both within 0.01 of one, while the rejected 1.005 and 0.9949 give 1.010025 and about
  // 0.98983, just outside it.
  for (double w : {1.0049, 0.995, 1.0}) {
    vorn::BufferCore buffer(vorn::Duration(10.0));
    LogCapture log;
    EXPECT_TRUE(
        buffer.setTransform(transformAt("odom", "base", 1, {0, 0, 0}, {0, 0, 0, w}), "auth", false))
        << "w " << w;
    EXPECT_TRUE(log.take().empty()) << "w " << w;
  }
}

TEST(BufferCoreSetTransform, WarnsWithTheHistoryTextAndTheSuffixWhenTheHistoryRefuses) {
  vorn::BufferCore buffer(vorn::Duration(10.0));
  LogCapture log;
  EXPECT_TRUE(buffer.setTransform(transformAt("world", "robot", 1), "auth", false));
  // The stamp is already held, so the history refuses the entry. The input itself is valid, which
  // is why this is logged as a warning and not as an error.
  EXPECT_FALSE(buffer.setTransform(transformAt("world", "robot", 1), "auth", false));
  EXPECT_EQ(log.takeTexts(CONSOLE_BRIDGE_LOG_WARN),
            std::vector<std::string>{
                "VELK_REPEATED_DATA ignoring data with redundant timestamp for frame robot "
                "(parent world) at time 1.000000 according to authority auth"});

  // Too old for the window: refused, but the new parent name was registered first.
  ASSERT_TRUE(buffer.setTransform(transformAt("world", "robot", 20.5), "auth", false));
  // With the newest entry at 20.5 and a window of 10 seconds, the oldest stamp accepted is about
  // 10.5, so 10.25 falls just short.
  EXPECT_FALSE(buffer.setTransform(transformAt("odom", "robot", 10.25), "late", false));
  const std::vector<std::string> warnings = log.takeTexts(CONSOLE_BRIDGE_LOG_WARN);
  ASSERT_EQ(warnings.size(), 1u);
  const std::string suffix =
      " for frame robot (parent odom) at time 10.250000 according to authority late";
  // Searching backwards from position 0 can only match at the very start, so this tests for a
  // prefix. The text between this prefix and the suffix is left unchecked.
  EXPECT_EQ(warnings[0].rfind("VELK_OLD_DATA ignoring data from the past", 0), 0u) << warnings[0];
  EXPECT_EQ(warnings[0].substr(warnings[0].size() - suffix.size()), suffix) << warnings[0];
  // robot took 1 and world 2, so odom gets 3 although its transform was refused. Names are
  // registered before the history is asked, unlike with input that fails the checks of
  // setTransform, which registers nothing.
  EXPECT_EQ(buffer.lookupFrameNumber("odom"), 3u);
  EXPECT_EQ(buffer.getFrame(1)->getListLength(), 1u) << "only the entry at 20.5 remains";
}

TEST(BufferCoreSetTransform, TheFirstInsertionDecidesTheKindOfHistory) {
  vorn::BufferCore buffer(vorn::Duration(10.0));
  ASSERT_TRUE(buffer.setTransform(transformAt("world", "mount", 5), "a", true));
  ASSERT_TRUE(buffer.setTransform(transformAt("world", "arm", 5), "a", false));
  // A static history takes any stamp and keeps one entry; the flag of later insertions is
  // ignored either way.
  EXPECT_TRUE(buffer.setTransform(transformAt("world", "mount", 1, {2, 0, 0}), "a", false));
  // The static flag does not convert an existing history: arm keeps its entry at 5 and adds the
  // one at 6.
  EXPECT_TRUE(buffer.setTransform(transformAt("world", "arm", 6), "a", true));

  // These pointers are held across the clear below, so the test can see whether the buffer empties
  // the same objects or replaces them.
  const vorn::TimeCacheInterfacePtr mount = buffer.getFrame(buffer.lookupFrameNumber("mount"));
  const vorn::TimeCacheInterfacePtr arm = buffer.getFrame(buffer.lookupFrameNumber("arm"));
  EXPECT_EQ(mount->getListLength(), 1u);
  // A static history reports a zero stamp whatever stamps were inserted, here 5 and then 1.
  EXPECT_TRUE(mount->getLatestTimestamp().isZero());
  EXPECT_EQ(arm->getListLength(), 2u);

  buffer.clear();
  vorn::TransformStorage entry;
  // Time 100 is far from both inserted stamps; a static history answers for it all the same.
  ASSERT_TRUE(mount->getData(vorn::Time::fromSec(100), entry)) << "clear keeps static data";
  // The value 2 comes from the second insertion, which replaced the first entry even though its
  // stamp was older.
  EXPECT_EQ(entry.translation.x(), 2.0);
  EXPECT_EQ(arm->getListLength(), 0u);
  EXPECT_EQ(buffer.getFrame(buffer.lookupFrameNumber("arm")), arm) << "cleared, not replaced";
}

TEST(BufferCoreFrameIds, ValidationThrowsTheTypeAndTextOfEachBadName) {
  vorn::BufferCore buffer(vorn::Duration(10.0));
  ASSERT_TRUE(buffer.setTransform(transformAt("world", "robot", 1), "a", false));
  // A valid name yields its frame number; world is 2 because its child robot was numbered first.
  EXPECT_EQ(buffer.validateFrameId("f arg", "world"), 2u);
  try {
    buffer.validateFrameId("f arg", "");
    FAIL() << "empty name accepted";
  } catch (const vorn::InvalidArgumentException& e) {
    EXPECT_STREQ(e.what(), "Invalid argument passed to f arg in vorn frame_ids cannot be empty");
  }
  try {
    buffer.validateFrameId("f arg", "/robot");
    FAIL() << "slash-led name accepted";
  } catch (const vorn::InvalidArgumentException& e) {
    EXPECT_STREQ(e.what(),
                 "Invalid argument \"/robot\" passed to f arg in vorn frame_ids cannot start with "
                 "a '/' like: ");
  }
  // The reserved name is treated like an unknown one: both look up as 0, and 0 must never leave
  // validation as a usable frame number.
  for (const char* unknown : {"moon", "NO_PARENT"}) {
    try {
      buffer.validateFrameId("f arg", unknown);
      FAIL() << unknown << " accepted";
    } catch (const vorn::LookupException& e) {
      // One side is a std::string, so this compares the characters and not the pointers, and no
      // EXPECT_STREQ is needed.
      EXPECT_EQ(e.what(), "\"" + std::string(unknown) + "\" passed to f arg does not exist. ");
    }
  }
}

TEST(BufferCoreFrameIds, WarningsLogTheTextVerbatimAndNeverLookTheNameUp) {
  vorn::BufferCore buffer(vorn::Duration(10.0));
  LogCapture log;
  // The return value is true when the name is malformed. An unregistered but well-formed name is
  // not malformed, so it gives false and logs nothing.
  EXPECT_FALSE(buffer.warnFrameId("f arg", "moon"));
  EXPECT_TRUE(log.take().empty());
  EXPECT_TRUE(buffer.warnFrameId("f arg", ""));
  // The percent signs show that the text is not used as a printf format: there "%s" and "%n" would
  // read arguments that do not exist, and "%n" would write through one.
  EXPECT_TRUE(buffer.warnFrameId("f arg", "/%s%n"));
  EXPECT_EQ(log.takeTexts(CONSOLE_BRIDGE_LOG_WARN),
            (std::vector<std::string>{
                "Invalid argument passed to f arg in vorn frame_ids cannot be empty",
                "Invalid argument \"/%s%n\" passed to f arg in vorn frame_ids cannot start with "
                "a '/' like: "}));
}

}  // namespace

namespace {

// What a buffer holds, as far as a batch can change it: the frame list with parents, and per
// frame its entry count, newest stamp and authority.
std::string heldState(const vorn::BufferCore& buffer) {
  std::string state = buffer.allFramesAsString();
  std::vector<std::string> names;
  buffer._getFrameStrings(names);
  for (const std::string& name : names) {
    const vorn::TimeCacheInterfacePtr history = buffer.getFrame(buffer.lookupFrameNumber(name));
    // A frame seen only as a parent has no history, so the pointer is empty and must not be
    // followed.
    if (!history) continue;
    state += name + ": " + std::to_string(history->getListLength()) + " entries, newest " +
             std::to_string(history->getLatestTimestamp().toSec()) + "\n";
  }
  return state + buffer.allFramesAsYAML(0.0);
}

}  // namespace

// A batch stores and logs exactly what inserting its members one by one does, and counts the
// accepted ones; refused members cost the others nothing. So does the batch that keeps its
// links' frame numbers, whose second pass, a second later, finds the names its first pass
// numbered and checks only the values, and one that hands the buffer numbers it never gave.
TEST(BufferCoreSetTransforms, EqualsInsertingTheMembersOneByOne) {
  struct Row {
    const char* name;
    std::vector<TransformStampedMsg> batch;
  };
  // In the row of old and repeated data, the first pass accepts 20 and 21 and refuses 5 as too old
  // and the second 20 as repeated. The second pass offers 21, 6, 21 and 22 and only 22 is new, so
  // the accepted total is 3.
  const std::vector<Row> rows = {
      {"all good", {transformAt("world", "a", 5), transformAt("a", "b", 5)}},
      {"NaN between good ones",
       {transformAt("world", "a", 5), transformAt("a", "b", 5, {kNaN, 0, 0}),
        transformAt("world", "c", 5)}},
      {"self link first", {transformAt("a", "a", 5), transformAt("world", "a", 5)}},
      {"old and repeated data",
       {transformAt("world", "a", 20), transformAt("world", "a", 5), transformAt("world", "a", 20),
        transformAt("world", "a", 21)}},
      {"reserved name and slash-led names",
       {transformAt("NO_PARENT", "a", 5), transformAt("/world", "/b", 5)}},
      {"parents shared, alternating, slash-led and refused between",
       {transformAt("world", "a", 5), transformAt("world", "b", 5), transformAt("a", "c", 5),
        transformAt("a", "c", 5), transformAt("a", "d", 5), transformAt("world", "h", 5),
        transformAt("/world", "e", 5), transformAt("world", "f", 5), transformAt("b", "b", 5),
        transformAt("b", "g", 5)}},
      {"every member refused", {transformAt("", "a", 5), transformAt("a", "a", 5)}},
      {"a rotation off unit length", {transformAt("world", "a", 5, {0, 0, 0}, {0, 0, 0, 2})}},
      {"empty batch", {}},
      {"longer than the insertions a batch looks ahead, children repeated and refused between",
       [] {
         std::vector<TransformStampedMsg> batch;
         // Children repeat from member 29 on. Members 5, 18 and 31 carry a NaN, and member 29
         // links c0 to itself, since 29 % 29 is 0 and 29 % 7 is not. With the self link added
         // after the loop, the first pass refuses 5 of its 41 members.
         for (int i = 0; i < 40; ++i) {
           const std::string child = "c" + std::to_string(i % 29);
           batch.push_back(i % 13 == 5 ? transformAt("world", child, 5, {kNaN, 0, 0})
                                       : transformAt(i % 7 == 0 ? "world" : "c0", child, 5 + i));
         }
         batch.push_back(transformAt("c3", "c3", 5));
         return batch;
       }()},
  };
  struct Outcome {
    size_t accepted = 0;
    std::vector<LogCapture::Entry> log;
    std::string state;
  };
  // Two passes of the row, the second a second later, each inserted by `insert`.
  const auto twice = [](const std::vector<TransformStampedMsg>& batch, auto insert) {
    // Each way of inserting starts from an empty buffer and an empty log, so frame numbers, log
    // lines and final states can be compared directly between the ways.
    vorn::BufferCore buffer(vorn::Duration(10.0));
    Outcome outcome;
    LogCapture log;
    for (int pass = 0; pass < 2; ++pass) {
      std::vector<TransformStampedMsg> later = batch;
      // The first pass adds 0 and leaves the stamps as written. The second adds one second, so a
      // link that appears once in the batch is accepted again instead of being refused as
      // repeated.
      for (TransformStampedMsg& transform : later) transform.header.stamp.sec += pass;
      outcome.accepted += insert(buffer, later);
    }
    outcome.log = log.take();
    outcome.state = heldState(buffer);
    return outcome;
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Inserting one member at a time is the reference that the three batched ways below are
    // measured against.
    const Outcome single =
        twice(row.batch, [](vorn::BufferCore& buffer, const std::vector<TransformStampedMsg>& b) {
          size_t accepted = 0;
          for (const TransformStampedMsg& transform : b) {
            accepted += buffer.setTransform(transform, "auth", false) ? 1 : 0;
          }
          return accepted;
        });
    // These numbers live outside the two passes and are captured by reference, so the second pass
    // receives what the first left in them. There is one element for each member of the batch,
    // matched by position.
    std::vector<vorn::BufferCore::LinkNumbers> links(row.batch.size());
    // Numbers no buffer of one frame or two hands out: the same for both names, and beyond the
    // table.
    std::vector<vorn::BufferCore::LinkNumbers> foreign(row.batch.size());
    for (size_t i = 0; i < foreign.size(); ++i) {
      // Number 1 becomes a real frame once something is stored, so the pair 1, 1 is in range but
      // cannot be right for two different names. No row registers anywhere near 1000 frames, so
      // the other pair stays out of range.
      foreign[i] =
          i % 2 == 0 ? vorn::BufferCore::LinkNumbers{1, 1} : vorn::BufferCore::LinkNumbers{1, 1000};
    }
    const std::vector<std::pair<const char*, Outcome>> others = {
        {"batched", twice(row.batch,
                          [](vorn::BufferCore& buffer, const std::vector<TransformStampedMsg>& b) {
                            return buffer.setTransforms(b, "auth", false);
                          })},
        {"with its links' numbers",
         twice(row.batch,
               [&links](vorn::BufferCore& buffer, const std::vector<TransformStampedMsg>& b) {
                 // The empty argument stands for no report function, and then every refusal is
                 // logged, as the comparison with single insertion requires.
                 return buffer.setTransforms(b.data(), b.size(), "auth", false, {}, links.data());
               })},
        {"with foreign numbers",
         twice(row.batch,
               [&foreign](vorn::BufferCore& buffer, const std::vector<TransformStampedMsg>& b) {
                 // A fresh copy for each pass makes the second pass start from wrong numbers
                 // again, instead of from any the first pass may have corrected.
                 std::vector<vorn::BufferCore::LinkNumbers> numbers = foreign;
                 return buffer.setTransforms(b.data(), b.size(), "auth", false, {}, numbers.data());
               })},
    };
    for (const auto& [how, outcome] : others) {
      SCOPED_TRACE(how);
      EXPECT_EQ(outcome.accepted, single.accepted);
      // This has to stop the test on a mismatch, because the loop below indexes both logs by the
      // same position.
      ASSERT_EQ(outcome.log.size(), single.log.size());
      for (size_t i = 0; i < single.log.size(); ++i) {
        EXPECT_EQ(outcome.log[i].text, single.log[i].text);
        EXPECT_EQ(outcome.log[i].level, single.log[i].level);
      }
      EXPECT_EQ(outcome.state, single.state);
    }
  }
}

// With `reports`, the buffer asks before logging each refused member, handing it the faults that
// member fails; a refusal it is told not to log is still a refusal, and the good members are
// stored as without it.
TEST(BufferCoreSetTransforms, ReportsDecideWhichRefusalsAreLogged) {
  vorn::BufferCore buffer(vorn::Duration(10.0));
  const std::vector<TransformStampedMsg> batch = {
      transformAt("a", "a", 5), transformAt("world", "a", 5),
      transformAt("world", "b", 5, {kNaN, 0, 0}), transformAt("b", "b", 6)};
  std::vector<vorn::TransformFaults> asked;
  LogCapture log;
  // Only the first refusal is logged.
  EXPECT_EQ(buffer.setTransforms(batch.data(), batch.size(), "auth", false,
                                 [&](vorn::TransformFaults faults) {
                                   // The faults are recorded before the size is tested, so the
                                   // size is 1 during the first call only and the later refusals
                                   // are answered with false.
                                   asked.push_back(faults);
                                   return asked.size() == 1;
                                 }),
            1u);
  ASSERT_EQ(asked.size(), 3u);
  // The faults handed over are those inputFaults finds for the same member, in batch order.
  // batch[1] is missing from the list because it was accepted.
  EXPECT_EQ(asked[0], vorn::inputFaults(batch[0]));
  EXPECT_EQ(asked[1], vorn::inputFaults(batch[2]));
  EXPECT_EQ(asked[2], vorn::inputFaults(batch[3]));
  const std::vector<LogCapture::Entry> lines = log.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].text.find("VELK_SELF_TRANSFORM"), std::string::npos);
  // Two refused members name b, and neither may register it, whether or not its refusal was
  // logged.
  EXPECT_FALSE(buffer._frameExists("b"));
  EXPECT_TRUE(buffer.canTransform("world", "a", vorn::Time::fromSec(5)));
}

// Waiting requests and change listeners run once after a batch, for everything it changed, and
// not at all for a batch that changed nothing.
TEST(BufferCoreSetTransforms, RequestsAndListenersRunOncePerBatch) {
  vorn::BufferCore buffer(vorn::Duration(10.0));
  std::vector<std::string> answered;
  const uint32_t callback = buffer.addTransformableCallback(
      [&answered](uint64_t, const std::string& target, const std::string& source, vorn::Time,
                  vorn::TransformableResult) { answered.push_back(target + "<-" + source); });
  int fired = 0;
  buffer._addTransformsChangedListener([&fired] { ++fired; });
  // The requests are made while the buffer is still empty, so they have to wait. The one for b
  // needs two links, world to a and a to b, which the batch below delivers together.
  ASSERT_NE(buffer.addTransformableRequest(callback, "world", "b", vorn::Time::fromSec(5)), 0u);
  ASSERT_NE(buffer.addTransformableRequest(callback, "world", "c", vorn::Time::fromSec(5)), 0u);

  EXPECT_EQ(buffer.setTransforms({transformAt("world", "a", 5), transformAt("a", "a", 5),
                                  transformAt("a", "b", 5), transformAt("world", "c", 5)},
                                 "auth", false),
            3u);
  // Three members were stored, but the listener ran once for the batch as a whole, and the refused
  // self link in the middle did not split it.
  EXPECT_EQ(fired, 1);
  // Each request is answered exactly once.
  EXPECT_EQ(answered, (std::vector<std::string>{"world<-b", "world<-c"}));

  EXPECT_EQ(
      buffer.setTransforms({transformAt("a", "a", 6), transformAt("world", "a", 5)}, "auth", false),
      0u);
  // Both members are refused, for different reasons: the first is a self link, and the second
  // repeats the stamp 5 that the history of a already holds. Neither kind of refusal counts as a
  // change.
  EXPECT_EQ(fired, 1) << "a batch that changed nothing fires nothing";
}
