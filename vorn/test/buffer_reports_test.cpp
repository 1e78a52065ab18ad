// The frame-graph reports (YAML and DOT), the chain of a fixed-frame lookup and the small
// inspection queries.
#include <gtest/gtest.h>

#include <locale>
#include <string>
#include <vector>

#include "buffer_test_support.h"
#include "vorn/vorn.h"

namespace {

using vorn::Time;
using vorn_test::transformAt;

// world -> robot -> sensor, one entry per link at 1 second: robot is frame 1, world 2 (a root)
// and sensor 3.
class ReportTree : public ::testing::Test {
 protected:
  // Insertion order fixes the numbers the expected reports rely on, because a link's child is
  // numbered before its parent. Inserting robot -> sensor first would make sensor frame 1, robot 2
  // and world 3, and change the order in each full listing below.
  void SetUp() override {
    // A fatal assertion in SetUp makes GoogleTest skip the test body, so no test runs on a
    // half-built tree.
    ASSERT_TRUE(buffer_.setTransform(transformAt("world", "robot", 1), "example_authority", false));
    ASSERT_TRUE(
        buffer_.setTransform(transformAt("robot", "sensor", 1), "example_authority", false));
  }

  vorn::BufferCore buffer_{vorn::Duration(10.0)};
};

// Ends before the buffer length because a timed report puts its delay line between the oldest
// stamp and that length; the tests append the tail they need. A single entry spans no time, and
// its rate then reads 10000.000.
const char kRobotYaml[] =
    "robot: \n"
    "  parent: 'world'\n"
    "  broadcaster: 'example_authority'\n"
    "  rate: 10000.000\n"
    "  most_recent_transform: 1.000\n"
    "  oldest_transform: 1.000\n";
const char kSensorYaml[] =
    "sensor: \n"
    "  parent: 'robot'\n"
    "  broadcaster: 'example_authority'\n"
    "  rate: 10000.000\n"
    "  most_recent_transform: 1.000\n"
    "  oldest_transform: 1.000\n";

// With no frames the time argument makes no difference: even a timed DOT report, which otherwise
// carries a legend, has only the message.
TEST(BufferCoreReports, ANewBufferSaysItHasNoData) {
  const vorn::BufferCore buffer(vorn::Duration(10.0));
  for (double now : {0.0, 3.5}) {
    SCOPED_TRACE(now);
    EXPECT_EQ(buffer.allFramesAsYAML(now), "{}");
    EXPECT_EQ(buffer._allFramesAsDot(now), "digraph G {\n\"no velk data recieved\"}");
  }
  EXPECT_EQ(buffer.allFramesAsYAML(), "{}");
  EXPECT_EQ(buffer._allFramesAsDot(), "digraph G {\n\"no velk data recieved\"}");
}

// The root, world, is frame 2 but has no entry of its own; it shows up only as robot's parent. A
// current time of zero or below counts as untimed and leaves the delay line out, while 3.5 against
// a stamp of 1 gives a delay of 2.500.
TEST_F(ReportTree, YamlListsEveryChildInNumberOrder) {
  const std::string plain = std::string(kRobotYaml) + "  buffer_length: 0.000\n" + kSensorYaml +
                            "  buffer_length: 0.000\n";
  EXPECT_EQ(buffer_.allFramesAsYAML(), plain);
  EXPECT_EQ(buffer_.allFramesAsYAML(0.0), plain);
  EXPECT_EQ(buffer_.allFramesAsYAML(-1.0), plain);
  EXPECT_EQ(buffer_.allFramesAsYAML(3.5), std::string(kRobotYaml) +
                                              "  transform_delay: 2.500\n"
                                              "  buffer_length: 0.000\n" +
                                              kSensorYaml +
                                              "  transform_delay: 2.500\n"
                                              "  buffer_length: 0.000\n");
}

TEST_F(ReportTree, DotDrawsOneEdgePerChildAndALegendForEachRootWhenTimed) {
  // In these raw strings the \n inside a label is a backslash and an n, left for the DOT reader to
  // turn into a line break, whereas the breaks between statements are real newlines. An ordinary
  // string literal would merge the two.
  EXPECT_EQ(buffer_._allFramesAsDot(),
            R"(digraph G {
"world" -> "robot"[label="Broadcaster: example_authority\nAverage rate: 10000.000 Hz\nMost recent transform: 1.000 \nBuffer length: 0.000 sec\n"];
"robot" -> "sensor"[label="Broadcaster: example_authority\nAverage rate: 10000.000 Hz\nMost recent transform: 1.000 \nBuffer length: 0.000 sec\n"];
})");
  // The legend's closing brace also starts an edge to the root, which the preceding edge style
  // keeps invisible. Its time is the argument itself, and the age on each edge is 3.5 - 1 = 2.500
  // s.
  EXPECT_EQ(buffer_._allFramesAsDot(3.5),
            R"(digraph G {
"world" -> "robot"[label="Broadcaster: example_authority\nAverage rate: 10000.000 Hz\nMost recent transform: 1.000 ( 2.500 sec old)\nBuffer length: 0.000 sec\n"];
"robot" -> "sensor"[label="Broadcaster: example_authority\nAverage rate: 10000.000 Hz\nMost recent transform: 1.000 ( 2.500 sec old)\nBuffer length: 0.000 sec\n"];
edge [style=invis];
 subgraph cluster_legend { style=bold; color=black; label ="treelook Result";
"Recorded at time: 3.500"[ shape=plaintext ] ;
 }->"world";
})");
}

