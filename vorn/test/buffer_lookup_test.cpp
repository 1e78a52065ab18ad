// Lookups, feasibility queries, the frame chain of a walk and the plain frame list.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "buffer_test_support.h"
#include "vorn/vorn.h"

namespace {

using vorn::Time;
using vorn::TransformStampedMsg;
using vorn_test::LogCapture;
using vorn_test::transformAt;

// A unit quaternion holds the sine and cosine of half its angle. For a quarter turn that is 45
// degrees, where both equal sqrt(0.5), so the two constants below, in x, y, z, w order, turn by 90
// degrees about z and about x.
const double kHalf = std::sqrt(0.5);
const vorn::QuaternionMsg kQuarterTurnZ = {0, 0, kHalf, kHalf};
const vorn::QuaternionMsg kQuarterTurnX = {kHalf, 0, 0, kHalf};

// Keeps the pose and drops the header, so a test that compares through this still needs
// expectHeader for names and stamp.
vorn::Transform toTransform(const TransformStampedMsg& msg) {
  vorn::Transform t;
  vorn::transformMsgToVORN(msg.transform, t);
  return t;
}

// Undoes p -> R p + o by turning back first and then moving by the negated origin in the turned
// frame. For the robot at 3, with origin (3, 2, 0) and a quarter turn about z, the inverse origin
// is (-3, -2, 0) turned by -90 degrees, which is (-2, 3, 0).
vorn::Transform inverse(const vorn::Transform& t) {
  const vorn::Quaternion q = t.getRotation().inverse();
  return vorn::Transform(q, vorn::quatRotate(q, -t.getOrigin()));
}

// Compares with the expected transform, the rotation up to the sign of its quaternion.
void expectTransform(const TransformStampedMsg& actual, const vorn::Transform& expected) {
  const vorn::Vector3 p(actual.transform.translation.x, actual.transform.translation.y,
                        actual.transform.translation.z);
  EXPECT_NEAR(p.x(), expected.getOrigin().x(), 1e-9);
  EXPECT_NEAR(p.y(), expected.getOrigin().y(), 1e-9);
  EXPECT_NEAR(p.z(), expected.getOrigin().z(), 1e-9);
  // q and -q describe the same rotation, so comparing components could fail on a correct answer.
  // The dot product of two unit quaternions is the cosine of half the angle between them, up to
  // sign, and its magnitude is 1 when they agree.
  const vorn::QuaternionMsg& r = actual.transform.rotation;
  const vorn::Quaternion q = expected.getRotation();
  const double dot = r.x * q.x() + r.y * q.y() + r.z * q.z() + r.w * q.w();
  // The cosine is flat near zero, so 1e-9 here still admits an angle of about 9e-5 radians. The
  // check also fails when the actual quaternion has the right direction but is not of unit length.
  EXPECT_NEAR(std::fabs(dot), 1.0, 1e-9)
      << "rotation (" << r.x << ", " << r.y << ", " << r.z << ", " << r.w << ")";
}

// The answer carries the target as frame_id and the source as child_frame_id, because it gives the
// pose of the source in the target. Swapping the two arguments would describe the inverse.
void expectHeader(const TransformStampedMsg& msg, const std::string& target,
                  const std::string& source, Time stamp) {
  EXPECT_EQ(msg.header.frame_id, target);
  EXPECT_EQ(msg.child_frame_id, source);
  EXPECT_EQ(msg.header.stamp, stamp);
  EXPECT_EQ(msg.header.seq, 0u);
}

// world -> robot at 1 and 3 (moving along x, turned about z), robot -> sensor at 2 only
// (offset and turned about x). "world" has no history; "moon" -> "rover" is a second tree.
class ExampleTree : public ::testing::Test {
 protected:
  // The order of these calls fixes the frame numbers, a child being numbered before its new
  // parent, and with them the order of the frame list that the clear test expects. A fatal failure
  // here keeps the test body from running on a half-filled tree.
  void SetUp() override {
    ASSERT_TRUE(buffer_.setTransform(robot_at_1_, "a", false));
    ASSERT_TRUE(buffer_.setTransform(robot_at_3_, "a", false));
    ASSERT_TRUE(buffer_.setTransform(sensor_at_2_, "a", false));
    ASSERT_TRUE(buffer_.setTransform(transformAt("moon", "rover", 2), "a", false));
  }

  // The robot link at 2 lies halfway between its two entries.
  vorn::Transform robotAt2() const {
    // Only x differs between the entries, so the blend gives x = (1 + 3) / 2 = 2 and keeps y and
    // the quarter turn.
    return vorn::Transform(vorn::Quaternion(0, 0, kHalf, kHalf), vorn::Vector3(2, 2, 0));
  }

