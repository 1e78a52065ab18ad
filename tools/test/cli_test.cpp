// The vorn program driven as a user drives it: help, import and export through a composed chain,
// pictures, echo from a recording, and every kind of bad input with its message and exit status.
#include <sqlite3.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include <gtest/gtest.h>

#include "recording.h"
#include "tool_test_support.h"
#include "tum.h"
#include "vorn/transform.h"

namespace {

using vorn_tools_test::directoryEntries;
using vorn_tools_test::Outcome;
using vorn_tools_test::readFile;
using vorn_tools_test::writeFile;

// Runs the program to its end for each call and hands back its status and output. A test gets a
// fresh scratch directory, so files of one test do not show up in another.
class VornProgram : public ::testing::Test {
 protected:
  // vorn(arguments): runs the program; "$D" in an argument stands for the scratch directory.
  Outcome vorn(std::vector<std::string> arguments) {
    for (std::string& argument : arguments)
      argument = vorn_tools_test::inScratch(argument, scratch_);
    return vorn_tools_test::run(VORN_PROGRAM, arguments, scratch_);
  }

  // For files the test itself writes or reads, and for messages that quote a path in full;
  // arguments of vorn() can use "$D".
  std::string path(const std::string& name) const { return scratch_ / name; }

  vorn_tools_test::ScratchDirectory scratch_;
};

// A newline at the end adds no empty last line: "a\nb\n" gives two lines and an empty text gives
// none. The checks for exactly one line of error output depend on this.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> result;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) result.push_back(line);
  return result;
}

TEST_F(VornProgram, HelpNamesEveryCommandAndEveryOptionWithItsDefault) {
  const Outcome top = vorn({"--help"});
  EXPECT_EQ(top.status, 0);
  // The newline and two spaces in front tie the name to its entry in the command list, so a
  // mention elsewhere in the help does not count.
  for (const char* command :
       {"echo", "frames", "monitor", "static", "record", "play", "import", "export"})
    EXPECT_NE(top.out.find(std::string("\n  ") + command + " "), std::string::npos) << command;

  struct Row {
    std::vector<std::string> command;
    std::vector<std::string> shown;
  };
  // A command may be two words, as import tum is. The texts include types, ranges and defaults, so
  // a changed default fails here until the row is changed with it.
  const Row rows[] = {
      {{"echo"},
       {"TARGET", "SOURCE", "--time FLOAT:NUMBER>=0=0", "--rate FLOAT:NUMBER>0=1", "--from TEXT",
        "--domain INT:INT in [0 - 230]=$VORN_DOMAIN_ID, else 0", "--prefix TEXT",
        "--duration FLOAT:NUMBER in [0, 1e+09]=0"}},
      {{"monitor"}, {"TARGET", "SOURCE", "--duration FLOAT:NUMBER in [0, 1e+09]=0"}},
      {{"static"},
       {"PARENT", "CHILD", "YAW PITCH ROLL", "--degrees", "--authority TEXT=vorn static"}},
      {{"record"}, {"FILE TEXT REQUIRED", "--force", "--duration"}},
      {{"play"},
       {"--rate FLOAT:NUMBER in [0.001, 1000]=1", "--loop", "--start FLOAT:NUMBER>=0=0", "--wait"}},
      {{"frames"},
       {"--out TEXT:FILE.{pdf,svg,png,dot}=frames.pdf", "--stale", "=5", "--from",
        "--duration FLOAT:NUMBER in [0, 1e+09]=3"}},
      {{"import", "tum"}, {"FILE", "--parent TEXT REQUIRED", "--authority TEXT=vorn import tum"}},
      {{"export", "tum"},
       {"RECORDING", "--target TEXT REQUIRED", "--rate FLOAT:NUMBER in [0, 1e+09]=0"}},
  };
  for (const Row& row : rows) {
    std::vector<std::string> arguments = row.command;
    // Added after the whole command, so {"import", "tum"} asks for the help of the subcommand and
    // not that of import.
    arguments.push_back("--help");
    const Outcome help = vorn(arguments);
    EXPECT_EQ(help.status, 0) << row.command[0];
    for (const std::string& text : row.shown)
      EXPECT_NE(help.out.find(text), std::string::npos) << row.command[0] << ": " << text;
    // No counts or empty defaults of CLI11's own in the usage line or the positionals.
    for (const char* artefact : {"x)", "=[]", " x "})
      EXPECT_EQ(help.out.find(artefact), std::string::npos) << row.command[0] << ": " << help.out;
  }
}

