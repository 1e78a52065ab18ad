// Round trips between the message records and the library's values.
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "vorn_geometry_msgs/vorn_geometry_msgs.h"

namespace {

// Wide enough to hide the change that normalising makes to kQuarter, about 9e-11. Checks that must
// notice it use expectExactly instead.
constexpr double kTolerance = 1e-6;
// The sum of squares falls short of 1 by about 2.4e-10.
constexpr double kQuarter = 0.7071067811;  // not of unit length with its twin: sum of squares < 1

// The header every stamped round trip starts from: 10 s, "foobar", and a non-zero seq so that
// dropping it shows.
std_msgs::Header fooHeader() {
  std_msgs::Header header;
  header.seq = 7;
  header.stamp = robot::Time(10.0);
  header.frame_id = "foobar";
  return header;
}

geometry_msgs::Quaternion quarterTurnAboutZ() {
  // Components are in the order x, y, z, w.
  return geometry_msgs::Quaternion(0, 0, kQuarter, kQuarter);
}

// A vector, point or translation record at (1, 2, 3); the records have no such constructor.
template <class XYZ>
XYZ oneTwoThree() {
  // Works for any record with x, y and z members. The three values differ, so swapped components
  // show.
  XYZ v;
  v.x = 1;
  v.y = 2;
  v.z = 3;
  return v;
}

// The payload most cases carry: origin (1, 2, 3) turned a quarter about z.
geometry_msgs::Pose oneTwoThreePose() {
  geometry_msgs::Pose pose;
  pose.position = oneTwoThree<geometry_msgs::Point>();
  pose.orientation = quarterTurnAboutZ();
  return pose;
}

// The same origin and rotation as oneTwoThreePose() in the other record type, so both can be held
// to the same expectations.
geometry_msgs::Transform oneTwoThreeTransform() {
  geometry_msgs::Transform transform;
  transform.translation = oneTwoThree<geometry_msgs::Vector3>();
  transform.rotation = quarterTurnAboutZ();
  return transform;
}

// For records with x, y and z as data members; the library's vector has accessor functions and
// needs expectVector.
template <class XYZ>
void expectXYZ(const XYZ& v, double x, double y, double z) {
  EXPECT_NEAR(v.x, x, kTolerance);
  EXPECT_NEAR(v.y, y, kTolerance);
  EXPECT_NEAR(v.z, z, kTolerance);
}

void expectVector(const vorn::Vector3& v, double x, double y, double z) {
  EXPECT_NEAR(v.x(), x, kTolerance);
  EXPECT_NEAR(v.y(), y, kTolerance);
  EXPECT_NEAR(v.z(), z, kTolerance);
}

// A rotation taken back out of a matrix is unit length, so only its axis part is compared.
void expectQuarterTurnAboutZ(const vorn::Quaternion& q) {
  EXPECT_NEAR(q.x(), 0.0, kTolerance);
  EXPECT_NEAR(q.y(), 0.0, kTolerance);
  // The sign counts: the negated quaternion is the same rotation but would fail here.
  EXPECT_NEAR(q.z(), kQuarter, kTolerance);
}

void expectQuarterTurnAboutZ(const geometry_msgs::Quaternion& q) {
  // Copies the components into the library's type, so that both overloads apply one rule.
  expectQuarterTurnAboutZ(vorn::Quaternion(q.x, q.y, q.z, q.w));
}

// Reads the rotation back with getRotation(), so the expected z is the unit-length one, which
// matches kQuarter within the tolerance.
void expectOneTwoThreeQuarterTurn(const vorn::Transform& t) {
  expectVector(t.getOrigin(), 1, 2, 3);
  expectQuarterTurnAboutZ(t.getRotation());
}

// Bare quaternions pass through untouched, so their components are compared exactly.
void expectExactly(const vorn::Quaternion& q, double x, double y, double z, double w) {
  EXPECT_EQ(q.x(), x);
  EXPECT_EQ(q.y(), y);
  EXPECT_EQ(q.z(), z);
  EXPECT_EQ(q.w(), w);
}

void expectExactly(const geometry_msgs::Quaternion& q, double x, double y, double z, double w) {
  EXPECT_EQ(q.x, x);
  EXPECT_EQ(q.y, y);
  EXPECT_EQ(q.z, z);
  EXPECT_EQ(q.w, w);
}

// What a stamped value read from a record with fooHeader() carries.
template <class T>
void expectFooStamp(const vorn::Stamped<T>& stamped) {
  // Exact comparison works because 10.0 s is a whole number of seconds, leaving no rounding in the
  // nanoseconds.
  EXPECT_EQ(stamped.stamp_, vorn::Time(10, 0));
  EXPECT_EQ(stamped.frame_id_, "foobar");
}

// What a new record made from a stamped value carries: the stamp and frame, and seq 0.
void expectFooHeaderWithoutSeq(const std_msgs::Header& header) {
  EXPECT_NEAR(header.stamp.toSec(), 10.0, kTolerance);
  EXPECT_EQ(header.frame_id, "foobar");
  // fooHeader() starts from 7, so a 0 here shows that the seq was not carried through the stamped
  // value.
  EXPECT_EQ(header.seq, 0u);
}

TEST(ConvertTime, CopiesSecondsAndNanosecondsUnchangedBothWays) {
  struct Row {
    const char* name;
    uint32_t sec;
    uint32_t nsec;
  };
  const Row rows[] = {
      {"small", 5, 7},
      {"zero", 0, 0},
      {"not normalised", 1, 1500000000},
      {"largest fields", UINT32_MAX, UINT32_MAX},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const robot::Time there = vorn::convertTime(vorn::Time(row.sec, row.nsec));
    EXPECT_EQ(there.sec, row.sec);
    EXPECT_EQ(there.nsec, row.nsec);
    // The argument's type selects the direction, so this call is the reverse of the one above.
    const vorn::Time back = vorn::convertTime(there);
    EXPECT_EQ(back.sec, row.sec);
    EXPECT_EQ(back.nsec, row.nsec);
  }
}

TEST(ValueConversions, VectorsAndPointsKeepTheirComponents) {
  const auto vector_msg = oneTwoThree<geometry_msgs::Vector3>();
  // Starts at zero so that a conversion which leaves its output alone fails.
  vorn::Vector3 v(0, 0, 0);
  vorn::fromMsg(vector_msg, v);
  expectVector(v, 1, 2, 3);
  expectXYZ(vorn::toMsg(v), 1, 2, 3);

  const auto point_msg = oneTwoThree<geometry_msgs::Point>();
  vorn::Vector3 p(0, 0, 0);
  vorn::fromMsg(point_msg, p);
  expectVector(p, 1, 2, 3);
  geometry_msgs::Point point_back;
  // One library type serves both vectors and points, and C++ cannot overload on the return type
  // alone, so the output argument picks the point record.
  geometry_msgs::Point& returned = vorn::toMsg(p, point_back);
  // Equal addresses show that the call returns the caller's own object and not some other one.
  EXPECT_EQ(&returned, &point_back);
  expectXYZ(point_back, 1, 2, 3);
}

TEST(ValueConversions, BareQuaternionsAreNeverNormalised) {
  const geometry_msgs::Quaternion msg = quarterTurnAboutZ();
  // Each starting component differs from the value expected, so one that is not overwritten shows.
  vorn::Quaternion q(1, 1, 1, 1);
  vorn::fromMsg(msg, q);
  expectExactly(q, 0, 0, kQuarter, kQuarter);
  expectExactly(vorn::toMsg(q), 0, 0, kQuarter, kQuarter);

  // This quaternion has length sqrt(30), about 5.48; normalising would turn x = 1 into about 0.18.
  const vorn::Quaternion converted = vorn::convertQuaternion(geometry_msgs::Quaternion(1, 2, 3, 4));
  expectExactly(converted, 1, 2, 3, 4);
  expectExactly(vorn::convertQuaternion(converted), 1, 2, 3, 4);
}

TEST(ValueConversions, PosesAndTransformsKeepOriginAndRotation) {
  // A Transform gives its rotation back at unit length, so these checks use the tolerance, unlike
  // those for bare quaternions.
  vorn::Transform from_pose;
  vorn::fromMsg(oneTwoThreePose(), from_pose);
  expectOneTwoThreeQuarterTurn(from_pose);
  geometry_msgs::Pose pose_back;
  geometry_msgs::Pose& returned = vorn::toMsg(from_pose, pose_back);
  EXPECT_EQ(&returned, &pose_back);
  expectXYZ(pose_back.position, 1, 2, 3);
  expectQuarterTurnAboutZ(pose_back.orientation);

  vorn::Transform from_transform;
  vorn::fromMsg(oneTwoThreeTransform(), from_transform);
  expectOneTwoThreeQuarterTurn(from_transform);
  const geometry_msgs::Transform transform_back = vorn::toMsg(from_transform);
  expectXYZ(transform_back.translation, 1, 2, 3);
  expectQuarterTurnAboutZ(transform_back.rotation);

  // The library's own record must read the same as the message: translation as x, y, z and
  // rotation as x, y, z, w.
  vorn::TransformMsg record;
  record.translation = {1, 2, 3};
  record.rotation = {0, 0, kQuarter, kQuarter};
  vorn::Transform from_record;
  vorn::fromMsg(record, from_record);
  expectOneTwoThreeQuarterTurn(from_record);
}

// The default frame name and zero stamp act as a mark. Since setData() replaces only the payload,
// code that fills a value this way must set stamp_ and frame_id_ itself.
TEST(Stamped, DefaultMarksTheValueAsNeverFilledAndSetDataKeepsTheMark) {
  vorn::Stamped<vorn::Vector3> stamped;
  EXPECT_EQ(stamped.frame_id_, "NO_ID_STAMPED_DEFAULT_CONSTRUCTION");
  EXPECT_TRUE(stamped.stamp_.isZero());

  stamped.setData(vorn::Vector3(4, 5, 6));
  expectVector(stamped, 4, 5, 6);
  EXPECT_EQ(stamped.frame_id_, "NO_ID_STAMPED_DEFAULT_CONSTRUCTION");
  EXPECT_TRUE(stamped.stamp_.isZero());
}

TEST(StampedConversions, VectorsAndPointsKeepStampFrameAndPayload) {
  geometry_msgs::Vector3Stamped vector_msg;
  vector_msg.header = fooHeader();
  vector_msg.vector = oneTwoThree<geometry_msgs::Vector3>();
  vorn::Stamped<vorn::Vector3> from_vector;
  vorn::fromMsg(vector_msg, from_vector);
  expectFooStamp(from_vector);
  expectVector(from_vector, 1, 2, 3);
  // The form with one argument builds a new record, so its seq starts at 0.
  const geometry_msgs::Vector3Stamped vector_back = vorn::toMsg(from_vector);
  expectFooHeaderWithoutSeq(vector_back.header);
  expectXYZ(vector_back.vector, 1, 2, 3);

  geometry_msgs::PointStamped point_msg;
  point_msg.header = fooHeader();
  point_msg.point = oneTwoThree<geometry_msgs::Point>();
  vorn::Stamped<vorn::Vector3> from_point;
  vorn::fromMsg(point_msg, from_point);
  expectFooStamp(from_point);
  expectVector(from_point, 1, 2, 3);
  geometry_msgs::PointStamped point_back;
  // The form with two arguments fills the record and also returns it. Both are checked, since a
  // caller may use either one.
  const geometry_msgs::PointStamped point_copy = vorn::toMsg(from_point, point_back);
  expectFooHeaderWithoutSeq(point_back.header);
  expectXYZ(point_back.point, 1, 2, 3);
  expectFooHeaderWithoutSeq(point_copy.header);
  expectXYZ(point_copy.point, 1, 2, 3);
}

TEST(StampedConversions, QuaternionsKeepStampFrameAndExactComponents) {
  geometry_msgs::QuaternionStamped msg;
  msg.header = fooHeader();
  msg.quaternion = quarterTurnAboutZ();
  vorn::Stamped<vorn::Quaternion> stamped;
  vorn::fromMsg(msg, stamped);
  expectFooStamp(stamped);
  // Passing the stamped value itself works because it can be used as the quaternion it holds. No
  // rotation matrix comes between, so the comparison can be exact.
  expectExactly(stamped, 0, 0, kQuarter, kQuarter);

  const geometry_msgs::QuaternionStamped back = vorn::toMsg(stamped);
  expectFooHeaderWithoutSeq(back.header);
  expectExactly(back.quaternion, 0, 0, kQuarter, kQuarter);
}

TEST(StampedConversions, PosesKeepStampFrameAndPose) {
  geometry_msgs::PoseStamped msg;
  msg.header = fooHeader();
  msg.pose = oneTwoThreePose();
  vorn::Stamped<vorn::Transform> stamped;
  vorn::fromMsg(msg, stamped);
  expectFooStamp(stamped);
  expectOneTwoThreeQuarterTurn(stamped);

  geometry_msgs::PoseStamped back;
  const geometry_msgs::PoseStamped copy = vorn::toMsg(stamped, back);
  // The braces hold copies of the filled record and the returned one, and both must meet the same
  // checks.
  for (const geometry_msgs::PoseStamped& out : {back, copy}) {
    expectFooHeaderWithoutSeq(out.header);
    expectXYZ(out.pose.position, 1, 2, 3);
    expectQuarterTurnAboutZ(out.pose.orientation);
  }
}

TEST(StampedConversions, TransformsComeBackWithoutChildFrameOrSeq) {
  geometry_msgs::TransformStamped msg;
  msg.header = fooHeader();
  msg.child_frame_id = "child";
  msg.transform = oneTwoThreeTransform();
  vorn::Stamped<vorn::Transform> stamped;
  vorn::fromMsg(msg, stamped);
  expectFooStamp(stamped);
  expectOneTwoThreeQuarterTurn(stamped);

  const geometry_msgs::TransformStamped back = vorn::toMsg(stamped);
  expectFooHeaderWithoutSeq(back.header);
  // The stamped value keeps the frame and stamp but not "child". Code that needs a complete
  // transform record after this trip has to set child_frame_id again.
  EXPECT_EQ(back.child_frame_id, "");
  expectXYZ(back.transform.translation, 1, 2, 3);
  expectQuarterTurnAboutZ(back.transform.rotation);
}

// Fills a record whose seq is already 42 from `data` stamped with fooHeader()'s stamp and frame.
template <class Msg, class T>
void expectFillingKeepsSeq(const T& data) {
  // Msg is named by the caller and T is deduced from the data. Stamp and frame are set by hand
  // because setData() leaves them at their defaults.
  vorn::Stamped<T> stamped;
  stamped.setData(data);
  stamped.stamp_ = vorn::Time(10, 0);
  stamped.frame_id_ = "foobar";
  Msg out;
  out.header.seq = 42;
  // Checks the seq through the returned value first and then in the record itself.
  EXPECT_EQ(vorn::toMsg(stamped, out).header.seq, 42u);
  EXPECT_EQ(out.header.seq, 42u);
  EXPECT_EQ(out.header.frame_id, "foobar");
}

// The counterpart of the seq 0 checks above: a conversion into an existing record writes the stamp
// and frame but leaves the seq to its owner.
TEST(StampedConversions, FillingAnExistingRecordKeepsItsSeq) {
  {
    SCOPED_TRACE("point");
    expectFillingKeepsSeq<geometry_msgs::PointStamped>(vorn::Vector3(1, 2, 3));
  }
  {
    SCOPED_TRACE("pose");
    expectFillingKeepsSeq<geometry_msgs::PoseStamped>(
        vorn::Transform(vorn::Quaternion(0, 0, 0, 1), vorn::Vector3(1, 2, 3)));
  }
}

TEST(TransformRecords, ConvertingThereAndBackKeepsEveryFieldUnchecked) {
  geometry_msgs::TransformStamped msg;
  msg.header.seq = 42;
  // 3 s and 4 ns; the nanoseconds are checked as a separate field below, so rounding them away
  // would fail.
  msg.header.stamp = robot::Time(3, 4);
  msg.header.frame_id = "";  // empty names are copied, not refused
  msg.child_frame_id = "child";
  msg.transform.translation = oneTwoThree<geometry_msgs::Vector3>();
  // The squared length is 0.25 + 0.0625 + 4 + 9 = 13.3125, so any normalising on the way would
  // change every component.
  msg.transform.rotation = geometry_msgs::Quaternion(0.5, 0.25, 2, 3);  // far from unit length

  const vorn::TransformStampedMsg record = vorn::convertToTransformStampedMsg(msg);
  EXPECT_EQ(record.header.seq, 42u);
  EXPECT_EQ(record.header.stamp, vorn::Time(3, 4));
  EXPECT_EQ(record.header.frame_id, "");
  EXPECT_EQ(record.child_frame_id, "child");

  const geometry_msgs::TransformStamped back = vorn::convertToTransformStamped(record);
  EXPECT_EQ(back.header.seq, 42u);
  EXPECT_EQ(back.header.stamp.sec, 3u);
  EXPECT_EQ(back.header.stamp.nsec, 4u);
  EXPECT_EQ(back.header.frame_id, "");
  EXPECT_EQ(back.child_frame_id, "child");
  // Exact, because record to record is a plain copy; no Transform is built in between.
  EXPECT_EQ(back.transform.translation.x, 1.0);
  EXPECT_EQ(back.transform.translation.y, 2.0);
  EXPECT_EQ(back.transform.translation.z, 3.0);
  expectExactly(back.transform.rotation, 0.5, 0.25, 2, 3);
}

// One message is converted directly and once through the library's record, so a field lost or
// reordered in the detour makes the second result fail.
TEST(TransformRecords, BothRecordKindsGiveTheSameTransform) {
  geometry_msgs::TransformStamped msg;
  msg.header = fooHeader();
  msg.child_frame_id = "child";
  msg.transform = oneTwoThreeTransform();

  const vorn::Transform from_msg = vorn::convertToTransform(msg);
  const vorn::Transform from_record =
      vorn::convertToTransform(vorn::convertToTransformStampedMsg(msg));
  for (const vorn::Transform* t : {&from_msg, &from_record}) {
    expectVector(t->getOrigin(), 1, 2, 3);
    // The quarter turn about z takes x to y.
    expectVector((*t)(vorn::Vector3(1, 0, 0)), 1, 3, 3);
  }
}

}  // namespace
