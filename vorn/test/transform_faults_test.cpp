// The input checks as a value: inputFaults names every check a record fails, in check order, and
// is exactly what the buffer refuses and logs.
#include "vorn/transform_faults.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "buffer_test_support.h"
#include "vorn/vorn.h"

namespace {

using console_bridge::CONSOLE_BRIDGE_LOG_ERROR;
using vorn::TransformFault;
using vorn_test::LogCapture;
using vorn_test::transformAt;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The code that opens the buffer's log line for each fault.
std::string logCode(TransformFault fault) {
  // With no default case, a compiler that warns about unhandled enumerators can point here when a
  // fault is added.
  switch (fault) {
    case TransformFault::kSelfTransform:
      return "VELK_SELF_TRANSFORM:";
    case TransformFault::kNoChildFrameId:
      return "VELK_NO_CHILD_FRAME_ID:";
    case TransformFault::kNoFrameId:
      return "VELK_NO_FRAME_ID:";
    case TransformFault::kNanInput:
      return "VELK_NAN_INPUT:";
    case TransformFault::kDenormalizedQuaternion:
      return "VELK_DENORMALIZED_QUATERNION:";
    case TransformFault::kReservedFrameId:
      return "VELK_RESERVED_FRAME_ID:";
  }
  // Reached only for a value outside the cases above; the function still has to return something,
  // and "?" makes the prefix comparison fail unless a line really starts with it.
  return "?";
}

TEST(InputFaults, NameEveryFailedCheckInTheOrderTheBufferLogsThem) {
  using F = TransformFault;
  // Each row pairs a record, parent name first and child second, with its full fault list in check
  // order, so one record can expect several entries. The two length rows bracket the rotation
  // tolerance: w = 1.004 has squared length 1.008016 and passes, while w = 1.005 gives 1.010025
  // and fails. A NaN component makes the length NaN too, so that row expects both rotation faults.
  const struct {
    const char* name;
    vorn::TransformStampedMsg msg;
    std::vector<F> faults;
  } rows[] = {
      {"clean", transformAt("odom", "base", 1), {}},
      {"clean behind slashes", transformAt("/odom", "/base", 1), {}},
      {"names differing only by a leading slash",
       transformAt("/base", "base", 1),
       {F::kSelfTransform}},
      {"both names empty",
       transformAt("", "", 1),
       {F::kSelfTransform, F::kNoChildFrameId, F::kNoFrameId}},
      {"a lone slash is an empty child", transformAt("odom", "/", 1), {F::kNoChildFrameId}},
      {"no parent", transformAt("", "base", 1), {F::kNoFrameId}},
      {"NaN translation", transformAt("odom", "base", 1, {1, kNaN, 3}), {F::kNanInput}},
      {"NaN rotation fails both rotation checks",
       transformAt("odom", "base", 1, {0, 0, 0}, {0, 0, 0, kNaN}),
       {F::kNanInput, F::kDenormalizedQuaternion}},
      {"rotation too long",
       transformAt("odom", "base", 1, {0, 0, 0}, {0, 0, 0, 1.005}),
       {F::kDenormalizedQuaternion}},
      {"rotation within the tolerance",
       transformAt("odom", "base", 1, {0, 0, 0}, {0, 0, 0, 1.004}),
       {}},
      {"reserved parent behind a slash", transformAt("/NO_PARENT", "a", 1), {F::kReservedFrameId}},
      {"reserved child and a NaN",
       transformAt("a", "NO_PARENT", 1, {kNaN, 0, 0}),
       {F::kNanInput, F::kReservedFrameId}},
      {"everything but the names",
       transformAt("NO_PARENT", "NO_PARENT", 1, {kNaN, 0, 0}, {0, 0, 0, 2}),
       {F::kSelfTransform, F::kNanInput, F::kDenormalizedQuaternion, F::kReservedFrameId}},
  };
  for (const auto& row : rows) {
    // Adds the row's name to any failure message below, since all rows share the same assertion
    // lines.
    SCOPED_TRACE(row.name);
    const vorn::TransformFaults faults = vorn::inputFaults(row.msg);
    // Comparing whole vectors pins the order as well as the membership, and rejects extra or
    // repeated faults.
    EXPECT_EQ(std::vector<F>(faults.begin(), faults.end()), row.faults);
    EXPECT_EQ(faults.size(), static_cast<int>(row.faults.size()));
    EXPECT_EQ(faults.empty(), row.faults.empty());
    // Clean rows have no first element, and calling front() on an empty vector is undefined.
    if (!row.faults.empty()) {
      EXPECT_EQ(faults.first(), row.faults.front());
    }
    for (const F fault : row.faults) EXPECT_TRUE(faults.contains(fault));

    // The buffer refuses exactly the records with faults, logging one line per fault, in order.
    vorn::BufferCore buffer(vorn::Duration(10.0));
    LogCapture log;
    EXPECT_EQ(buffer.setTransform(row.msg, "auth", false), row.faults.empty());
    const std::vector<std::string> lines = log.takeTexts(CONSOLE_BRIDGE_LOG_ERROR);
    // Must be an ASSERT: the loop below indexes row.faults by line number, so surplus lines would
    // read past its end. A mismatch ends the whole test, leaving later rows unrun.
    ASSERT_EQ(lines.size(), row.faults.size());
    for (size_t i = 0; i < lines.size(); ++i) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test:
      // 0 on a match, npos otherwise.
      EXPECT_EQ(lines[i].rfind(logCode(row.faults[i]), 0), 0u) << lines[i];
    }
  }
}

TEST(InputFaults, EveryFaultHasItsOwnName) {
  std::vector<std::string> names;
  // Relies on the enumerators running from 0 without gaps and kReservedFrameId being last; a fault
  // added after it needs this bound and the list below extended.
  for (int i = 0; i <= static_cast<int>(TransformFault::kReservedFrameId); ++i) {
    names.push_back(vorn::transformFaultName(static_cast<TransformFault>(i)));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"self transform", "no child frame", "no parent frame",
                                             "NaN value", "rotation not of unit length",
                                             "reserved frame name"}));
}

}  // namespace