TEST_F(VornProgram, CountsReadInTheSingularAndThePlural) {
  // A TUM line is the stamp, the translation x y z and the quaternion x y z w, so these poses have
  // the identity rotation.
  writeFile(path("one.txt"), "1 0 0 0 0 0 0 1\n");
  writeFile(path("two.txt"), "1 0 0 0 0 0 0 1\n2 1 0 0 0 0 0 1\n");
  const Outcome one =
      vorn({"import", "tum", "$D/one.txt", "--parent", "a", "--child", "b", "--out", "$D/r.db"});
  // Searching backwards from position 0 can match only there, so this tests how the text begins
  // without scanning the rest.
  EXPECT_EQ(one.out.rfind("imported 1 pose of b", 0), 0u) << one.out;
  EXPECT_EQ(vorn({"frames", "--from", "$D/r.db", "--out", "$D/f.dot"}).out,
            "wrote " + path("f.dot") + ": 1 link\n");
  EXPECT_EQ(
      vorn({"export", "tum", "$D/r.db", "--target", "a", "--source", "b", "--out", "$D/b.txt"}).out,
      "exported 1 pose of b in a into " + path("b.txt") + "\n");
  // Imports into the recording that already holds a -> b. The links then number two, which the
  // last check needs for its plural.
  const Outcome two =
      vorn({"import", "tum", "$D/two.txt", "--parent", "a", "--child", "c", "--out", "$D/r.db"});
  EXPECT_EQ(two.out.rfind("imported 2 poses of c", 0), 0u) << two.out;
  EXPECT_EQ(vorn({"frames", "--from", "$D/r.db", "--out", "$D/f.dot"}).out,
            "wrote " + path("f.dot") + ": 2 links\n");
}

// A moving link world -> robot and a slower one robot -> camera, as TUM text.
struct Trajectories {
  // `world_robot[k]` is the pose at `stamps[k]`; the two lists are filled together and have the
  // same length. The pose of the camera on the robot is one value, as it does not change.
  std::vector<vorn::Transform> world_robot;
  std::vector<vorn::Time> stamps;
  vorn::Transform robot_camera;
};

// Seventeen significant digits are enough to read any double back unchanged, so writing the text
// adds no error to the comparison. The stamp gets nine decimals, one for each digit of a
// nanosecond count.
std::string tumLine(double stamp, const vorn::Transform& pose) {
  // A number in %.17g takes at most 24 characters, so seven with their spaces take 175. That
  // leaves ample room for a stamp of the size used here.
  char line[256];
  const vorn::Quaternion q = pose.getRotation();
  std::snprintf(line, sizeof line, "%.9f %.17g %.17g %.17g %.17g %.17g %.17g %.17g\n", stamp,
                pose.getOrigin().x(), pose.getOrigin().y(), pose.getOrigin().z(), q.x(), q.y(),
                q.z(), q.w());
  return line;
}

// Writes both files and returns the same poses in memory, from which the test works out what the
// export must contain.
Trajectories writeTrajectories(const std::string& world_robot_file,
                               const std::string& robot_camera_file) {
  Trajectories trajectories;
  std::string world_robot = "# world -> robot\n";
  for (int k = 0; k < 50; ++k) {
    // The double and the integer stamp below must name the same nanosecond. For k = 23 the text is
    // "102.300000000" and the time is 102 s + 300000000 ns.
    const double stamp = 100.0 + 0.1 * k;
    // All three angles take part and the yaw runs on to 9.8 rad, more than a full turn, so a
    // mistake in the order of composition shows.
    const vorn::Transform pose(vorn::Quaternion::fromRPY(0.01 * k, 0.1, 0.2 * k),
                               vorn::Vector3(std::cos(0.1 * k), std::sin(0.1 * k), 0.01 * k));
    trajectories.stamps.push_back(vorn::Time(100 + k / 10, (k % 10) * 100000000));
    trajectories.world_robot.push_back(pose);
    world_robot += tumLine(stamp, pose);
  }
  trajectories.robot_camera =
      vorn::Transform(vorn::Quaternion::fromRPY(M_PI / 2, 0, 0), vorn::Vector3(0.2, 0, 0.5));
  writeFile(world_robot_file, world_robot);
  // Two equal poses at the first and last stamp of the robot. At the 48 stamps between them the
  // camera's pose has to be interpolated, and the result is the same pose again.
  writeFile(robot_camera_file,
            tumLine(100.0, trajectories.robot_camera) + tumLine(104.9, trajectories.robot_camera));
  return trajectories;
}