  const TransformStampedMsg robot_at_1_ =
      transformAt("world", "robot", 1, {1, 2, 0}, kQuarterTurnZ);
  const TransformStampedMsg robot_at_3_ =
      transformAt("world", "robot", 3, {3, 2, 0}, kQuarterTurnZ);
  // The single entry makes the sensor link readable at exactly one stamp. Lookups through it at
  // 0.5 or 10 therefore fail, and it limits the common time of world and sensor to 2.
  const TransformStampedMsg sensor_at_2_ =
      transformAt("robot", "sensor", 2, {0.1, 0, 0.2}, kQuarterTurnX);
  vorn::BufferCore buffer_{vorn::Duration(10.0)};
};

TEST_F(ExampleTree, ZeroTimeComposesAtTheLatestCommonTime) {
  // The newest entries on the path are at 3 for the robot and 2 for the sensor, and the older of
  // the two decides. The header reports that resolved time 2, not the zero that was asked for.
  const TransformStampedMsg sensor_in_world = buffer_.lookupTransform("world", "sensor", Time());
  expectHeader(sensor_in_world, "world", "sensor", Time::fromSec(2));
  // The sensor offset (0.1, 0, 0.2) turned by the robot's quarter turn becomes (0, 0.1, 0.2),
  // which puts the sensor at (2, 2.1, 0.2) in world.
  expectTransform(sensor_in_world, robotAt2() * toTransform(sensor_at_2_));

  // The same pair with the names swapped and the time given outright must be the exact inverse,
  // which also ties the zero-time answer to the lookup at 2.
  const TransformStampedMsg world_in_sensor =
      buffer_.lookupTransform("sensor", "world", Time::fromSec(2));
  expectHeader(world_in_sensor, "sensor", "world", Time::fromSec(2));
  expectTransform(world_in_sensor, inverse(robotAt2() * toTransform(sensor_at_2_)));
}

// A link above the frame an end climbs to is read only when it can be: the result is the same
// whether the walk ends at the ancestor or passes a top frame that could not answer.
TEST_F(ExampleTree, ParentChildLookupsNeverNeedTheLinkAboveTheParent) {
  // The sensor link now reaches 6 while the robot link still ends at 3. At 6 the link from robot
  // to world has no data, so a walk that insisted on reading it would fail, while at 2 it could be
  // read and must not change the answer.
  ASSERT_TRUE(buffer_.setTransform(transformAt("robot", "sensor", 6, {0.1, 0, 0.2}, kQuarterTurnX),
                                   "a", false));
  for (double sec : {2.0, 6.0}) {
    SCOPED_TRACE(sec);
    const TransformStampedMsg sensor_in_robot =
        buffer_.lookupTransform("robot", "sensor", Time::fromSec(sec));
    expectHeader(sensor_in_robot, "robot", "sensor", Time::fromSec(sec));
    expectTransform(sensor_in_robot, toTransform(sensor_at_2_));
    // With the names swapped, robot is the source and the target lies below it, so the climb from
    // the target side has to stop at robot as well.
    const TransformStampedMsg robot_in_sensor =
        buffer_.lookupTransform("sensor", "robot", Time::fromSec(sec));
    expectTransform(robot_in_sensor, inverse(toTransform(sensor_at_2_)));
  }
}

TEST_F(ExampleTree, EqualNamesGiveTheIdentityWithoutAnyCheck) {
  // Equal names are answered before the name checks and before any history is read. That is why an
  // unknown, an empty and a slash-led name succeed here, and why time 7, past the robot's newest
  // entry at 3, is no obstacle.
  for (const char* name : {"robot", "unknown", "", "/robot"}) {
    SCOPED_TRACE(name);
    const TransformStampedMsg same = buffer_.lookupTransform(name, name, Time::fromSec(7));
    expectHeader(same, name, name, Time::fromSec(7));
    expectTransform(same, vorn::Transform(vorn::Quaternion(0, 0, 0, 1), vorn::Vector3(0, 0, 0)));
    EXPECT_TRUE(buffer_.canTransform(name, name, Time::fromSec(7)));
  }
  // At zero time the stamp still comes from the frame's own history, so robot reports its newest
  // entry. world has no history and leaves the stamp at zero.
  EXPECT_EQ(buffer_.lookupTransform("robot", "robot", Time()).header.stamp, Time::fromSec(3));
  EXPECT_EQ(buffer_.lookupTransform("world", "world", Time()).header.stamp, Time());
}

// Every failure throws its own type with its exact text; canTransform answers false with the
// same walk text.
TEST_F(ExampleTree, EachFailureThrowsItsTypeAndText) {
  // Shared by the rows at a given time and at zero time, since both must report the same text.
  // Unlike the extrapolation texts, it gets no ending that names the lookup.
  const std::string connectivity =
      "Could not find a connection between 'world' and 'rover' because they are not part of the "
      "same tree.Velk has two or more unconnected trees.";
  // The sensor history has one entry, hence the wording with a single time. The two rows that use
  // this add their own ending, which names source and target in the order of that lookup.
  const std::string future_sensor =
      "Lookup would require extrapolation at time 10.000000000, but only time 2.000000000 is in "
      "the buffer";
  struct Row {
    const char* name;
    const char* target;
    const char* source;
    // Zero stands for Time(), the request for the latest common time.
    double sec;
    std::string what;
    std::function<bool(const std::exception&)> is_type;
    bool walk_failure;  // whether canTransform reports the same text
  };
  // Turns a type into a runtime check. The argument is a null pointer used only for its static
  // type and is never dereferenced. The cast also accepts a class derived from the named one, so
  // the exact text in the row is the sharper test.
  const auto is = [](auto* type_tag) {
    return [](const std::exception& e) {
      return dynamic_cast<const std::remove_pointer_t<decltype(type_tag)>*>(&e) != nullptr;
    };
  };
  // The first three rows fail on the names before any walk, and canTransform words those cases
  // differently, so their last field is false. The others fail during the walk, where both calls
  // must give the same text.
  const std::vector<Row> rows = {
      {"empty target", "", "robot", 2,
       "Invalid argument passed to lookupTransform argument target_frame in vorn frame_ids cannot "
       "be empty",
       is(static_cast<vorn::InvalidArgumentException*>(nullptr)), false},
      {"slash-led source", "world", "/robot", 2,
       "Invalid argument \"/robot\" passed to lookupTransform argument source_frame in vorn "
       "frame_ids cannot start with a '/' like: ",
       is(static_cast<vorn::InvalidArgumentException*>(nullptr)), false},
      {"unknown target", "mars", "robot", 2,
       "\"mars\" passed to lookupTransform argument target_frame does not exist. ",
       is(static_cast<vorn::LookupException*>(nullptr)), false},
      {"separate trees at a time", "world", "rover", 2, connectivity,
       is(static_cast<vorn::ConnectivityException*>(nullptr)), true},
      {"separate trees at zero time", "world", "rover", 0, connectivity,
       is(static_cast<vorn::ConnectivityException*>(nullptr)), true},
      // A link read on the way up without data at the time is reported before the trees part.
      {"separate trees, a link without data at the time", "world", "rover", 10,
       "Lookup would require extrapolation at time 10.000000000, but only time 2.000000000 is in "
       "the buffer, when looking up transform from frame [rover] to frame [world]",
       is(static_cast<vorn::ExtrapolationException*>(nullptr)), true},
      {"source link in the future", "world", "sensor", 10,
       future_sensor + ", when looking up transform from frame [sensor] to frame [world]",
       is(static_cast<vorn::ExtrapolationException*>(nullptr)), true},
      {"target link in the future", "sensor", "world", 10,
       future_sensor + ", when looking up transform from frame [world] to frame [sensor]",
       is(static_cast<vorn::ExtrapolationException*>(nullptr)), true},
      {"sensor link in the past", "world", "sensor", 0.5,
       "Lookup would require extrapolation at time 0.500000000, but only time 2.000000000 is in "
       "the buffer, when looking up transform from frame [sensor] to frame [world]",
       is(static_cast<vorn::ExtrapolationException*>(nullptr)), true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Time time = row.sec == 0 ? Time() : Time::fromSec(row.sec);
    try {
      buffer_.lookupTransform(row.target, row.source, time);
      // A non-fatal failure, so one row that wrongly succeeds does not hide the results of the
      // rows after it.
      ADD_FAILURE() << "lookup succeeded";
    } catch (const vorn::TransformException& e) {
      // The catch takes the common base class, so the concrete type has to be checked separately.
      // An exception outside that family is not caught here and fails the test.
      EXPECT_TRUE(row.is_type(e));
      EXPECT_EQ(e.what(), row.what);
    }
    if (row.walk_failure) {
      std::string error;
      EXPECT_FALSE(buffer_.canTransform(row.target, row.source, time, &error));
      EXPECT_EQ(error, row.what);
      // The error pointer may be left out, and the answer must not depend on whether a text was
      // wanted.
      EXPECT_FALSE(buffer_.canTransform(row.target, row.source, time)) << "without a text";
    }
  }
}

TEST_F(ExampleTree, AfterClearALookupFailsForWantOfData) {
  // Clearing empties the histories but keeps the names and numbers. Frames that had a history stay
  // listed without a parent, while world and moon, which were never children, remain unlisted.
  buffer_.clear();
  EXPECT_EQ(buffer_.allFramesAsString(),
            "Frame robot exists with parent NO_PARENT.\n"
            "Frame sensor exists with parent NO_PARENT.\n"
            "Frame rover exists with parent NO_PARENT.\n");
  try {
    buffer_.lookupTransform("world", "robot", Time::fromSec(1));
    FAIL() << "lookup succeeded";
  } catch (const vorn::ExtrapolationException& e) {
    // An empty history has no times to report, so the reason is empty and the text starts directly
    // with the ending that names the two frames. The frames are still known, so this is not a
    // failure of the names.
    EXPECT_STREQ(e.what(), ", when looking up transform from frame [robot] to frame [world]");
  }
  // At zero time the common time has to be found first. With empty histories there is no parent to
  // climb to, so the two frames count as unconnected instead of lacking data at a stamp.
  EXPECT_THROW(buffer_.lookupTransform("world", "robot", Time()), vorn::ConnectivityException);
}

TEST_F(ExampleTree, CanTransformAppendsATextPerUnknownName) {
  struct Row {
    const char* target;
    const char* source;
    const char* fixed;  // null for the two-frame form
    const char* appended;
  };
  // The texts come in the order target, source, fixed frame, each added only for a name that is
  // unknown and with a space between two of them. The last row has a known fixed frame and so gets
  // the source text alone.
  const std::vector<Row> rows = {
      {"mars", "venus", nullptr,
       "canTransform: target_frame mars does not exist. canTransform: source_frame venus does "
       "not exist."},
      {"world", "venus", nullptr, "canTransform: source_frame venus does not exist."},
      {"world", "sensor", "pluto", "fixed_frame: pluto does not exist."},
      {"mars", "sensor", "pluto",
       "canTransform: target_frame mars does not exist. fixed_frame: pluto does not exist."},
      {"world", "venus", "pluto",
       "canTransform: source_frame venus does not exist. fixed_frame: pluto does not exist."},
      {"world", "venus", "world", "canTransform: source_frame venus does not exist."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.appended);
    // Starting from a non-empty string shows that the call appends to the caller's text and does
    // not replace it.
    std::string error = "earlier text;";
    const bool answer =
        row.fixed ? buffer_.canTransform(row.target, Time(), row.source, Time(), row.fixed, &error)
                  : buffer_.canTransform(row.target, row.source, Time(), &error);
    EXPECT_FALSE(answer);
    EXPECT_EQ(error, std::string("earlier text;") + row.appended);
  }
  // Known and connected names must still be answered with true, so the refusals above come from
  // the names and not from the tree.
  EXPECT_TRUE(buffer_.canTransform("world", "sensor", Time()));
  EXPECT_TRUE(buffer_.canTransform("sensor", "world", Time::fromSec(2)));
  EXPECT_FALSE(buffer_.canTransform("mars", "venus", Time())) << "no text asked for";
}

TEST_F(ExampleTree, CanTransformWarnsAboutMalformedNamesAndAnswersFalse) {
  // Must exist before the calls below, since it collects what they log.
  LogCapture log;
  std::string error;
  EXPECT_FALSE(buffer_.canTransform("", "robot", Time(), &error));
  EXPECT_FALSE(buffer_.canTransform("world", "/robot", Time(), &error));
  EXPECT_FALSE(buffer_.canTransform("world", Time(), "robot", Time(), "", &error));
  // Malformed names go to the log as warnings and leave the error string alone, whereas the
  // unknown names in the test above are reported through the string and not raised as an
  // exception.
  EXPECT_EQ(error, "");
  // One warning per call, in call order, for the target, source and fixed frame arguments.
  EXPECT_EQ(log.takeTexts(console_bridge::CONSOLE_BRIDGE_LOG_WARN),
            (std::vector<std::string>{
                "Invalid argument passed to canTransform argument target_frame in vorn frame_ids "
                "cannot be empty",
                "Invalid argument \"/robot\" passed to canTransform argument source_frame in vorn "
                "frame_ids cannot start with a '/' like: ",
                "Invalid argument passed to canTransform argument fixed_frame in vorn frame_ids "
                "cannot be empty"}));
}

// Where the robot was at 1, seen from where it is at 3, through the world that stood still.
TEST_F(ExampleTree, FixedFrameLookupJoinsTwoTimesThroughTheFixedFrame) {
  // Joins two halves that meet in world, the source read at 1 and the target read at 3. The result
  // carries the target's time.
  const TransformStampedMsg then_in_now =
      buffer_.lookupTransform("robot", Time::fromSec(3), "robot", Time::fromSec(1), "world");
  expectHeader(then_in_now, "robot", "robot", Time::fromSec(3));
  // The robot moved from (1, 2, 0) to (3, 2, 0). The difference (-2, 0, 0), turned back by the
  // quarter turn, puts its old place at (0, 2, 0) in its present frame, with no rotation left
  // over.
  expectTransform(then_in_now, inverse(toTransform(robot_at_3_)) * toTransform(robot_at_1_));
  EXPECT_TRUE(buffer_.canTransform("robot", Time::fromSec(3), "robot", Time::fromSec(1), "world"));

  try {
    // The fixed frame goes through the same name check as the other two arguments, and the text
    // names which argument was at fault.
    buffer_.lookupTransform("robot", Time::fromSec(3), "robot", Time::fromSec(1), "/world");
    FAIL() << "lookup succeeded";
  } catch (const vorn::InvalidArgumentException& e) {
    EXPECT_STREQ(e.what(),
                 "Invalid argument \"/world\" passed to lookupTransform argument fixed_frame in "
                 "vorn frame_ids cannot start with a '/' like: ");
  }
  // The half for the source at 1 has data, but the target half asks for 9 while the robot link
  // ends at 3. One failing half fails the whole lookup.
  EXPECT_THROW(
      buffer_.lookupTransform("robot", Time::fromSec(9), "robot", Time::fromSec(1), "world"),
      vorn::ExtrapolationException);
  std::string error;
  EXPECT_FALSE(
      buffer_.canTransform("robot", Time::fromSec(9), "robot", Time::fromSec(1), "world", &error));
  EXPECT_NE(error.find("extrapolation"), std::string::npos) << error;
}

TEST(BufferCoreLookup, LinksAboveTheCommonAncestorAreNeverRead) {
  // s and t below a, a below r; the a -> r link only holds at 1. Both sides turn, about
  // different axes, so the halves must be joined in the right order. The s link, newest at 4,
  // limits the common time.
  vorn::BufferCore buffer(vorn::Duration(10.0));
  const TransformStampedMsg s_in_a = transformAt("a", "s", 4, {1, 0, 0}, kQuarterTurnX);
  const TransformStampedMsg t_in_a = transformAt("a", "t", 3, {0, 1, 0}, kQuarterTurnZ);
  ASSERT_TRUE(buffer.setTransform(transformAt("r", "a", 1, {0, 0, 9}), "x", false));
  ASSERT_TRUE(buffer.setTransform(s_in_a, "x", false));
  ASSERT_TRUE(buffer.setTransform(t_in_a, "x", false));
  // This repeats the pose of the entry at 3, so the blend at 4 is equal to t_in_a and the expected
  // value needs no interpolation of its own.
  ASSERT_TRUE(buffer.setTransform(transformAt("a", "t", 5, {0, 1, 0}, kQuarterTurnZ), "x", false));
  // The newest entries are 4 for s and 5 for t, so the common time is 4. Counting the link from a
  // to r would pull it down to 1, where neither s nor t has data.
  const TransformStampedMsg s_in_t = buffer.lookupTransform("t", "s", Time());
  expectHeader(s_in_t, "t", "s", Time::fromSec(4));
  // The source goes up into a first and then down into t. The offset (1, -1, 0) from t to s,
  // turned by -90 degrees about z, gives (-1, -1, 0); the other order would give a different
  // result.
  expectTransform(s_in_t, inverse(toTransform(t_in_a)) * toTransform(s_in_a));
  EXPECT_TRUE(buffer.canTransform("t", "s", Time::fromSec(4)));
}

TEST(BufferCoreLookup, AnAllStaticChainAtZeroTimeIsStampedZero) {
  vorn::BufferCore buffer(vorn::Duration(10.0));
  // The last argument marks the link as static. Its stamp 4 then plays no part, as the zero stamp
  // expected below shows.
  ASSERT_TRUE(buffer.setTransform(transformAt("base", "arm", 4, {1, 0, 0}), "x", true));
  ASSERT_TRUE(buffer.setTransform(transformAt("arm", "hand", 4, {0, 1, 0}), "x", true));
  const TransformStampedMsg hand_in_base = buffer.lookupTransform("base", "hand", Time());
  expectHeader(hand_in_base, "base", "hand", Time());
  expectTransform(hand_in_base,
                  vorn::Transform(vorn::Quaternion(0, 0, 0, 1), vorn::Vector3(1, 1, 0)));
  // A static link answers at whatever time is asked, and the result takes the requested stamp.
  EXPECT_EQ(buffer.lookupTransform("base", "hand", Time::fromSec(99)).header.stamp,
            Time::fromSec(99));
}

TEST(BufferCoreLookup, ALoopIsReportedWithTheFrameList) {
  vorn::BufferCore buffer(vorn::Duration(10.0));
  ASSERT_TRUE(buffer.setTransform(transformAt("a", "b", 1), "x", false));
  // The link that closes the loop is accepted without complaint. A loop comes to light only when a
  // walk runs into it.
  ASSERT_TRUE(buffer.setTransform(transformAt("b", "a", 1), "x", false));
  ASSERT_TRUE(buffer.setTransform(transformAt("d", "c", 1), "x", false));
  // The heading is followed by the frame list in number order. Each child is numbered before its
  // new parent, which puts b ahead of a. d has no history and so no line.
  const std::string report =
      "The velk tree is invalid because it contains a loop.\n"
      "Frame b exists with parent a.\n"
      "Frame a exists with parent b.\n"
      "Frame c exists with parent d.\n"
      "\n";
  // At zero time the loop is met while the common time is being sought, and at 1 while the links
  // are read at that stamp. Both must give the same report.
  for (const Time& time : {Time(), Time::fromSec(1)}) {
    SCOPED_TRACE(time.toSec());
    // The target c lies outside the loop, so the climb cannot end early at it, whichever of the
    // two looped frames it starts from.
    for (const char* source : {"a", "b"}) {
      try {
        buffer.lookupTransform("c", source, time);
        ADD_FAILURE() << "lookup succeeded";
      } catch (const vorn::LookupException& e) {
        EXPECT_EQ(e.what(), report) << source;
      }
    }
    std::string error;
    EXPECT_FALSE(buffer.canTransform("c", "a", time, &error));
    EXPECT_EQ(error, report);
  }
}

// The chain a walk passes, by frame number, from the source to the target.
TEST(BufferCoreWalk, TheFrameChainRunsFromSourceOverTheCommonAncestorToTarget) {
  vorn::BufferCore buffer(vorn::Duration(10.0));
  ASSERT_TRUE(buffer.setTransform(transformAt("r", "a", 1), "x", false));  // a 1, r 2
  ASSERT_TRUE(buffer.setTransform(transformAt("a", "s", 1), "x", false));  // s 3
  ASSERT_TRUE(buffer.setTransform(transformAt("a", "t", 1), "x", false));  // t 4
  ASSERT_TRUE(buffer.setTransform(transformAt("r", "u", 1), "x", false));  // u 5
  struct Row {
    vorn::FrameNumber target, source;
    std::vector<vorn::FrameNumber> chain;
  };
  // A chain includes both ends and names the frame where the two sides meet once. From 3 to 5, for
  // example, it climbs 3, 1, 2 and then goes down to 5.
  const std::vector<Row> rows = {
      {4, 3, {3, 1, 4}},     // through their parent
      {5, 3, {3, 1, 2, 5}},  // through the root
      {2, 3, {3, 1, 2}},     // the target is an ancestor
      {3, 2, {2, 1, 3}},     // the source is an ancestor
      {3, 3, {}},            // the same frame
  };
  vorn::TestBufferCore walker;
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.source << " to " << row.target);
    // The leftover 99 shows that the walk replaces what the vector held, even for equal frames,
    // where the chain has to come back empty.
    std::vector<vorn::FrameNumber> chain = {99};
    std::string error;
    EXPECT_EQ(walker._walkToTopParent(buffer, Time(), row.target, row.source, &error, &chain),
              vorn::Success)
        << error;
    EXPECT_EQ(chain, row.chain);
  }
  // Number 0 means no frame, so as a source it is refused. The error and chain pointers may both
  // be null.
  EXPECT_EQ(walker._walkToTopParent(buffer, Time(), 4, 0, nullptr, nullptr), vorn::LookupFailure);
}

