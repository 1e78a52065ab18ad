// The application buffer: records and robot time at the boundary, waiting lookups on real and
// simulated time, and `transform` of every stamped record against `doTransform`.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <future>
#include <iomanip>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "vorn/exceptions.h"
#include "vorn_geometry_msgs/vorn_geometry_msgs.h"

namespace {

using Clock = std::chrono::steady_clock;
using robot::Duration;

// How long a test waits for something that should happen at once; only a broken build gets
// near it.
constexpr std::chrono::seconds kPatience(20);
// A timeout no correct wait in these tests runs into.
const Duration kLongTimeout(60, 0);

geometry_msgs::TransformStamped link(const std::string& parent, const std::string& child,
                                     double stamp, geometry_msgs::Vector3 translation = {},
                                     geometry_msgs::Quaternion rotation = {0, 0, 0, 1}) {
  geometry_msgs::TransformStamped t;
  t.header.stamp = robot::Time(stamp);
  t.header.frame_id = parent;
  t.child_frame_id = child;
  t.transform.translation = translation;
  t.transform.rotation = rotation;
  return t;
}

template <class T>
std::string exactText(const T& value) {
  std::ostringstream out;
  out << std::setprecision(17) << value;
  return out.str();
}

// Returns once `waiters` calls have filed their requests with the buffer's core, and so are
// inside their wait, counted in: request handles count up from 1, and each probe filed here to
// read the count takes one too.
void awaitWaiters(vorn::Buffer& buffer, uint64_t waiters) {
  const auto give_up = Clock::now() + kPatience;
  for (uint64_t probes = 1; Clock::now() < give_up; ++probes) {
    const uint64_t handle =
        buffer.core().addTransformableRequest(0, "no_such_target", "no_such_source", vorn::Time());
    buffer.core().cancelTransformableRequest(handle);
    if (handle - probes >= waiters) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ADD_FAILURE() << "the waiters never filed their requests";
}

// Restores real time for the tests after one that simulates it.
class SimulatedTime : public ::testing::Test {
 protected:
  void SetUp() override { robot::Time::setNow(robot::Time(100, 0)); }
  void TearDown() override { robot::Time::init(); }
};

TEST(Buffer, TakesAndGivesRecordsWithRobotTime) {
  vorn::Buffer buffer;
  ASSERT_TRUE(buffer.setTransform(link("map", "odom", 5.25, {1, 2, 3}), "test"));
  const robot::Time stamp(5.25);
  std::string target = "map";
  const geometry_msgs::TransformStamped answer = buffer.lookupTransform(target, "odom", stamp);
  EXPECT_EQ(answer.header.frame_id, "map");
  EXPECT_EQ(answer.child_frame_id, "odom");
  EXPECT_EQ(answer.header.stamp, stamp);
  EXPECT_EQ(answer.transform.translation.x, 1);
  EXPECT_EQ(answer.transform.translation.z, 3);
  // The core underneath holds the same frames.
  EXPECT_TRUE(buffer.core()._frameExists("odom"));
  // A refused record is refused by the core, with its logged reasons.
  EXPECT_FALSE(buffer.setTransform(link("map", "map", 6), "test"));
}

TEST(BufferWait, AnswersAtOnceWhenTheTransformIsAlreadyThere) {
  vorn::Buffer buffer;
  buffer.setTransform(link("map", "laser", 1), "test");
  const auto start = Clock::now();
  EXPECT_TRUE(buffer.canTransform("map", "laser", robot::Time(1.0), kLongTimeout));
  EXPECT_LT(Clock::now() - start, kPatience);
}

TEST(BufferWait, WakesWhenTheTransformArrivesDuringTheWait) {
  vorn::Buffer buffer;
  buffer.setTransform(link("map", "laser", 1), "test");
  std::string error;
  auto waiter = std::async(std::launch::async, [&] {
    return buffer.canTransform("map", "laser", robot::Time(2.0), kLongTimeout, &error);
  });
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  buffer.setTransform(link("map", "laser", 2), "test");
  ASSERT_EQ(waiter.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
  EXPECT_EQ(error, "");
}

TEST(BufferWait, LookupWaitsAndThenAnswersOrThrows) {
  vorn::Buffer buffer;
  auto waiter = std::async(std::launch::async, [&] {
    return buffer.lookupTransform("map", "laser", robot::Time(), kLongTimeout);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  buffer.setTransform(link("map", "laser", 3, {4, 0, 0}), "test");
  ASSERT_EQ(waiter.wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(waiter.get().transform.translation.x, 4);

  EXPECT_THROW(buffer.lookupTransform("map", "laser", robot::Time(9.0), Duration(0.02)),
               vorn::ExtrapolationException);
}

TEST(BufferWait, GivesUpAtTheTimeoutWithTheCoresExplanation) {
  vorn::Buffer buffer;
  buffer.setTransform(link("map", "laser", 1), "test");
  std::string error;
  const auto start = Clock::now();
  EXPECT_FALSE(buffer.canTransform("map", "laser", robot::Time(5.0), Duration(0.05), &error));
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(50));
  EXPECT_NE(error.find("would require extrapolation at time 5.0"), std::string::npos) << error;

  // A frame that never appears is waited for the same way.
  error.clear();
  EXPECT_FALSE(buffer.canTransform("map", "camera", robot::Time(), Duration(0.02), &error));
  EXPECT_NE(error.find("camera"), std::string::npos) << error;
}

// None of these may wait for the long timeout (or, for a negative one, forever).
TEST(BufferWait, EndsAtOnceWhenWaitingCannotHelp) {
  vorn::Buffer buffer;
  buffer.setTransform(link("map", "laser", 100), "test");
  struct Row {
    const char* name;
    std::string target;
    std::string source;
    double time;
    Duration timeout;
  };
  const std::vector<Row> rows = {
      {"negative timeout", "map", "laser", 200, Duration(-5, 0)},
      {"zero timeout", "map", "laser", 200, Duration()},
      {"already too old", "map", "laser", 50, kLongTimeout},
      {"empty name", "", "laser", 100, kLongTimeout},
      {"slash-led name", "/map", "laser", 100, kLongTimeout},
  };
  for (const Row& row : rows) {
    auto waiter = std::async(std::launch::async, [&] {
      return buffer.canTransform(row.target, row.source, robot::Time(row.time), row.timeout);
    });
    ASSERT_EQ(waiter.wait_for(kPatience), std::future_status::ready) << row.name;
    EXPECT_FALSE(waiter.get()) << row.name;
  }
}

TEST(BufferWait, FixedFrameWaitsForBothHalves) {
  vorn::Buffer buffer;
  buffer.setTransform(link("map", "odom", 1), "test");
  buffer.setTransform(link("odom", "laser", 1), "test");
  auto waiter = std::async(std::launch::async, [&] {
    return buffer.canTransform("map", robot::Time(2.0), "laser", robot::Time(3.0), "odom",
                               kLongTimeout);
  });
  buffer.setTransform(link("odom", "laser", 3), "test");
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(30)), std::future_status::timeout);
  buffer.setTransform(link("map", "odom", 2), "test");
  ASSERT_EQ(waiter.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
}

// The chain odom -> base_link -> laser, its moving link stamped well past the cache time: the
// core reports a zero-time request too old once its frames connect (the too-old rule comes
// before the test of availability), and yet a latest common time then exists. The wait must end
// true whichever link comes first, and only once both are there.
TEST(BufferWait, ZeroTimeWaitsForALatestCommonTimeInAnyOrderOfArrival) {
  const geometry_msgs::TransformStamped moving = link("odom", "base_link", 100, {1, 0, 0});
  const geometry_msgs::TransformStamped mount = link("base_link", "laser", 0, {0, 0, 1});
  struct Row {
    const char* name;
    std::vector<const geometry_msgs::TransformStamped*> before;
    std::vector<const geometry_msgs::TransformStamped*> during;
    bool expected;
  };
  const std::vector<Row> rows = {
      {"static first", {&mount}, {&moving}, true},
      {"moving first", {&moving}, {&mount}, true},
      {"both during, static first", {}, {&mount, &moving}, true},
      {"both during, moving first", {}, {&moving, &mount}, true},
      {"static never", {&moving}, {}, false},
      {"neither", {}, {}, false},
  };
  for (const Row& row : rows) {
    vorn::Buffer buffer;
    const auto insert = [&buffer, &mount](const geometry_msgs::TransformStamped* t) {
      EXPECT_TRUE(buffer.setTransform(*t, "test", t == &mount));
    };
    for (const auto* t : row.before) insert(t);
    const Duration timeout = row.expected ? kLongTimeout : Duration(0.05);
    auto waiter = std::async(std::launch::async, [&] {
      return buffer.canTransform("odom", "laser", robot::Time(), timeout);
    });
    awaitWaiters(buffer, 1);
    for (const auto* t : row.during) insert(t);
    ASSERT_EQ(waiter.wait_for(kPatience), std::future_status::ready) << row.name;
    EXPECT_EQ(waiter.get(), row.expected) << row.name;
  }
}

// The transform lands on another thread at about the moment the request is filed, so its
// callback often runs before the waiter has seen its handle; no such answer may be lost.
TEST(BufferWait, AnAnswerArrivingBeforeTheWaitBeginsIsNotLost) {
  for (int round = 0; round < 200; ++round) {
    vorn::Buffer buffer;
    buffer.setTransform(link("map", "laser", 1), "test");
    std::thread inserter([&] { buffer.setTransform(link("map", "laser", 2), "test"); });
    const auto start = Clock::now();
    EXPECT_TRUE(buffer.canTransform("map", "laser", robot::Time(2.0), kLongTimeout)) << round;
    inserter.join();
    ASSERT_LT(Clock::now() - start, kPatience) << round;
  }
}

TEST(BufferWait, DestroyingTheBufferEndsEveryWait) {
  auto* buffer = new vorn::Buffer();
  std::vector<std::future<bool>> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.push_back(std::async(std::launch::async, [buffer] {
      return buffer->canTransform("map", "laser", robot::Time(), kLongTimeout);
    }));
  }
  awaitWaiters(*buffer, 3);
  auto destroyer = std::async(std::launch::async, [buffer] { delete buffer; });
  ASSERT_EQ(destroyer.wait_for(kPatience), std::future_status::ready);
  for (auto& waiter : waiters) {
    ASSERT_EQ(waiter.wait_for(kPatience), std::future_status::ready);
    EXPECT_FALSE(waiter.get());
  }
}

TEST_F(SimulatedTime, WaitEndsAtTheSimulatedDeadlineNotTheRealOne) {
  vorn::Buffer buffer;
  buffer.setTransform(link("map", "laser", 1), "test");
  auto waiter = std::async(std::launch::async, [&] {
    return buffer.canTransform("map", "laser", robot::Time(50.0), Duration(5, 0));
  });
  // Real time passes and the simulated clock moves, but not up to 105 s.
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  robot::Time::setNow(robot::Time(104, 900000000));
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  robot::Time::setNow(robot::Time(105, 0));
  ASSERT_EQ(waiter.wait_for(kPatience), std::future_status::ready);
  EXPECT_FALSE(waiter.get());
}

TEST_F(SimulatedTime, ArrivalWakesASimulatedWait) {
  vorn::Buffer buffer;
  auto waiter = std::async(std::launch::async, [&] {
    return buffer.canTransform("map", "laser", robot::Time(), Duration(1, 0));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  buffer.setTransform(link("map", "laser", 100), "test");
  ASSERT_EQ(waiter.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
}

// A simulated clock that never moves: the wait lasts until the buffer goes, and the destructor
// does not hang on it.
TEST_F(SimulatedTime, StoppedClockWaitsUntilTheBufferIsDestroyed) {
  auto* buffer = new vorn::Buffer();
  auto waiter = std::async(std::launch::async, [buffer] {
    return buffer->canTransform("map", "laser", robot::Time(), Duration(0, 1000000));
  });
  awaitWaiters(*buffer, 1);
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  auto destroyer = std::async(std::launch::async, [buffer] { delete buffer; });
  ASSERT_EQ(destroyer.wait_for(kPatience), std::future_status::ready);
  ASSERT_EQ(waiter.wait_for(kPatience), std::future_status::ready);
  EXPECT_FALSE(waiter.get());
}

// A simulated clock at zero has not started: the span counts from its first non-zero reading.
TEST_F(SimulatedTime, ClockAtZeroCountsFromItsFirstReading) {
  robot::Time::setNow(robot::Time());
  vorn::Buffer buffer;
  auto waiter = std::async(std::launch::async, [&] {
    return buffer.canTransform("map", "laser", robot::Time(), Duration(2, 0));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  robot::Time::setNow(robot::Time(500, 0));
  EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  robot::Time::setNow(robot::Time(502, 0));
  ASSERT_EQ(waiter.wait_for(kPatience), std::future_status::ready);
  EXPECT_FALSE(waiter.get());
}

// The laser sits 1 m ahead of the map origin, turned a quarter left: laser x is map y.
class BufferTransform : public ::testing::Test {
 protected:
  BufferTransform() {
    const geometry_msgs::Quaternion quarter_left{0, 0, std::sqrt(0.5), std::sqrt(0.5)};
    buffer_.setTransform(link("map", "laser", 1, {1, 0, 0}, quarter_left), "test");
    buffer_.setTransform(link("map", "laser", 2, {1, 0, 0}, quarter_left), "test");
  }

  template <class T>
  T inLaser(T record) const {
    record.header.frame_id = "laser";
    record.header.stamp = robot::Time(1.5);
    record.header.seq = 7;
    return record;
  }

  // buffer.transform(in, "map") must equal doTransform with the core's own lookup, and carry
  // the target frame and the record's stamp.
  template <class T>
  T expectSameAsDoTransform(const T& in) const {
    const T moved = buffer_.transform(in, "map");
    T expected;
    vorn::doTransform(in, expected,
                      buffer_.core().lookupTransform("map", "laser", vorn::Time(1, 500000000)));
    expected.header.seq = in.header.seq;
    EXPECT_EQ(exactText(moved), exactText(expected));
    EXPECT_EQ(moved.header.frame_id, "map");
    EXPECT_EQ(moved.header.stamp, robot::Time(1.5));
    EXPECT_EQ(moved.header.seq, 7u);
    return moved;
  }

  vorn::Buffer buffer_;
};

TEST_F(BufferTransform, EveryStampedRecordMovesAsDoTransformMovesIt) {
  geometry_msgs::PointStamped point;
  point.point = {2, 0, 0};
  const geometry_msgs::PointStamped moved_point = expectSameAsDoTransform(inLaser(point));
  EXPECT_NEAR(moved_point.point.x, 1, 1e-12);
  EXPECT_NEAR(moved_point.point.y, 2, 1e-12);

  // A free vector turns but does not move.
  geometry_msgs::Vector3Stamped vector;
  vector.vector = {2, 0, 0};
  const geometry_msgs::Vector3Stamped moved_vector = expectSameAsDoTransform(inLaser(vector));
  EXPECT_NEAR(moved_vector.vector.x, 0, 1e-12);
  EXPECT_NEAR(moved_vector.vector.y, 2, 1e-12);

  geometry_msgs::QuaternionStamped rotation;
  rotation.quaternion = {0, 0, std::sqrt(0.5), std::sqrt(0.5)};
  const geometry_msgs::QuaternionStamped turned = expectSameAsDoTransform(inLaser(rotation));
  EXPECT_NEAR(turned.quaternion.z, 1, 1e-12);  // half a turn about z
  EXPECT_NEAR(turned.quaternion.w, 0, 1e-12);

  geometry_msgs::PoseStamped pose;
  pose.pose.position = {0, 3, 0};
  const geometry_msgs::PoseStamped moved_pose = expectSameAsDoTransform(inLaser(pose));
  EXPECT_NEAR(moved_pose.pose.position.x, -2, 1e-12);
  EXPECT_NEAR(moved_pose.pose.orientation.z, std::sqrt(0.5), 1e-12);

  geometry_msgs::PoseWithCovarianceStamped uncertain;
  uncertain.pose.pose.position = {1, 0, 0};
  uncertain.pose.covariance[0] = 4;  // variance along laser x ...
  const geometry_msgs::PoseWithCovarianceStamped moved_uncertain =
      expectSameAsDoTransform(inLaser(uncertain));
  EXPECT_NEAR(moved_uncertain.pose.covariance[7], 4, 1e-12);  // ... is along map y

  geometry_msgs::TransformStamped mount = link("", "camera", 0, {0, 1, 0});
  const geometry_msgs::TransformStamped moved_mount = expectSameAsDoTransform(inLaser(mount));
  EXPECT_EQ(moved_mount.child_frame_id, "camera");
  EXPECT_NEAR(moved_mount.transform.translation.x, 0, 1e-12);
  EXPECT_NEAR(moved_mount.transform.translation.y, 0, 1e-12);
}

TEST_F(BufferTransform, WritesIntoAGivenRecordEvenTheInputItself) {
  geometry_msgs::PointStamped point = inLaser(geometry_msgs::PointStamped{});
  point.point = {2, 0, 0};
  buffer_.transform(point, point, "map");
  EXPECT_EQ(point.header.frame_id, "map");
  EXPECT_NEAR(point.point.y, 2, 1e-12);
}

TEST_F(BufferTransform, ARecordOfAnEmptyOrUnknownFrameThrowsTheLookupsException) {
  geometry_msgs::PointStamped point = inLaser(geometry_msgs::PointStamped{});
  point.header.frame_id = "";
  EXPECT_THROW(buffer_.transform(point, "map"), vorn::InvalidArgumentException);
  point.header.frame_id = "nowhere";
  try {
    buffer_.transform(point, "map", Duration(0.01));
    ADD_FAILURE() << "no exception";
  } catch (const vorn::LookupException& e) {
    EXPECT_NE(std::string(e.what()).find("nowhere"), std::string::npos) << e.what();
  }
}

// Odometry at 10 Hz, a map correction once a second: data stamped after the last correction
// cannot be looked up in the map at its own stamp, but can through the odometry frame.
TEST(BufferFixedFrame, DataBetweenSlowCorrectionsGoesThroughTheFixedFrame) {
  vorn::Buffer buffer;
  buffer.setTransform(link("map", "odom", 1, {0.5, 0, 0}), "localisation");
  for (int i = 10; i <= 25; ++i) {
    buffer.setTransform(link("odom", "base", 0.1 * i, {0.1 * i, 0, 0}), "odometry");
  }
  geometry_msgs::PointStamped hit;
  hit.header.frame_id = "base";
  hit.header.stamp = robot::Time(2.3);
  hit.point = {1, 0, 0};
  EXPECT_THROW(buffer.transform(hit, "map"), vorn::ExtrapolationException);

  const geometry_msgs::PointStamped in_map = buffer.transform(hit, "map", robot::Time(), "odom");
  EXPECT_NEAR(in_map.point.x, 0.5 + 2.3 + 1, 1e-9);
  EXPECT_EQ(in_map.header.frame_id, "map");
  EXPECT_EQ(in_map.header.stamp, robot::Time(1.0));  // the correction the map half used
}

TEST(RecordOutput, WritesTheBlocksOfTheBuffersRecord) {
  const geometry_msgs::TransformStamped t = link("world", "sensor", 1, {1.1, 2, 0.2});
  EXPECT_EQ(exactText(vorn::convertToTransformStampedMsg(t)), exactText(t));
  std::ostringstream out;
  out << t;
  EXPECT_EQ(out.str(),
            "Transform: [world] -> [sensor]\n"
            "  stamp: 1\n"
            "  translation: (1.1, 2, 0.2)\n"
            "  rotation: (0, 0, 0, 1)\n");
  geometry_msgs::PoseStamped pose;
  pose.header.frame_id = "map";
  pose.header.stamp = robot::Time(12.5);
  pose.pose.position = {1, 2, 0};
  out.str("");
  out << pose;
  EXPECT_EQ(out.str(),
            "Pose: [map]\n"
            "  stamp: 12.5\n"
            "  position: (1, 2, 0)\n"
            "  orientation: (0, 0, 0, 1)\n");
}

}  // namespace