// Names and authorities are escaped inside the DOT report's quoted strings, so that whatever they
// hold each stays one string: a crafted name adds no node, edge, label or URL. Names without a
// quote or backslash read exactly as before.
TEST(BufferCoreReports, DotEscapesQuotesAndBackslashesInNamesAndAuthorities) {
  const struct {
    const char* name;
    std::string parent, child, authority;
    std::string edge_start;  // the edge line up to the label's figures
  } rows[] = {
      {"plain names", "world", "robot", "auth", R"("world" -> "robot"[label="Broadcaster: auth)"},
      {"a quote", "world", "say\"hi", "auth", R"("world" -> "say\"hi"[label="Broadcaster: auth)"},
      {"a trailing backslash", "world", "c:\\", "auth",
       R"("world" -> "c:\\"[label="Broadcaster: auth)"},
      {"an escape sequence", "a\\N", "b\\\"", "x", R"("a\\N" -> "b\\\""[label="Broadcaster: x)"},
      {"a forged node and URL", "world", "r\"; \"evil\" [URL=\"http://x\"]; \"q", "auth",
       R"("world" -> "r\"; \"evil\" [URL=\"http://x\"]; \"q"[label="Broadcaster: auth)"},
      {"a forged label", "world", "robot", "a\"];\"evil\"->\"x\"[label=\"",
       R"("world" -> "robot"[label="Broadcaster: a\"];\"evil\"->\"x\"[label=\")"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    vorn::BufferCore buffer(vorn::Duration(10.0));
    ASSERT_TRUE(buffer.setTransform(transformAt(row.parent, row.child, 1), row.authority, false));
    const std::string dot = buffer._allFramesAsDot(2.0);
    // The legend must point at the root's escaped name, so that name is cut out of edge_start
    // instead of being spelled again. For "world" the closing quote is at index 6, and 6 - 1 = 5
    // characters from index 1 give world. For the parent a\N the escaped form has 4 characters, so
    // the quote is at 5 and both backslashes are kept.
    const std::string expected =
        "digraph G {\n" + row.edge_start +
        R"(\nAverage rate: 10000.000 Hz\nMost recent transform: 1.000 ( 1.000 sec old)\nBuffer length: 0.000 sec\n"];)"
        "\nedge [style=invis];\n"
        " subgraph cluster_legend { style=bold; color=black; label =\"treelook Result\";\n"
        "\"Recorded at time: 2.000\"[ shape=plaintext ] ;\n }->\"" +
        row.edge_start.substr(1, row.edge_start.find("\" -> \"") - 1) + "\";\n}";
    EXPECT_EQ(dot, expected);
  }
}

// A program that sets a global locale with a decimal comma still gets reports any reader can
// parse.
TEST_F(ReportTree, NumbersKeepTheirPointWhateverTheGlobalLocale) {
  // Under this facet a stream that follows the global locale would print 10000.000 as 10.000,000:
  // "\3" is one character of value 3, meaning groups of three digits.
  struct DecimalComma : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
    std::string do_grouping() const override { return "\3"; }
    char do_thousands_sep() const override { return '.'; }
  };
  // Both reference reports must be taken before the global locale changes; taken later, they would
  // carry the same altered figures as the reports they are compared with.
  const std::string yaml = buffer_.allFramesAsYAML(3.5);
  const std::string dot = buffer_._allFramesAsDot(3.5);
  // The new locale owns the facet and deletes it with its last reference, so there is no delete
  // here.
  const std::locale previous = std::locale::global(std::locale(std::locale(), new DecimalComma));
  // These checks must not be fatal: returning before the locale is restored would leave the
  // decimal comma in force for the tests that follow.
  EXPECT_EQ(buffer_.allFramesAsYAML(3.5), yaml);
  EXPECT_EQ(buffer_._allFramesAsDot(3.5), dot);
  std::locale::global(previous);
  // Equality alone would also hold if both reports were wrong in the same way, so one figure of
  // the reference is checked against a literal.
  EXPECT_NE(yaml.find("rate: 10000.000"), std::string::npos) << yaml;
}

// Emptied histories drop out of the entries and stand beside a legend, timed or not; a static
// history keeps its one transform.
TEST_F(ReportTree, AfterClearOnlyStaticFramesKeepTheirEntries) {
  // The static link is inserted with stamp 4 but reported with stamp 0.000, so at 3.5 its delay is
  // 3.500 rather than -0.500.
  ASSERT_TRUE(buffer_.setTransform(transformAt("world", "base", 4), "fixed", true));
  buffer_.clear();
  const std::string base_yaml =
      "base: \n"
      "  parent: 'world'\n"
      "  broadcaster: 'fixed'\n"
      "  rate: 10000.000\n"
      "  most_recent_transform: 0.000\n"
      "  oldest_transform: 0.000\n";
  EXPECT_EQ(buffer_.allFramesAsYAML(), base_yaml + "  buffer_length: 0.000\n");
  EXPECT_EQ(buffer_.allFramesAsYAML(3.5),
            base_yaml + "  transform_delay: 3.500\n  buffer_length: 0.000\n");

  const std::string untimed_legend =
      "edge [style=invis];\n"
      " subgraph cluster_legend { style=bold; color=black; label =\"treelook Result\";\n";
  const std::string timed_legend =
      untimed_legend + "\"Recorded at time: 3.500\"[ shape=plaintext ] ;\n ";
  // Robot and sensor still have histories, now empty, so each gets a legend even without a time.
  // World is a root without a history and gets none here.
  EXPECT_EQ(
      buffer_._allFramesAsDot(),
      "digraph G {\n"
      R"("world" -> "base"[label="Broadcaster: fixed\nAverage rate: 10000.000 Hz\nMost recent transform: 0.000 \nBuffer length: 0.000 sec\n"];)"
      "\n" +
          untimed_legend + "}->\"robot\";\n" + untimed_legend + "}->\"sensor\";\n}");
  // With a time, world gets its legend too, between robot and sensor, because the legends follow
  // frame numbers 1, 2 and 3.
  EXPECT_EQ(
      buffer_._allFramesAsDot(3.5),
      "digraph G {\n"
      R"("world" -> "base"[label="Broadcaster: fixed\nAverage rate: 10000.000 Hz\nMost recent transform: 0.000 ( 3.500 sec old)\nBuffer length: 0.000 sec\n"];)"
      "\n" +
          timed_legend + "}->\"robot\";\n" + timed_legend + "}->\"world\";\n" + timed_legend +
          "}->\"sensor\";\n}");

  // A later time-varying insertion lands in the static history and keeps it static.
  ASSERT_TRUE(buffer_.setTransform(transformAt("world", "base", 5), "late", false));
  // The broadcaster changes to the later authority while the stamp stays 0.000 despite the
  // inserted 5, which tells a static history from a time-varying one.
  EXPECT_NE(buffer_.allFramesAsYAML().find("base: \n"
                                           "  parent: 'world'\n"
                                           "  broadcaster: 'late'\n"
                                           "  rate: 10000.000\n"
                                           "  most_recent_transform: 0.000\n"),
            std::string::npos)
      << buffer_.allFramesAsYAML();
}

// Rates, stamps, ages and lengths of one frame, in the fixed three-decimal form.
TEST(BufferCoreReports, YamlFiguresOfOneHistory) {
  struct Row {
    const char* name;
    std::vector<double> stamps;
    double now;
    const char* figures;
  };
  // The expected rate is the number of entries over the span: 2 / (3 - 1) = 1.000, 2 / 0.5 = 4.000
  // and 3 / 2.7504 = 1.091. The delay is the current time minus the newest stamp and may be
  // negative, as in 0.5 - 1.5 = -1.000. Rounding comes after the subtraction: 10.0006 - 3.0004 =
  // 7.0002 prints as 7.000. A current time of 0 drops the delay line.
  const std::vector<Row> rows = {
      {"one entry",
       {1},
       0,
       "  rate: 10000.000\n  most_recent_transform: 1.000\n  oldest_transform: 1.000\n"
       "  buffer_length: 0.000\n"},
      {"two entries",
       {1, 3},
       0,
       "  rate: 1.000\n  most_recent_transform: 3.000\n  oldest_transform: 1.000\n"
       "  buffer_length: 2.000\n"},
      {"now before the newest",
       {1, 1.5},
       0.5,
       "  rate: 4.000\n  most_recent_transform: 1.500\n  oldest_transform: 1.000\n"
       "  transform_delay: -1.000\n  buffer_length: 0.500\n"},
      {"three decimals, rounded",
       {0.25, 1.125, 3.0004},
       10.0006,
       "  rate: 1.091\n  most_recent_transform: 3.000\n  oldest_transform: 0.250\n"
       "  transform_delay: 7.000\n  buffer_length: 2.750\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    vorn::BufferCore buffer(vorn::Duration(10.0));
    for (double stamp : row.stamps) {
      ASSERT_TRUE(buffer.setTransform(transformAt("w", "c", stamp), "me", false));
    }
    EXPECT_EQ(buffer.allFramesAsYAML(row.now),
              std::string("c: \n  parent: 'w'\n  broadcaster: 'me'\n") + row.figures);
  }
}

// The last stamp carries 4294967295 nanoseconds, 4.29 s beyond its whole seconds.
TEST(BufferCoreReports, TheLengthOfAHistoryEndingAtTheLastStampIsItsRealSpan) {
  vorn::BufferCore buffer(vorn::Duration(10.0));
  vorn::TransformStampedMsg last = transformAt("w", "c", 0);
  // The stamp is assigned whole, because its nanosecond part exceeds one second and a value in
  // seconds would not keep that split.
  last.header.stamp = Time::TIME_MAX();
  ASSERT_TRUE(buffer.setTransform(transformAt("w", "c", 4294967290.0), "me", false));
  ASSERT_TRUE(buffer.setTransform(last, "me", false));
  // From 4294967290 to 4294967295 is 5 s, and the extra nanoseconds add 4.295 s, giving 9.295.
  // That is within the 10 s cache time, so the first entry is still there to measure from.
  EXPECT_NE(buffer.allFramesAsYAML().find("  buffer_length: 9.295\n"), std::string::npos)
      << buffer.allFramesAsYAML();
}

// The chain climbs from the source to the fixed frame, then goes down to the target, naming the
// fixed frame once. In the first row sensor, robot, world is followed by robot, which appears
// twice because the halves are not shortened where they overlap. Three equal names, or three
// unknown ones, give an empty chain without an exception.
TEST_F(ReportTree, TheFixedFrameChainJoinsBothHalvesAtTheFixedFrameOnly) {
  struct Row {
    const char* target;
    const char* source;
    const char* fixed;
    std::vector<std::string> chain;
  };
  const std::vector<Row> rows = {
      {"robot", "sensor", "world", {"sensor", "robot", "world", "robot"}},
      {"world", "sensor", "robot", {"sensor", "robot", "world"}},
      {"sensor", "sensor", "sensor", {}},
      {"x", "y", "z", {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.source << " over " << row.fixed << " to " << row.target);
    std::vector<std::string> chain = {"stale"};
    buffer_._chainAsVector(row.target, Time::fromSec(1), row.source, Time(), row.fixed, chain);
    EXPECT_EQ(chain, row.chain);
  }
}

TEST_F(ReportTree, AFailedChainWalkThrowsWithAnEmptyOutput) {
  ASSERT_TRUE(buffer_.setTransform(transformAt("moon", "rover", 1), "a", false));
  std::vector<std::string> chain = {"stale"};
  // A plain try block is used because the message is checked as well as the type; without the
  // ADD_FAILURE, a call that did not throw would go unnoticed.
  try {
    buffer_._chainAsVector("robot", Time(), "nowhere", Time(), "world", chain);
    ADD_FAILURE() << "an unknown source frame gave a chain";
  } catch (const vorn::LookupException& e) {
    EXPECT_STREQ(e.what(), "") << "a walk from frame 0 writes no text";
  }
  EXPECT_TRUE(chain.empty());
  EXPECT_THROW(buffer_._chainAsVector("rover", Time(), "sensor", Time(), "world", chain),
               vorn::ConnectivityException);
  // Robot has data only at 1 s, so asking for the target side at 5 s fails although the frames are
  // connected.
  EXPECT_THROW(buffer_._chainAsVector("robot", Time::fromSec(5), "sensor", Time(), "world", chain),
               vorn::ExtrapolationException);
  EXPECT_TRUE(chain.empty());
}

TEST_F(ReportTree, InspectionQueriesUseNamesExactlyAsGiven) {
  EXPECT_TRUE(buffer_._frameExists("NO_PARENT"));
  EXPECT_TRUE(buffer_._frameExists("world"));
  EXPECT_FALSE(buffer_._frameExists("/world"));
  EXPECT_FALSE(buffer_._frameExists("moon"));

  std::vector<std::string> names = {"stale"};
  buffer_._getFrameStrings(names);
  // NO_PARENT exists for _frameExists but is not listed, and the stale element is replaced rather
  // than appended to.
  EXPECT_EQ(names, (std::vector<std::string>{"robot", "world", "sensor"}));
}

TEST_F(ReportTree, GetParentNamesTheParentAtTheTimeOrLeavesTheOutputAlone) {
  // Robot now has world as parent at 1 s and odom at 2 s, so the answer depends on the time asked
  // for.
  ASSERT_TRUE(buffer_.setTransform(transformAt("odom", "robot", 2), "a", false));
  std::string parent;
  EXPECT_TRUE(buffer_._getParent("robot", Time::fromSec(1), parent));
  EXPECT_EQ(parent, "world");
  EXPECT_TRUE(buffer_._getParent("robot", Time(), parent));
  EXPECT_EQ(parent, "odom") << "zero asks for the newest data";

  // World is known but has no parent, moon was never inserted, and /robot fails because the slash
  // is not stripped.
  for (const char* frame : {"world", "NO_PARENT", "moon", "/robot"}) {
    parent = "kept";
    EXPECT_FALSE(buffer_._getParent(frame, Time::fromSec(1), parent)) << frame;
    EXPECT_EQ(parent, "kept") << frame;
  }
  EXPECT_FALSE(buffer_._getParent("robot", Time::fromSec(3), parent)) << "after the newest data";
  // The value compared is the "kept" set in the loop's last round, so this check depends on the
  // loop running first.
  EXPECT_EQ(parent, "kept");
}

}  // namespace