// Tools layered on the buffer run the walk themselves, with either accumulator and both forms.
TEST(BufferCoreWalk, ToolsRunTheWalkWithEitherAccumulator) {
  vorn::BufferCore buffer(vorn::Duration(10.0));
  ASSERT_TRUE(buffer.setTransform(transformAt("world", "robot", 1, {1, 0, 0}), "x", false));
  ASSERT_TRUE(buffer.setTransform(transformAt("world", "robot", 3, {3, 0, 0}), "x", false));
  // The numbers exist once the links have been registered, so they are fetched after the calls
  // above.
  const vorn::FrameNumber robot = buffer.lookupFrameNumber("robot");
  const vorn::FrameNumber world = buffer.lookupFrameNumber("world");

  vorn::TransformAccum accum;
  std::vector<vorn::FrameNumber> chain;
  ASSERT_EQ(buffer.walkToTopParent(accum, Time::fromSec(2), world, robot, nullptr, &chain),
            vorn::Success);
  // Time 2 lies midway between the entries at 1 and 3, so x blends to 2. The accumulator is handed
  // the result and the time directly, with no message built around it.
  EXPECT_NEAR(accum.result_translation.x(), 2.0, 1e-12);
  EXPECT_EQ(accum.time, Time::fromSec(2));
  EXPECT_EQ(chain, (std::vector<vorn::FrameNumber>{robot, world}));

  // This accumulator still needs data on each link at the time. 4 is past the newest entry at 3,
  // so the walk reports the failure as its return value and does not throw. The form without a
  // chain argument is used here.
  vorn::CanTransformAccum can;
  EXPECT_EQ(buffer.walkToTopParent(can, Time::fromSec(4), world, robot, nullptr),
            vorn::ExtrapolationFailure);
  Time latest;
  EXPECT_EQ(buffer.getLatestCommonTime(world, robot, latest, nullptr), vorn::Success);
  EXPECT_EQ(latest, Time::fromSec(3));
}

