// TUM trajectories: exact stamps, the all-or-nothing reading with its messages, and lines that
// read back to the same bits.
#include "tum.h"

#include <cstring>
#include <random>

#include <gtest/gtest.h>

#include "tool_test_support.h"

namespace vorn_tools {
namespace {

TEST(TumReading, ReadsStampsExactlyToTheNanosecond) {
  struct Row {
    const char* stamp;
    uint32_t sec;
    uint32_t nsec;
  };
  const Row rows[] = {
      {"1305031102.175304", 1305031102, 175304000},
      {"1305031102.1753040019", 1305031102, 175304002},  // the tenth decimal rounds
      {"0.9999999996", 1, 0},                            // and carries into the seconds
      {"12", 12, 0},
      {".5", 0, 500000000},
      {"7.", 7, 0},
      {"4294967295.999999999", 4294967295u, 999999999},
      {"1.5e3", 1500, 0},
  };
  for (const Row& row : rows) {
    const std::string line = std::string(row.stamp) + " 1 2 3 0 0 0 1\n";
    const std::vector<TumPose> poses = parseTum(line, "t");
    // Stops the test here on a wrong count, because the lines below index poses[0].
    ASSERT_EQ(poses.size(), 1u) << row.stamp;
    EXPECT_EQ(poses[0].stamp.sec, row.sec) << row.stamp;
    EXPECT_EQ(poses[0].stamp.nsec, row.nsec) << row.stamp;
  }
}

TEST(TumReading, SkipsCommentsBlankLinesAndCarriageReturns) {
  // The second pose ends without a newline, so the last line must count even when the text stops
  // right after it. The first mixes a tab with spaces and ends in a carriage return.
  const std::vector<TumPose> poses =
      parseTum("# header\n\n   # indented comment\n1 1\t2 3 0 0 0 1\r\n\t\n2 4 5 6 0 0 1 0", "t");
  ASSERT_EQ(poses.size(), 2u);
  EXPECT_EQ(poses[0].translation[1], 2.0);
  EXPECT_EQ(poses[1].stamp.sec, 2u);
  EXPECT_EQ(poses[1].rotation[2], 1.0);
}

TEST(TumReading, RefusesTheWholeFileAtTheFirstMalformedLineNamingItsNumberAndText) {
  struct Row {
    const char* line;
    const char* reason;
  };
  const Row rows[] = {
      {"1 2 3 4 5 6 7", "expected 8 numbers (timestamp tx ty tz qx qy qz qw), found 7"},
      {"1 2 3 4 0 0 0 1 9", "more than 8 numbers"},
      {"x 0 0 0 0 0 0 1", "timestamp is not a number"},
      {"-1 0 0 0 0 0 0 1", "timestamp is negative"},
      {"4294967296 0 0 0 0 0 0 1", "timestamp is beyond the last representable second"},
      {"1.2.3 0 0 0 0 0 0 1", "timestamp is not a number"},
      {"1 0 0y 0 0 0 0 1", "ty is not a number"},
      {"1 0 0 nan 0 0 0 1", "tz is not finite"},
      {"1 0 0 0 0 0 0 inf", "qw is not finite"},
      {"1 0 0 0 0 0 0 2", "quaternion is not of unit length"},
      {"1 0 0 0 0 0 0 0", "quaternion is not of unit length"},
      {"2 0 0 0 0 0 0 1", "timestamp is not later than the one of line 3"},
      {"2.0000000001 0 0 0 0 0 0 1", "timestamp is not later than the one of line 3"},
      {"1.5 0 0 0 0 0 0 1", "timestamp is not later than the one of line 3"},
  };
  for (const Row& row : rows) {
    // The comment line counts towards the number, which puts the bad line at 4. Its carriage
    // return must not show up between the quotes of the message checked below.
    const std::string text = "# two good lines first\n1 0 0 0 0 0 0 1\n2 0 0 0 0 0 0 1\n" +
                             std::string(row.line) + "\r\n3 0 0 0 0 0 0 1\n";
    try {
      parseTum(text, "poses.txt");
      ADD_FAILURE() << "accepted: " << row.line;
    } catch (const TumFormatError& e) {
      EXPECT_EQ(e.line(), 4u) << row.line;
      const std::string expected_start = "poses.txt:4: " + std::string(row.reason);
      // rfind from position 0 can match only at the very start, so this is a prefix test; the text
      // after the reason stays free.
      EXPECT_EQ(std::string(e.what()).rfind(expected_start, 0), 0u) << e.what();
      EXPECT_NE(std::string(e.what()).find("'" + std::string(row.line) + "'"), std::string::npos)
          << e.what();
    }
  }
}

TEST(TumWriting, LinesReadBackToTheSameBits) {
  // A fixed seed repeats the same poses on each run, so a failure can be reproduced.
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> value(-1e3, 1e3);
  std::vector<TumPose> poses;
  for (uint32_t i = 0; i < 200; ++i) {
    // Stamps rise by a second per pose, which keeps them in order whatever nanoseconds are drawn.
    // The factors 1e-7 and 1e9 spread the translations over very different magnitudes.
    TumPose pose{vorn::Time(1600000000 + i, static_cast<uint32_t>(random() % 1000000000)),
                 {value(random), value(random) * 1e-7, value(random) * 1e9},
                 {0.48, -0.6, 0.64, 0.0}};
    // The other three squares add up to 0.2304 + 0.36 + 0.4096 = 1, so the root is close to zero
    // and the last term leaves about 0, 0.001 or 0.002. The squared length then exceeds 1 by
    // roughly 4e-6 at most, which the reader's unit-length check has to tolerate.
    pose.rotation[3] = std::sqrt(1.0 - 0.48 * 0.48 - 0.36 - 0.64 * 0.64) + 1e-3 * (i % 3);
    poses.push_back(pose);
  }
  vorn_tools_test::ScratchDirectory scratch;
  writeTumFile(scratch / "out.txt", poses, {"a comment"});
  const std::vector<TumPose> back = readTumFile(scratch / "out.txt");
  ASSERT_EQ(back.size(), poses.size());
  for (std::size_t i = 0; i < poses.size(); ++i) {
    EXPECT_EQ(back[i].stamp, poses[i].stamp) << "pose " << i;
    // Comparing bytes is stricter than ==, which would take 0.0 and -0.0 for equal.
    EXPECT_EQ(std::memcmp(back[i].translation, poses[i].translation, sizeof poses[i].translation),
              0)
        << "pose " << i;
    EXPECT_EQ(std::memcmp(back[i].rotation, poses[i].rotation, sizeof poses[i].rotation), 0)
        << "pose " << i;
  }
  // The listing includes dot files, so even a hidden leftover beside the output would fail this.
  EXPECT_EQ(vorn_tools_test::directoryEntries(scratch.path()), std::vector<std::string>{"out.txt"});
}

TEST(TumWriting, StampsHaveNineDecimalsAndNumbersTheirShortestFormAtTheEndsOfTheirRanges) {
  constexpr double kLongest = -2.2250738585072014e-308;  // 24 characters, the most a double takes
  // The last row joins a 20-character stamp to seven 24-character numbers, 195 characters with the
  // spaces. Its rotation is far from unit length: formatting does not check what parsing would
  // refuse.
  const struct {
    TumPose pose;
    const char* line;
  } rows[] = {
      {{vorn::Time(0, 0), {0.0, -0.0, 1.5}, {0, 0, 0, 1}}, "0.000000000 0 -0 1.5 0 0 0 1"},
      {{vorn::Time(0, 1), {1e21, 0.1, -3}, {0, 0, 0, 1}}, "0.000000001 1e+21 0.1 -3 0 0 0 1"},
      {{vorn::Time(4294967295u, 999999999u),
        {kLongest, kLongest, kLongest},
        {kLongest, kLongest, kLongest, kLongest}},
       "4294967295.999999999 -2.2250738585072014e-308 -2.2250738585072014e-308 "
       "-2.2250738585072014e-308 -2.2250738585072014e-308 -2.2250738585072014e-308 "
       "-2.2250738585072014e-308 -2.2250738585072014e-308"},
  };
  for (const auto& row : rows) EXPECT_EQ(formatTumLine(row.pose), row.line);
}

TEST(TumWriting, AnUnwritableDirectoryLeavesNothingBehind) {
  vorn_tools_test::ScratchDirectory scratch;
  // With no poses and no comments to write, the missing parent directory is what must raise the
  // error, and the check below also requires that it was not created.
  EXPECT_THROW(writeTumFile(scratch / "missing/out.txt", {}, {}), CommandError);
  EXPECT_TRUE(vorn_tools_test::directoryEntries(scratch.path()).empty());
}

}  // namespace
}  // namespace vorn_tools