// Imports the two links into one recording, exports world -> camera, and compares the poses with
// the product of the two transforms. It then exports again at a fixed rate.
TEST_F(VornProgram, ImportThenExportComposesTheChain) {
  const Trajectories trajectories = writeTrajectories(path("wr.txt"), path("rc.txt"));
  ASSERT_EQ(vorn({"import", "tum", "$D/wr.txt", "--parent", "world", "--child", "robot", "--out",
                  "$D/r.db"})
                .status,
            0);
  // The same --out as before: the second import must add its link and keep the first one.
  ASSERT_EQ(vorn({"import", "tum", "$D/rc.txt", "--parent", "robot", "--child", "camera", "--out",
                  "$D/r.db"})
                .status,
            0);
  const Outcome exported = vorn({"export", "tum", "$D/r.db", "--target", "world", "--source",
                                 "camera", "--out", "$D/wc.txt"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  const std::vector<vorn_tools::TumPose> poses = vorn_tools::readTumFile(path("wc.txt"));
  // One pose for each of the 50 stamps of the robot; the camera's two stamps coincide with the
  // first and the last of them. The check also guards the indexing in the loop.
  ASSERT_EQ(poses.size(), trajectories.stamps.size());
  for (std::size_t k = 0; k < poses.size(); ++k) {
    // The robot's pose in the world comes first and the camera's pose on the robot second;
    // swapped, the product would be another transform.
    const vorn::Transform expected = trajectories.world_robot[k] * trajectories.robot_camera;
    const vorn_tools::TumPose& pose = poses[k];
    // Stamps are compared exactly, while the poses below are allowed the rounding of interpolation
    // and multiplication.
    EXPECT_EQ(pose.stamp, trajectories.stamps[k]) << "pose " << k;
    EXPECT_NEAR(pose.translation[0], expected.getOrigin().x(), 1e-9) << "pose " << k;
    EXPECT_NEAR(pose.translation[1], expected.getOrigin().y(), 1e-9) << "pose " << k;
    EXPECT_NEAR(pose.translation[2], expected.getOrigin().z(), 1e-9) << "pose " << k;
    const vorn::Quaternion q = expected.getRotation();
    // q and -q are the same rotation.
    const double sign = pose.rotation[0] * q.x() + pose.rotation[1] * q.y() +
                                    pose.rotation[2] * q.z() + pose.rotation[3] * q.w() <
                                0
                            ? -1.0
                            : 1.0;
    EXPECT_NEAR(pose.rotation[0], sign * q.x(), 1e-9) << "pose " << k;
    EXPECT_NEAR(pose.rotation[1], sign * q.y(), 1e-9) << "pose " << k;
    EXPECT_NEAR(pose.rotation[2], sign * q.z(), 1e-9) << "pose " << k;
    EXPECT_NEAR(pose.rotation[3], sign * q.w(), 1e-9) << "pose " << k;
  }

  // At a rate, evenly spaced over the time both links have data: 100.0 to 104.9 s at 20 Hz.
  ASSERT_EQ(vorn({"export", "tum", "$D/r.db", "--target", "world", "--source", "camera", "--rate",
                  "20", "--out", "$D/wc20.txt"})
                .status,
            0);
  const std::vector<vorn_tools::TumPose> sampled = vorn_tools::readTumFile(path("wc20.txt"));
  // 4.9 s at 20 Hz are 98 steps, and both ends are included, which makes 99 poses.
  ASSERT_EQ(sampled.size(), 99u);
  EXPECT_EQ(sampled.front().stamp, vorn::Time(100, 0));
  // The last sample must fall on the end of the data exactly; adding up steps of 0.05 s in
  // floating point could miss it.
  EXPECT_EQ(sampled.back().stamp, vorn::Time(104, 900000000));
}

// The commands on recording files are the program's own: a copy of the program away from its
// module of the other commands still imports and exports, and the others say what is missing.
TEST_F(VornProgram, ImportAndExportNeedNothingBesideTheProgram) {
  const std::string alone = path("bin/vorn");
  // The quotes keep a scratch path with spaces in one piece for the shell. The && makes the status
  // nonzero when either the directory or the copy fails, so the test stops here and not at a
  // confusing later point.
  ASSERT_EQ(
      std::system(("mkdir '" + path("bin") + "' && cp '" VORN_PROGRAM "' '" + alone + "'").c_str()),
      0);
  writeFile(path("p.txt"), "1.5 1 2 3 0 0 0 1\n2.5 4 5 6 0 0 0 1\n");
  // vorn() runs the installed path and fills in "$D", so the copy is run directly and its file
  // names are written out with path().
  const Outcome imported =
      vorn_tools_test::run(alone,
                           {"import", "tum", path("p.txt"), "--parent", "world", "--child", "robot",
                            "--out", path("r.db")},
                           scratch_);
  ASSERT_EQ(imported.status, 0) << imported.err;
  const Outcome exported = vorn_tools_test::run(alone,
                                                {"export", "tum", path("r.db"), "--target", "world",
                                                 "--source", "robot", "--out", path("e.txt")},
                                                scratch_);
  ASSERT_EQ(exported.status, 0) << exported.err;
  EXPECT_EQ(vorn_tools::readTumFile(path("e.txt")).size(), 2u);

  // The recording is a good one that was just exported from, so the failure can come only from the
  // command that is not in the copied program.
  const Outcome other = vorn_tools_test::run(alone, {"frames", "--from", path("r.db")}, scratch_);
  EXPECT_EQ(other.status, 1);
  // The start and the end of the message are checked apart, because the loader's own text stands
  // between them and differs from system to system.
  EXPECT_EQ(other.err.rfind("vorn: error: cannot load the commands of vorn: ", 0), 0u) << other.err;
  EXPECT_NE(other.err.find("(reinstall vorn)\n"), std::string::npos) << other.err;
}

// The robot moves from 100 to 102 s while the mount has one pose, stamped 5 s. Without --static
// the two links would have no time in common.
TEST_F(VornProgram, ImportStaticStoresAMountValidAtEveryTime) {
  writeFile(path("wr.txt"), "100 1 0 0 0 0 0 1\n101 2 0 0 0 0 0 1\n102 3 0 0 0 0 0 1\n");
  writeFile(path("mount.txt"), "5 0 0 1 0 0 0 1\n");
  ASSERT_EQ(vorn({"import", "tum", "$D/wr.txt", "--parent", "world", "--child", "robot", "--out",
                  "$D/r.db"})
                .status,
            0);
  const Outcome mounted = vorn({"import", "tum", "$D/mount.txt", "--parent", "robot", "--child",
                                "camera", "--static", "--out", "$D/r.db"});
  ASSERT_EQ(mounted.status, 0) << mounted.err;
  ASSERT_EQ(vorn({"export", "tum", "$D/r.db", "--target", "world", "--source", "camera", "--out",
                  "$D/o.txt"})
                .status,
            0);
  const std::vector<std::string> poses = lines(readFile(path("o.txt")));
  // Two lines come ahead of the poses, so the three poses are at the indices 2, 3 and 4.
  ASSERT_EQ(poses.size(), 5u) << readFile(path("o.txt"));
  // The robot's x of 1 and the mount's z of 1 appear together, at the robot's stamp and not at the
  // mount's 5 s.
  EXPECT_EQ(poses[2], "100.000000000 1 0 1 0 0 0 1");
  EXPECT_EQ(poses[4], "102.000000000 3 0 1 0 0 0 1");
}

// Asks for a time between two recorded poses, for the latest time, for names with a slash, and for
// a time past the end.
TEST_F(VornProgram, EchoFromARecordingPrintsTheTransformAtTheTimeAsked) {
  const double yaw = M_PI / 2;
  // The robot faces along the world's y axis and moves from x = 1 to x = 3 in two seconds, so at 2
  // s it is halfway, at (2, 2).
  writeFile(path("wr.txt"),
            tumLine(1.0, vorn::Transform(vorn::Quaternion::fromRPY(0, 0, yaw), {1, 2, 0})) +
                tumLine(3.0, vorn::Transform(vorn::Quaternion::fromRPY(0, 0, yaw), {3, 2, 0})));
  // The camera sits 0.5 ahead of the robot on the robot's own x axis, at the same two stamps.
  writeFile(path("rc.txt"), "1 0.5 0 0 0 0 0 1\n3 0.5 0 0 0 0 0 1\n");
  vorn({"import", "tum", "$D/wr.txt", "--parent", "world", "--child", "robot", "--out", "$D/r.db"});
  vorn(
      {"import", "tum", "$D/rc.txt", "--parent", "robot", "--child", "camera", "--out", "$D/r.db"});

  const Outcome echo = vorn({"echo", "world", "camera", "--from", "$D/r.db", "--time", "2"});
  EXPECT_EQ(echo.status, 0) << echo.err;
  // From (2, 2) the offset of 0.5 points along the world's y, which gives (2, 2.5). The whole
  // output is compared, so spacing and number of decimals are fixed by this text as well.
  EXPECT_EQ(echo.out,
            "world <- camera at 2.000000000\n"
            "  translation      x 2.000000  y 2.500000  z 0.000000\n"
            "  quaternion       x 0.000000  y 0.000000  z 0.707107  w 0.707107\n"
            "  roll pitch yaw   0.0000 0.0000 90.0000 degrees\n"
            "  matrix\n"
            "      0.000000  -1.000000   0.000000   2.000000\n"
            "      1.000000   0.000000   0.000000   2.500000\n"
            "      0.000000   0.000000   1.000000   0.000000\n"
            "      0.000000   0.000000   0.000000   1.000000\n");

  // Without --time the newest time both links have is taken, here 3 s.
  const Outcome latest = vorn({"echo", "world", "camera", "--from", "$D/r.db"});
  EXPECT_EQ(lines(latest.out).at(0), "world <- camera at 3.000000000");
  // A name typed with the leading slash that stored names lose finds the same frame, quietly.
  const Outcome slashed = vorn({"echo", "/world", "/camera", "--from", "$D/r.db"});
  EXPECT_EQ(slashed.status, 0) << slashed.err;
  EXPECT_EQ(slashed.err, "");
  // Identical output shows that the slashes were dropped before printing too, not just for the
  // lookup.
  EXPECT_EQ(slashed.out, latest.out);

  // The data ends at 3 s, so 9 s must be refused; holding the last pose would be a wrong answer
  // that looks right.
  const Outcome unanswerable =
      vorn({"echo", "world", "camera", "--from", "$D/r.db", "--time", "9"});
  EXPECT_EQ(unanswerable.status, 1);
  EXPECT_NE(unanswerable.err.find("extrapolation"), std::string::npos) << unanswerable.err;
}

// Builds a recording with a static link, a steady one and one heard a single time, and draws it in
// three formats. It then moves the recording's end and draws again.
TEST_F(VornProgram, FramesDrawsEveryFrameWithStaticAndStaleLinksMarked) {
  {
    vorn_tools::RecordingWriter writer(path("r.db"), vorn_tools::Durability::Bulk, "test");
    const auto link = [](const char* parent, const char* child, double stamp) {
      vorn::TransformStampedMsg transform;
      transform.header.seq = 0;
      transform.header.stamp = vorn::Time::fromSec(stamp);
      transform.header.frame_id = parent;
      transform.child_frame_id = child;
      vorn::setIdentity(transform.transform);
      return transform;
    };
    writer.append({"mounts", true, 1'000'000'000, {link("base", "lidar", 0)}});
    for (int k = 1; k <= 10; ++k)
      writer.append({"odometry", false, k * 1'000'000'000LL, {link("odom", "base", k)}});
    // Heard at 2 s only, while the recording runs to 10 s: 8.0 s of silence, more than the default
    // --stale of 5.
    writer.append({"arm", false, 2'000'000'000, {link("base", "arm", 2)}});
    writer.finish();
  }
  ASSERT_EQ(vorn({"frames", "--from", "$D/r.db", "--out", "$D/f.svg"}).status, 0);
  ASSERT_EQ(vorn({"frames", "--from", "$D/r.db", "--out", "$D/f.png"}).status, 0);
  // With --stale 20 the 8 s of silence are within the limit, so this picture must carry no mark.
  ASSERT_EQ(vorn({"frames", "--from", "$D/r.db", "--out", "$D/f.dot", "--stale", "20"}).status, 0);

  const std::string svg = readFile(path("f.svg"));
  // Each line of a label is a text element of its own, with '-' written as "&#45;".
  const auto shows = [&svg](const std::string& line) {
    return svg.find(">" + line + "</text>") != std::string::npos;
  };
  // The ten batches of odometry arrive 1 s apart, which is the rate of 1.0 Hz. The date is 10 s
  // after the epoch, the time of the last batch.
  for (const char* line :
       {"odom", "base", "lidar", "arm", "vorn frames", "1970&#45;01&#45;01 00:00:10 UTC", "static",
        "from mounts", "from odometry", "1.0 Hz", "newest stamp 10.000",
        "last heard 0.0 s before the end", "from arm", "heard once", "STALE: silent for 8.0 s"})
    EXPECT_TRUE(shows(line)) << line;
  EXPECT_NE(svg.find("stroke-dasharray"), std::string::npos) << "the static link is dashed";
  // The buffer's report texts, which mislead about a static link, stay out of the picture.
  for (const char* report : {"10000", "sec old", "Broadcaster", "Result"})
    EXPECT_EQ(svg.find(report), std::string::npos) << report;

  const std::string png = readFile(path("f.png"));
  // The reads below go up to byte 23, so a shorter file has to stop the test here.
  ASSERT_GT(png.size(), 24u);
  // The signature is built with its length of 8 given, and is compared byte for byte, with the
  // line ends that a text conversion would damage.
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // After the 8 bytes of signature come 4 bytes of chunk length, so the name of the first chunk
  // starts at 12. Its width follows at 16 and its height at 20.
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  // PNG stores its numbers with the highest byte first. The cast to unsigned char comes before the
  // widening, since a plain char may be signed and a byte of 0x80 or more would fill the upper
  // bits with ones.
  const auto big_endian = [&png](std::size_t at) {
    return (static_cast<uint32_t>(static_cast<unsigned char>(png[at])) << 24) |
           (static_cast<uint32_t>(static_cast<unsigned char>(png[at + 1])) << 16) |
           (static_cast<uint32_t>(static_cast<unsigned char>(png[at + 2])) << 8) |
           static_cast<uint32_t>(static_cast<unsigned char>(png[at + 3]));
  };
  EXPECT_GT(big_endian(16), 200u) << "width";
  EXPECT_GT(big_endian(20), 200u) << "height";

  const std::string dot = readFile(path("f.dot"));
  EXPECT_NE(dot.find("style=dashed"), std::string::npos);
  EXPECT_EQ(dot.find("STALE"), std::string::npos) << "8 s of silence is within --stale 20";

  // A recorder that listened until 30 s: every moving link fell silent before its end.
  sqlite3* db = nullptr;
  sqlite3_open(path("r.db").c_str(), &db);
  // The end is kept as text in nanoseconds, so this puts it at 30 s. The batches stay as they are:
  // odometry is then silent for 30 - 10 = 20 s and the arm for 30 - 2 = 28 s.
  sqlite3_exec(db, "UPDATE recording_info SET value = '30000000000' WHERE key = 'ends_at'", nullptr,
               nullptr, nullptr);
  // Closed before the program runs, so that it opens a file nobody else holds.
  sqlite3_close(db);
  ASSERT_EQ(vorn({"frames", "--from", "$D/r.db", "--out", "$D/end.svg"}).status, 0);
  const std::string ended = readFile(path("end.svg"));
  EXPECT_NE(ended.find("STALE: silent for 20.0 s"), std::string::npos)
      << "odometry stopped at 10 s";
  EXPECT_NE(ended.find("STALE: silent for 28.0 s"), std::string::npos) << "the arm stopped at 2 s";
}

// Plays a link from a frame to itself to the library, which reports it as an error, and checks the
// form in which the program passes that report on.
TEST_F(VornProgram, LibraryMessagesAreOneLineOfLevelAndTextWithoutTheSourcePlace) {
  {
    vorn_tools::RecordingWriter writer(path("r.db"), vorn_tools::Durability::Bulk, "test");
    vorn::TransformStampedMsg self;
    self.header.seq = 0;
    self.header.stamp = vorn::Time(1, 0);
    self.header.frame_id = "base";
    self.child_frame_id = "base";
    vorn::setIdentity(self.transform);
    // Copies the faulty link and changes the child only, which makes a good link with the same
    // stamp and parent.
    vorn::TransformStampedMsg arm = self;
    arm.child_frame_id = "arm";
    // Both links are in one batch, so the command can succeed only if the faulty one does not take
    // the good one down with it.
    writer.append({"odometry", false, 1'000'000'000, {self, arm}});
    writer.finish();
  }
  const Outcome echo = vorn({"echo", "base", "arm", "--from", "$D/r.db"});
  EXPECT_EQ(echo.status, 0) << echo.err;
  const std::vector<std::string> err = lines(echo.err);
  // Exactly one line: the report must not be repeated or spread over several lines. The check also
  // makes `err[0]` below valid.
  ASSERT_EQ(err.size(), 1u) << echo.err;
  EXPECT_EQ(err[0].rfind("vorn: error: ", 0), 0u) << err[0];
  EXPECT_NE(err[0].find("\"base\""), std::string::npos) << err[0];
  for (const char* place : {".cpp", " line "})
    EXPECT_EQ(err[0].find(place), std::string::npos) << err[0];
}

// Runs a table of wrong calls and wrong files. Status 2 is for a call that is wrong in itself and
// comes with a usage line, status 1 for a call that could not be carried out. After each row the
// scratch directory must be as it was.
TEST_F(VornProgram, BadInputGetsOneMessageAndAnExitStatusScriptsCanTrust) {
  // The two poses are 1 s apart. The recordings made from them are therefore 1.000 s long, which
  // puts --start 1.5 past the end.
  writeFile(path("good.txt"), "1 0 0 0 0 0 0 1\n2 1 0 0 0 0 0 1\n");
  writeFile(path("bad.txt"), "1 0 0 0 0 0 0 1\n# comment\n2 0 0 zero 0 0 0 1\n3 0 0 0 0 0 0 1\n");
  writeFile(path("text.txt"), "not a recording\n");
  writeFile(path("repeat.txt"), "1 0 0 0 0 0 0 1\n# the same time again\n1 1 0 0 0 0 0 1\n");
  ASSERT_EQ(vorn({"import", "tum", "$D/good.txt", "--parent", "world", "--child", "robot", "--out",
                  "$D/r.db"})
                .status,
            0);
  ASSERT_EQ(vorn({"import", "tum", "$D/good.txt", "--parent", "world", "--child", "robot", "--out",
                  "$D/v3.db"})
                .status,
            0);
  sqlite3* db = nullptr;
  sqlite3_open(path("v3.db").c_str(), &db);
  // Changes just the version number of a recording that is otherwise good, so nothing but the
  // version can be the reason for the refusal.
  sqlite3_exec(db, "PRAGMA user_version=3", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  const std::string whole = readFile(path("r.db"));
  // Cuts the last 1000 bytes off a good recording. The beginning is intact, so the file still
  // looks like a recording and must be reported as damaged, not as something else.
  writeFile(path("cut.db"), whole.substr(0, whole.size() - 1000));
  // Taken after all input files are in place, so a difference later on comes from the program
  // under test.
  const std::vector<std::string> before = directoryEntries(scratch_.path());
  const std::string recording_before = readFile(path("r.db"));

  struct Row {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    std::string message;
  };
  const std::vector<std::string> export_robot = {"export", "tum",      "$D/r.db", "--target",
                                                 "world",  "--source", "robot"};
  // Works on a copy of the common arguments, so the rows do not affect one another. The common
  // part has no --out, which a row has to bring along.
  const auto exportWith = [&](std::vector<std::string> more) {
    std::vector<std::string> arguments = export_robot;
    arguments.insert(arguments.end(), more.begin(), more.end());
    return arguments;
  };
  const Row rows[] = {
      {"unknown command", {"frobnicate"}, 2, "'frobnicate' is not a vorn command"},
      {"unknown command asked for help", {"frmes", "--help"}, 2, "'frmes' is not a vorn command"},
      {"unknown subcommand asked for help",
       {"import", "tmu", "--help"},
       2,
       "'tmu' is not a vorn import command"},
      {"slash alone for a frame",
       {"echo", "/", "robot", "--from", "$D/r.db"},
       2,
       "TARGET needs a frame name, not '/'"},
      {"unknown option", {"frames", "--colour", "red"}, 2, "--colour"},
      {"missing option",
       {"import", "tum", "$D/good.txt", "--parent", "world", "--out", "$D/new.db"},
       2,
       "--child is required"},
      {"missing subcommand", {"import"}, 2, "subcommand"},
      {"malformed number", exportWith({"--out", "$D/o.txt", "--rate", "fast"}), 2,
       "--rate: 'fast' is not a number"},
      {"negative number",
       {"echo", "world", "robot", "--from", "$D/r.db", "--time", "-1"},
       2,
       "--time: -1 is negative"},
      {"picture format",
       {"frames", "--from", "$D/r.db", "--out", "$D/x.jpg"},
       2,
       "cannot tell the picture format of '$D/x.jpg'"},
      {"same frame twice",
       {"import", "tum", "$D/good.txt", "--parent", "a", "--child", "/a", "--out", "$D/new.db"},
       2,
       "--parent and --child name the same frame"},
      {"malformed TUM line",
       {"import", "tum", "$D/bad.txt", "--parent", "world", "--child", "robot", "--out",
        "$D/new.db"},
       1,
       "$D/bad.txt:3: tz is not a number: '2 0 0 zero 0 0 0 1'"},
      {"malformed TUM line into a recording",
       {"import", "tum", "$D/bad.txt", "--parent", "world", "--child", "robot", "--out", "$D/r.db"},
       1,
       "$D/bad.txt:3: tz is not a number"},
      {"import into a file that is no recording",
       {"import", "tum", "$D/good.txt", "--parent", "world", "--child", "robot", "--out",
        "$D/text.txt"},
       1,
       "$D/text.txt is not a vorn recording"},
      {"echo from a file that is no recording",
       {"echo", "world", "robot", "--from", "$D/text.txt"},
       1,
       "$D/text.txt is not a vorn recording"},
      {"another schema version",
       {"frames", "--from", "$D/v3.db", "--out", "$D/f.png"},
       1,
       "$D/v3.db is a recording of schema version 3; this vorn reads versions 1 to 2"},
      {"missing recording",
       {"export", "tum", "$D/missing.db", "--target", "world", "--source", "robot", "--out",
        "$D/o.txt"},
       1,
       "cannot read $D/missing.db: No such file or directory"},
      {"unknown frame",
       {"export", "tum", "$D/r.db", "--target", "world", "--source", "nowhere", "--out",
        "$D/o.txt"},
       1,
       "frame 'nowhere' does not occur in $D/r.db"},
      {"unwritable export", exportWith({"--out", "$D/no/o.txt"}), 1, "cannot write $D/no/o.txt"},
      {"a rate beyond a pose a nanosecond", exportWith({"--out", "$D/o.txt", "--rate", "2e9"}), 2,
       "--rate: 2e9 is more than 1e+09"},
      {"a play rate too fast to pace",
       {"play", "$D/r.db", "--rate", "5000"},
       2,
       "--rate: 5000 is more than 1000"},
      {"a listening time beyond reason",
       {"record", "$D/x.db", "--duration", "1e300"},
       2,
       "--duration: 1e300 is more than 1e+09"},
      {"a start past the end of a looped recording",
       {"play", "$D/r.db", "--loop", "--start", "1.5"},
       2,
       "--start 1.5 is past the end of the recording, which is 1.000 s long"},
      {"--static with more than one pose",
       {"import", "tum", "$D/good.txt", "--parent", "world", "--child", "robot", "--out",
        "$D/new.db", "--static"},
       1,
       "$D/good.txt holds 2 poses; --static takes exactly one"},
      {"a repeated stamp",
       {"import", "tum", "$D/repeat.txt", "--parent", "world", "--child", "robot", "--out",
        "$D/new.db"},
       1,
       "$D/repeat.txt:3: timestamp is not later than the one of line 1"},
      {"a damaged recording",
       {"echo", "world", "robot", "--from", "$D/cut.db"},
       1,
       "$D/cut.db is damaged"},
      {"unwritable picture",
       {"frames", "--from", "$D/r.db", "--out", "$D/no/f.png"},
       1,
       "cannot write $D/no/f.png"},
  };
  // Each row checks the status, the first line of the message, the number of lines and the
  // directory, with the row's name in the output to find it by.
  for (const Row& row : rows) {
    const Outcome outcome = vorn(row.arguments);
    // The messages quote real paths, so "$D" is filled in here just as vorn() does it for the
    // arguments.
    const std::string message = vorn_tools_test::inScratch(row.message, scratch_);
    EXPECT_EQ(outcome.status, row.status) << row.name << ": " << outcome.err;
    const std::vector<std::string> err = lines(outcome.err);
    // Stops the test when nothing was printed, as `err[0]` would then read past the end of an
    // empty vector.
    ASSERT_FALSE(err.empty()) << row.name;
    EXPECT_EQ(err[0].rfind("vorn: error: ", 0), 0u) << row.name << ": " << err[0];
    EXPECT_NE(err[0].find(message), std::string::npos) << row.name << ": " << err[0];
    // A wrong call gets the message and one usage line, no full help text. Other failures get the
    // message alone, because the usage would not help there.
    if (row.status == 2) {
      ASSERT_EQ(err.size(), 2u) << row.name << ": " << outcome.err;
      EXPECT_EQ(err[1].rfind("Usage: vorn", 0), 0u) << row.name << ": " << err[1];
    } else {
      EXPECT_EQ(err.size(), 1u) << row.name << ": " << outcome.err;
    }
    // Compared after every row and not once at the end, so the failure names the row that left a
    // file or removed one.
    EXPECT_EQ(directoryEntries(scratch_.path()), before) << row.name << " left a file behind";
  }
  // The rows include a refused import into this very recording. Comparing its bytes shows a change
  // inside the file, for which a list of directory entries is not enough.
  EXPECT_EQ(readFile(path("r.db")), recording_before) << "a refused import changed the recording";
}

}  // namespace