// A climb of more than MAX_WALK_DEPTH links is a loop, however it ends: at a root, at the target
// (the walk's early end) or at the source, at zero time (where aligned stamps let the climb that
// finds the common time compose the answer itself) and at a stamp. A chain c0 <- c1 <- ... <- cN
// of N links, with "side" hanging from c0 so that the long climb can also be the one that only
// meets the other at their common ancestor.
TEST(BufferCoreWalk, AClimbBeyondTheDepthLimitIsALoopHoweverItEnds) {
  // The full report goes on with one line per child frame, more than a thousand here, so the
  // checks below compare only this beginning.
  const std::string loop = "The velk tree is invalid because it contains a loop.\n";
  for (const int links : {1000, 1001, 1002}) {
    vorn::BufferCore buffer(vorn::Duration(10.0));
    for (int i = 1; i <= links; ++i) {
      // Each link moves by 1 along x with no turn, so the distance along x between c0 and the deep
      // end equals the number of links.
      ASSERT_TRUE(buffer.setTransform(
          transformAt("c" + std::to_string(i - 1), "c" + std::to_string(i), 1, {1, 0, 0}), "x",
          false));
    }
    ASSERT_TRUE(buffer.setTransform(transformAt("c0", "side", 1, {0, 1, 0}), "x", false));
    const std::string deep = "c" + std::to_string(links);
    // The comparison is strict, so a climb of exactly the limit is still answered. With a limit of
    // 1000, the first count passes and the other two are refused.
    const bool refused = links > static_cast<int>(vorn::BufferCore::MAX_WALK_DEPTH);
    const struct {
      const char* ending;
      std::string target, source;
      // Counts frames, not links. N links join N + 1 frames, and side adds one more, so 1000 links
      // give 1001 or 1002.
      size_t chain;  // frames passed, when answered
    } pairs[] = {{"target is an ancestor", "c0", deep, static_cast<size_t>(links) + 1},
                 {"source is an ancestor", deep, "c0", static_cast<size_t>(links) + 1},
                 {"long source side", "side", deep, static_cast<size_t>(links) + 2},
                 {"long target side", deep, "side", static_cast<size_t>(links) + 2}};
    for (const Time& time : {Time(), Time::fromSec(1)}) {
      for (const auto& pair : pairs) {
        SCOPED_TRACE(std::to_string(links) + " links, " + pair.ending + ", time " +
                     std::to_string(time.toSec()));
        std::string error;
        EXPECT_EQ(buffer.canTransform(pair.target, pair.source, time, &error), !refused);
        std::vector<std::string> chain;
        if (refused) {
          // Searching backwards from position 0 can match only at the start, which makes this a
          // prefix test. The failure output is cut to 80 characters for the same reason.
          EXPECT_EQ(error.rfind(loop, 0), 0u) << error.substr(0, 80);
          try {
            buffer.lookupTransform(pair.target, pair.source, time);
            ADD_FAILURE() << "lookup answered";
          } catch (const vorn::LookupException& e) {
            EXPECT_EQ(std::string(e.what()).rfind(loop, 0), 0u);
          }
          EXPECT_THROW(
              buffer._chainAsVector(pair.target, time, pair.source, time, pair.source, chain),
              vorn::LookupException);
        } else {
          const TransformStampedMsg answer = buffer.lookupTransform(pair.target, pair.source, time);
          // The sign of x depends on which end is the target, so only the magnitude is compared.
          // side is offset along y and leaves x unchanged.
          EXPECT_NEAR(std::fabs(answer.transform.translation.x), links, 1e-6);
          buffer._chainAsVector(pair.target, time, pair.source, time, pair.source, chain);
          EXPECT_EQ(chain.size(), pair.chain);
        }
      }
    }
  }
}

