/*
 * Checks how a history entry is built from a stamped message and how entries sort. The constructor
 * takes stamp, translation and rotation from the message but numeric frame ids from its arguments,
 * and the ordering then looks at the stamp alone.
 */
#include "vorn/transform_storage.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace {

using vorn::Time;
using vorn::TransformStorage;

// A member that owns memory, such as a string frame name, would break this, which is why an entry
// carries frame ids as numbers.
static_assert(std::is_trivially_copyable<TransformStorage>::value,
              "history entries are plain values");

TEST(TransformStorage, TakesValuesFromTheRecordAndFramesFromTheArguments) {
  vorn::TransformStampedMsg msg;
  msg.header.stamp = Time(7, 250);
  msg.header.frame_id = "ignored_parent";
  msg.child_frame_id = "ignored_child";
  msg.transform.translation = {1.0, 2.0, 3.0};
  // The squares of these add up to 0.95, so the exact comparisons below also show that the
  // rotation is copied without being normalised.
  msg.transform.rotation = {0.1, 0.2, 0.3, 0.9};

  const TransformStorage entry(msg, 4, 9);

  EXPECT_EQ(entry.stamp, Time(7, 250));
  EXPECT_EQ(entry.frame_id, 4u);
  EXPECT_EQ(entry.child_frame_id, 9u);
  EXPECT_EQ(entry.translation.x(), 1.0);
  EXPECT_EQ(entry.translation.y(), 2.0);
  EXPECT_EQ(entry.translation.z(), 3.0);
  EXPECT_EQ(entry.rotation.x(), 0.1);
  EXPECT_EQ(entry.rotation.y(), 0.2);
  EXPECT_EQ(entry.rotation.z(), 0.3);
  EXPECT_EQ(entry.rotation.w(), 0.9);
}

TEST(TransformStorage, DefaultsToTheZeroStamp) { EXPECT_TRUE(TransformStorage().stamp.isZero()); }

TEST(TransformStorage, OrdersByStampAlone) {
  TransformStorage early;
  early.stamp = Time(1, 999999999);
  // The earlier entry gets the larger frame id, so an ordering that looked at ids first would
  // fail.
  early.frame_id = 9;
  TransformStorage late;
  late.stamp = Time(2, 0);
  late.frame_id = 1;
  TransformStorage late_elsewhere = late;
  late_elsewhere.frame_id = 5;
  late_elsewhere.translation.setValue(1.0, 1.0, 1.0);

  EXPECT_TRUE(late > early);
  EXPECT_FALSE(early > late);
  EXPECT_FALSE(late > late_elsewhere);
  EXPECT_FALSE(late_elsewhere > late);
}

}  // namespace