TEST(BufferCoreFrameList, ListsEveryChildWithItsNewestParentInNumberOrder) {
  vorn::BufferCore buffer(vorn::Duration(10.0));
  EXPECT_EQ(buffer.allFramesAsString(), "");
  ASSERT_TRUE(buffer.setTransform(transformAt("world", "robot", 1), "x", false));
  ASSERT_TRUE(buffer.setTransform(transformAt("robot", "sensor", 1), "x", false));
  // robot gets a newer entry under another parent, so the list must show odom in place of world.
  // Neither of those two was ever a child, so neither has a line.
  ASSERT_TRUE(buffer.setTransform(transformAt("odom", "robot", 2), "x", false));
  EXPECT_EQ(buffer.allFramesAsString(),
            "Frame robot exists with parent odom.\n"
            "Frame sensor exists with parent robot.\n");
}

// Rotations accepted off unit length (the tolerance allows a squared length 0.01 from 1) are
// stored normalised, so lookups treat them as rotations: no link scales, the two directions are
// inverses, and a blend lands at the angle between the two orientations.
TEST(BufferCoreRotations, AcceptedRotationsOffUnitLengthActAsRotations) {
  struct Row {
    const char* name;
    vorn::QuaternionMsg world_to_a;
    vorn::QuaternionMsg a_to_b;
  };
  // The factor 1.0049 gives a squared length of about 1.0098, and 0.9951 in the rows below gives
  // about 0.9902, both just inside the tolerance. The parts they multiply have unit length, for
  // example 0.16 + 0.04 + 0.8 = 1.
  const double k = 1.0049 * std::sqrt(0.5);
  const std::vector<Row> rows = {
      {"identity stretched", {0, 0, 0, 1.0049}, {0, 0, 0, 1}},
      {"identity shrunk", {0, 0, 0, 0.995}, {0, 0, 0, 1}},
      {"both links off unit length",
       {0, 0, k, k},
       {0.4 * 0.9951, 0.2 * 0.9951, 0, 0.9951 * 0.8944271909999159}},
      {"a general axis",
       {0.3 * 1.0049, -0.5 * 1.0049, 0.1 * 1.0049, std::sqrt(0.65) * 1.0049},
       {0, 0, 0, 1}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    vorn::BufferCore buffer(vorn::Duration(10.0));
    ASSERT_TRUE(
        buffer.setTransform(transformAt("world", "a", 1, {0, 0, 0}, row.world_to_a), "x", false));
    ASSERT_TRUE(buffer.setTransform(transformAt("a", "b", 1, {10, 0, 0}, row.a_to_b), "x", false));
    const vorn::Transform b_in_world = toTransform(buffer.lookupTransform("world", "b", Time()));
    const vorn::Transform world_in_b = toTransform(buffer.lookupTransform("b", "world", Time()));
    // The first link has no offset, so the whole distance comes from the 10 of the second. Turning
    // that offset with a quaternion of squared length 1.0098 through a plain q v q* product would
    // stretch it to about 10.098.
    EXPECT_NEAR(b_in_world.getOrigin().length(), 10.0, 1e-12);
    EXPECT_NEAR(b_in_world.getRotation().length2(), 1.0, 1e-12);
    // If lengths were left in, the two directions would not cancel. The product has to be the
    // identity, with w compared by magnitude because of the two signs of a quaternion.
    const vorn::Transform round_trip = b_in_world * world_in_b;
    EXPECT_NEAR(round_trip.getOrigin().length(), 0.0, 1e-12);
    EXPECT_NEAR(std::fabs(round_trip.getRotation().w()), 1.0, 1e-12);
  }
}

TEST(BufferCoreRotations, ABlendOfRotationsOffUnitLengthLandsAtTheRightAngle) {
  vorn::BufferCore buffer(vorn::Duration(10.0));
  // The two entries miss unit length in opposite directions, with squared lengths of about 0.990
  // and 1.010. Blending them as given would weight one more than the other and shift the angle at
  // the midpoint.
  ASSERT_TRUE(
      buffer.setTransform(transformAt("world", "a", 1, {0, 0, 0}, {0, 0, 0, 0.995}), "x", false));
  ASSERT_TRUE(buffer.setTransform(
      transformAt("world", "a", 3, {0, 0, 0}, {0, 0, 0.7106335, 0.7106335}), "x", false));
  const vorn::QuaternionMsg r = buffer.lookupTransform("world", "a", Time(2, 0)).transform.rotation;
  // Halfway between no turn and 90 degrees is 45 degrees. The arctangent uses the ratio of z to w
  // and does not see the length, so the length is checked on its own in the next line.
  EXPECT_NEAR(2 * std::atan2(r.z, r.w), M_PI / 4, 1e-12);
  EXPECT_NEAR(r.x * r.x + r.y * r.y + r.z * r.z + r.w * r.w, 1.0, 1e-12);
}

// Normalising cannot change a rotation whose squared length is exactly 1, and it does not.
TEST(BufferCoreRotations, AUnitRotationIsStoredBitForBit) {
  for (const vorn::QuaternionMsg& q : std::vector<vorn::QuaternionMsg>{
           {0, 0, 0, 1}, {0.5, -0.5, 0.5, 0.5}, {0, 0.6, 0, 0.8}, {0, 0, 1, 0}}) {
    vorn::BufferCore buffer(vorn::Duration(10.0));
    ASSERT_TRUE(buffer.setTransform(transformAt("world", "a", 1, {0, 0, 0}, q), "x", false));
    vorn::TransformStorage stored;
    // Reads the entry straight from the frame's history. A lookup would compose it with other
    // values and could add rounding that hides a change made on storing.
    ASSERT_TRUE(buffer.getFrame(buffer.lookupFrameNumber("a"))->getData(Time(), stored));
    EXPECT_EQ(stored.rotation.x(), q.x);
    EXPECT_EQ(stored.rotation.y(), q.y);
    EXPECT_EQ(stored.rotation.z(), q.z);
    EXPECT_EQ(stored.rotation.w(), q.w);
  }
}

}  // namespace

namespace {

// s -> a -> root and t -> b -> root, where frame b is numbered 64 above frame a: the target climb
// meets a parent whose number shares its low bits with one the source climb passed, but is
// another frame, before it meets the common ancestor.
std::vector<TransformStampedMsg> sharingAParentBit() {
  const vorn::Vector3Msg x{1, 0, 0};
  std::vector<TransformStampedMsg> links;
  const auto link = [&](const std::string& parent, const std::string& child) {
    // The entries at 1 and 2 turn about different axes, so an answer composed at the wrong time
    // cannot pass for the right one.
    links.push_back(transformAt(parent, child, 1, x, kQuarterTurnZ));
    links.push_back(transformAt(parent, child, 2, x, kQuarterTurnX));
  };
  link("root", "a");  // a is frame 1, root frame 2
  // These 62 frames exist to use up numbers. root is already known and gets no new one, so the
  // fillers take 3 to 64 and b becomes 1 + 64 = 65, with the same low six bits as a. Changing the
  // order or count of the links loses that coincidence.
  for (int k = 3; k <= 64; ++k) link("root", "filler" + std::to_string(k));
  link("root", "b");  // frame 65
  link("b", "t");
  link("a", "s");
  return links;
}

}  // namespace

// A zero-time lookup answers at the latest common time, whether the newest entries of the links
// share their stamp (then every history answers from its newest entry) or not; either way it
// equals the lookup at the stamp it reports. Links above the common ancestor cancel out whatever
// their stamps.
TEST(BufferCoreZeroTime, EqualsTheLookupAtTheLatestCommonTime) {
  struct Row {
    const char* name;
    std::vector<TransformStampedMsg> links;
    const char* target;
    const char* source;
    // Serves both as the stamp the zero-time answer must carry and as the time of the second
    // lookup it is compared with.
    double latest;
  };
  const vorn::Vector3Msg x{1, 0, 0};
  const vorn::Vector3Msg y{0, 2, 0};
  // Both links change offset and axis between 1 and 2, so taking the older entry of either would
  // show in the result.
  const std::vector<TransformStampedMsg> arm_at_1_and_2 = {
      transformAt("base", "shoulder", 1, x, kQuarterTurnZ),
      transformAt("base", "shoulder", 2, y, kQuarterTurnX),
      transformAt("shoulder", "hand", 1, y, kQuarterTurnX),
      transformAt("shoulder", "hand", 2, x, kQuarterTurnZ)};
  // Takes its lists by value, so the shared base list stays as it is for the rows that follow.
  const auto with = [](std::vector<TransformStampedMsg> links,
                       std::vector<TransformStampedMsg> more) {
    links.insert(links.end(), more.begin(), more.end());
    return links;
  };
  // In the unaligned rows one link reaches 3 and the other stops at 2, so the common time is 2 and
  // the longer history must be read at its older entry. In the camera row the link at 3 lies above
  // base, where the two sides meet, and does not count.
  const std::vector<Row> rows = {
      {"aligned chain", arm_at_1_and_2, "base", "hand", 2},
      {"aligned chain, the other way", arm_at_1_and_2, "hand", "base", 2},
      {"aligned below a newer link above the common ancestor",
       with(arm_at_1_and_2, {transformAt("world", "base", 1, x, kQuarterTurnX),
                             transformAt("world", "base", 3, y, kQuarterTurnZ),
                             transformAt("base", "camera", 1, y, kQuarterTurnZ),
                             transformAt("base", "camera", 2, x, kQuarterTurnX)}),
       "camera", "hand", 2},
      {"aligned with a static link",
       with(arm_at_1_and_2, {transformAt("hand", "tool", 0, y, kQuarterTurnZ)}), "base", "tool", 2},
      {"aligned with a static link on the target side",
       with(arm_at_1_and_2, {transformAt("shoulder", "elbow", 0, y, kQuarterTurnZ)}), "elbow",
       "hand", 2},
      {"a static link below a time-varying target: its own link does not count",
       with(arm_at_1_and_2, {transformAt("hand", "tool", 0, y, kQuarterTurnZ)}), "hand", "tool", 0},
      {"through a common ancestor past a parent numbered 64 above one of the source side",
       sharingAParentBit(), "t", "s", 2},
      {"unaligned", with(arm_at_1_and_2, {transformAt("shoulder", "hand", 3, y, kQuarterTurnX)}),
       "base", "hand", 2},
      {"unaligned, the other way",
       with(arm_at_1_and_2, {transformAt("base", "shoulder", 3, y, kQuarterTurnZ)}), "hand", "base",
       2},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    vorn::BufferCore buffer(vorn::Duration(10.0));
    for (const TransformStampedMsg& link : row.links) {
      // A zero stamp in a row marks the link as static, which is how the static rows are told
      // apart without a field of their own.
      ASSERT_TRUE(buffer.setTransform(link, "test", link.header.stamp.isZero()));
    }
    const TransformStampedMsg newest = buffer.lookupTransform(row.target, row.source, Time());
    expectHeader(newest, row.target, row.source, Time::fromSec(row.latest));
    // The expected value comes from the buffer itself, asked at the stamp the zero-time answer
    // should have. This checks that the two ways agree, while composition is checked against
    // independent values in the tests above.
    expectTransform(newest, toTransform(buffer.lookupTransform(row.target, row.source,
                                                               Time::fromSec(row.latest))));
    EXPECT_TRUE(buffer.canTransform(row.target, row.source, Time()));
  }
}
