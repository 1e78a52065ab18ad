// Recordings: what is written reads back bit for bit and batch for batch; files of another kind
// or version are refused; an unfinished addition changes nothing; a killed live recording keeps
// all but its last second.
#include "recording.h"

#include <sched.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "nanoseconds.h"
#include "tool_test_support.h"

namespace vorn_tools {
namespace {

// Builds a transform whose numbers show up lost precision: -x / 3 has no finite binary form unless
// x is a multiple of 3, and 1e-300 would become 0 in a float. The rotation has unit length, 0.36 +
// 0.64 = 1.
vorn::TransformStampedMsg link(const std::string& parent, const std::string& child, double stamp,
                               double x) {
  vorn::TransformStampedMsg transform;
  transform.header.seq = 0;
  transform.header.stamp = vorn::Time::fromSec(stamp);
  transform.header.frame_id = parent;
  transform.child_frame_id = child;
  transform.transform.translation = {x, -x / 3, 1e-300};
  transform.transform.rotation = {0.0, 0.6, 0.0, 0.8};
  return transform;
}

// Collects copies of the batches, so the result outlives the temporary reader, which closes the
// file at the end of the statement. A CommandError from opening or from a row goes on to the
// caller, and the damage test relies on that.
std::vector<RecordedBatch> readAll(const std::string& path) {
  std::vector<RecordedBatch> batches;
  RecordingReader(path).forEachBatch([&](const RecordedBatch& batch) {
    batches.push_back(batch);
    return true;
  });
  return batches;
}

TEST(Recording, BatchesReadBackAsTheyWereWritten) {
  vorn_tools_test::ScratchDirectory scratch;
  // Covers a static batch of two transforms and two moving ones of one transform each, so a reader
  // that merged or split batches would be noticed. One stamp lies a single nanosecond past a full
  // second.
  const std::vector<RecordedBatch> written = {
      {"driver", true, 1000, {link("base", "lidar", 0, 0.25), link("base", "camera", 0, 0.5)}},
      {"odometry", false, 2000, {link("odom", "base", 1.000000001, 1.0 / 3)}},
      {"odometry", false, 3000, {link("odom", "base", 2.5, 2.0 / 3)}},
  };
  {
    // The block closes the writer before the file is opened for reading. The count is of
    // transforms, not batches: 2 + 1 + 1 = 4.
    RecordingWriter writer(scratch / "r.db", Durability::Live, "test");
    for (const RecordedBatch& batch : written) writer.append(batch);
    writer.finish();
    EXPECT_EQ(writer.transformCount(), 4u);
  }
  RecordingReader reader(scratch / "r.db");
  EXPECT_EQ(reader.transformCount(), 4u);
  EXPECT_EQ(reader.info("source"), "test");
  const std::vector<RecordedBatch> read = readAll(scratch / "r.db");
  // Fatal on purpose, as is the size check inside the loop: the indexing below would run past the
  // end if the sizes differed.
  ASSERT_EQ(read.size(), written.size());
  for (std::size_t b = 0; b < read.size(); ++b) {
    EXPECT_EQ(read[b].authority, written[b].authority) << "batch " << b;
    EXPECT_EQ(read[b].is_static, written[b].is_static) << "batch " << b;
    EXPECT_EQ(read[b].receive_time_ns, written[b].receive_time_ns) << "batch " << b;
    ASSERT_EQ(read[b].transforms.size(), written[b].transforms.size()) << "batch " << b;
    for (std::size_t t = 0; t < read[b].transforms.size(); ++t) {
      const vorn::TransformStampedMsg& got = read[b].transforms[t];
      const vorn::TransformStampedMsg& want = written[b].transforms[t];
      EXPECT_EQ(got.header.frame_id, want.header.frame_id);
      EXPECT_EQ(got.child_frame_id, want.child_frame_id);
      EXPECT_EQ(got.header.stamp, want.header.stamp);
      // EXPECT_EQ compares doubles exactly; a near comparison would hide a value rounded on its
      // way through the file.
      EXPECT_EQ(got.transform.translation.x, want.transform.translation.x);
      EXPECT_EQ(got.transform.translation.y, want.transform.translation.y);
      EXPECT_EQ(got.transform.translation.z, want.transform.translation.z);
      EXPECT_EQ(got.transform.rotation.y, want.transform.rotation.y);
      EXPECT_EQ(got.transform.rotation.w, want.transform.rotation.w);
    }
  }
}

TEST(Recording, RefusesFilesThatAreNoRecordingOfThisVersion) {
  vorn_tools_test::ScratchDirectory scratch;
  vorn_tools_test::writeFile(scratch / "text.db", "timestamp tx ty tz qx qy qz qw\n");
  sqlite3* db = nullptr;
  // SQLite creates the file here, and the table makes it a valid database, so it has to be refused
  // for its contents and not for its format.
  sqlite3_open((scratch / "other.db").c_str(), &db);
  sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  { RecordingWriter(scratch / "v3.db", Durability::Live, "test").finish(); }
  // This file has the tables of a real recording; the changed user_version, an integer in the
  // SQLite file header, is its one difference.
  sqlite3_open((scratch / "v3.db").c_str(), &db);
  sqlite3_exec(db, "PRAGMA user_version=3", nullptr, nullptr, nullptr);
  sqlite3_close(db);

  struct Row {
    const char* file;
    const char* message;
  };
  // Each message is searched for as a part of the error text. The leading slash ties it to the end
  // of the scratch path, whose first part differs from run to run.
  const Row rows[] = {
      {"text.db", "/text.db is not a vorn recording (file is not a database)"},
      {"other.db", "/other.db is not a vorn recording"},
      {"v3.db", "/v3.db is a recording of schema version 3; this vorn reads versions 1 to 2"},
      {"missing.db", "cannot read "},
  };
  for (const Row& row : rows) {
    try {
      RecordingReader reader(scratch / row.file);
      ADD_FAILURE() << "read " << row.file;
    } catch (const CommandError& e) {
      EXPECT_NE(std::string(e.what()).find(row.message), std::string::npos) << e.what();
    }
    // missing.db is left out because a writer may create a file that does not exist. Bulk is used
    // because it may add to an existing recording, while Live refuses an existing file whatever it
    // holds.
    if (vorn_tools_test::fileExists(scratch / row.file)) {
      EXPECT_THROW(RecordingWriter(scratch / row.file, Durability::Bulk, "test"), CommandError)
          << row.file;
    }
  }
  // A refused file must keep its contents: neither the reader nor the writer may have turned the
  // text into a database.
  EXPECT_EQ(vorn_tools_test::readFile(scratch / "text.db"), "timestamp tx ty tz qx qy qz qw\n");
}

// A small recording: a static mount, then 300 odometry batches 10 ms apart.
void writeSmallRecording(const std::string& path) {
  // Gives 301 transforms in 301 batches. Receive times run from 1'000'000'000 to 1'000'000'000 +
  // 299 * 10'000'000 = 3'990'000'000, the range that later tests expect. Names are met in the
  // order base, lidar, odom and driver, odometry, which fixes the ids that the SQL edits use.
  RecordingWriter writer(path, Durability::Bulk, "test");
  writer.append({"driver", true, 1'000'000'000, {link("base", "lidar", 0, 0.25)}});
  for (int k = 0; k < 300; ++k)
    writer.append({"odometry",
                   false,
                   1'000'000'000 + k * 10'000'000LL,
                   {link("odom", "base", 1 + k * 0.01, k)}});
  writer.finish();
}

// Runs one or more statements separated by semicolons; sqlite3_exec stops at the first that fails.
// An UPDATE that matches no row still succeeds, so such an edit is noticed only when the file then
// reads without the expected error.
void editDatabase(const std::string& path, const char* sql) {
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK)
    ADD_FAILURE() << sql << ": " << message;
  // SQLite allocated the message, so SQLite has to free it; on success it is null and this does
  // nothing.
  sqlite3_free(message);
  sqlite3_close(db);
}

// The NOT NULL constraints of the transforms table dropped, as a hand edit might.
constexpr const char* kLooseTransforms =
    "CREATE TABLE loose AS SELECT * FROM transforms; DROP TABLE transforms;"
    " ALTER TABLE loose RENAME TO transforms;";

// Makes one kind of damage per row to a fresh recording and expects reading to end in a
// CommandError that names the damage.
TEST(Recording, ReportsDamagedRowsAndFilesInsteadOfReadingThem) {
  struct Row {
    const char* name;
    std::string edit;     // SQL run on the file, or empty
    long keep_bytes = 0;  // when not 0, the file is cut to this size
    const char* message;
  };
  // SQLite columns accept values of another type when they cannot convert them, so text and blobs
  // can be put in with a plain UPDATE. NULL cannot go where a NOT NULL constraint stands, so those
  // edits first copy the table into one without it. In the last edit row 3 joins batch 2 with
  // sender 1, the driver, while the row already there came from odometry.
  const Row rows[] = {
      {"a frame without a name",
       "CREATE TABLE loose(id INTEGER PRIMARY KEY, name TEXT); INSERT INTO loose SELECT * FROM"
       " frames; DROP TABLE frames; ALTER TABLE loose RENAME TO frames;"
       " UPDATE frames SET name = NULL WHERE id = 1;",
       0, "is damaged: a frame or sender has no name"},
      {"a sender id far beyond the table", "UPDATE senders SET id = 1000000000000 WHERE id = 2;", 0,
       "is damaged: a name has the id 1000000000000 beyond the 2 names listed"},
      {"frame id 0", "UPDATE transforms SET parent = 0 WHERE rowid = 5;", 0,
       "is damaged: a transform names an unknown frame id 0"},
      {"a NULL number", std::string(kLooseTransforms) + "UPDATE transforms SET qw = NULL;", 0,
       "is damaged: the column qw of a row holds no number"},
      {"text for a number", "UPDATE transforms SET tx = 'far' WHERE rowid = 9;", 0,
       "is damaged: the column tx of a row holds no number"},
      {"a blob for a stamp", "UPDATE transforms SET stamp_ns = x'0102' WHERE rowid = 9;", 0,
       "is damaged: the column stamp_ns of a row holds no integer"},
      {"a negative stamp", "UPDATE transforms SET stamp_ns = -1 WHERE rowid = 9;", 0,
       "is damaged: stamp -1 out of range"},
      {"a receive time of years later",
       "UPDATE transforms SET receive_time_ns = 9000000000000000000 WHERE rowid = 9;", 0,
       "reach beyond the range 1000000000 to 3990000000 it states"},
      {"an end that is no number",
       "UPDATE recording_info SET value = 'soon' WHERE key = 'ends_at';", 0,
       "is damaged: ends_at is 'soon', no number of nanoseconds"},
      {"a static flag of 7", "UPDATE transforms SET is_static = 7 WHERE rowid = 9;", 0,
       "is damaged: a static flag is 7"},
      {"rows of a batch that disagree",
       "UPDATE transforms SET batch = 2 WHERE rowid = 3; UPDATE transforms SET sender = 1"
       " WHERE rowid = 3;",
       0, "the rows of batch 2 disagree"},
      {"a file cut short", "", -1344, "is damaged"},
  };
  for (const Row& row : rows) {
    // A new directory and recording for each row keep one damage from hiding another.
    vorn_tools_test::ScratchDirectory scratch;
    const std::string path = scratch / "r.db";
    writeSmallRecording(path);
    if (!row.edit.empty()) editDatabase(path, row.edit.c_str());
    // A negative keep_bytes is taken as an offset from the end: the unsigned sum wraps round to
    // size - 1344, so substr drops the last 1344 bytes.
    if (row.keep_bytes < 0) {
      std::string bytes = vorn_tools_test::readFile(path);
      vorn_tools_test::writeFile(path, bytes.substr(0, bytes.size() + row.keep_bytes));
    }
    // Opening and reading both happen inside the try, so it does not matter whether the damage is
    // found when the file is opened or when the rows are reached.
    try {
      readAll(path);
      ADD_FAILURE() << "read " << row.name;
    } catch (const CommandError& e) {
      EXPECT_NE(std::string(e.what()).find(row.message), std::string::npos)
          << row.name << ": " << e.what();
    }
  }
}

TEST(Recording, ReadsEveryStampAWriterCanStore) {
  // A stamp is stored as seconds * 1e9 + nanoseconds: one whose nanoseconds reach a second reads
  // back as the same instant, and past the last second with its excess kept in the nanoseconds.
  struct Row {
    vorn::Time written;
    vorn::Time read;
  };
  // Row 3 holds 1'000'000'000 + 4'294'967'295 = 5'294'967'295 ns, which reads back as 5 s and
  // 294'967'295 ns. Row 4 would need 4'294'967'299 s, more than 32 bits hold, so the seconds stay
  // at their maximum and the nanoseconds keep the rest. Its total still fits a signed 64-bit
  // integer.
  const Row rows[] = {
      {vorn::Time(0, 0), vorn::Time(0, 0)},
      {vorn::Time(4294967295u, 999999999), vorn::Time(4294967295u, 999999999)},
      {vorn::Time(1, 4294967295u), vorn::Time(5, 294967295)},
      {vorn::Time(4294967295u, 4294967295u), vorn::Time(4294967295u, 4294967295u)},
  };
  vorn_tools_test::ScratchDirectory scratch;
  {
    RecordingWriter writer(scratch / "r.db", Durability::Bulk, "test");
    for (const Row& row : rows) {
      vorn::TransformStampedMsg transform = link("a", "b", 0, 1);
      // Set directly, since link() takes seconds as a double, and near 4.29e9 neighbouring doubles
      // lie almost 500 ns apart.
      transform.header.stamp = row.written;
      writer.append({"s", false, 5, {transform}});
    }
    writer.finish();
  }
  const std::vector<RecordedBatch> read = readAll(scratch / "r.db");
  ASSERT_EQ(read.size(), std::size(rows));
  for (std::size_t k = 0; k < read.size(); ++k) {
    // Seconds and nanoseconds are compared apart, so that the split is checked and not just the
    // instant.
    EXPECT_EQ(read[k].transforms[0].header.stamp.sec, rows[k].read.sec) << "row " << k;
    EXPECT_EQ(read[k].transforms[0].header.stamp.nsec, rows[k].read.nsec) << "row " << k;
  }
}

// SQLite stores a NaN as NULL, and the reader reports a NULL number as damage, so one NaN let
// through would make the recording unreadable. The loss is counted per transform: the good one in
// the same batch is kept.
TEST(Recording, LeavesOutTransformsWithNaNAndCountsThem) {
  vorn_tools_test::ScratchDirectory scratch;
  RecordingWriter writer(scratch / "r.db", Durability::Live, "test");
  vorn::TransformStampedMsg bad = link("a", "b", 1, 1);
  bad.transform.rotation.x = std::nan("");
  writer.append({"s", false, 5, {bad, link("a", "c", 1, 1)}});
  writer.finish();
  EXPECT_EQ(writer.transformCount(), 1u);
  EXPECT_EQ(writer.leftOutCount(), 1u);
  // The writer is still open here: a live recording can be read while its writer exists, once
  // finish() has committed.
  EXPECT_EQ(readAll(scratch / "r.db").at(0).transforms.at(0).child_frame_id, "c");
}

TEST(Recording, StatesTheTimeItCoversAndReadsVersion1FilesByTheirReceiveTimes) {
  vorn_tools_test::ScratchDirectory scratch;
  const std::string path = scratch / "r.db";
  const int64_t before = vorn_tools::wallClockNanoseconds();
  {
    RecordingWriter writer(path, Durability::Live, "test");
    // One batch followed by a pause: a range taken from receive times alone would have no length,
    // so the 300 ms can come only from the time of finish().
    writer.append({"s", false, vorn_tools::wallClockNanoseconds(), {link("a", "b", 1, 1)}});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    writer.finish();
  }
  const RecordingRange live = RecordingReader(path).range();
  EXPECT_GE(live.begin_ns, before);
  EXPECT_GE(live.end_ns - live.begin_ns, 300'000'000) << "the end is when the recorder stopped";
  EXPECT_EQ(RecordingReader(path).schemaVersion(), 2);

  writeSmallRecording(scratch / "v1.db");
  // Turns the file into a version 1 recording by removing the two range entries and lowering the
  // version. The reader then has to take the range from the rows.
  editDatabase(scratch / "v1.db",
               "DELETE FROM recording_info WHERE key IN ('begins_at', 'ends_at');"
               " PRAGMA user_version = 1;");
  {
    // The block closes this reader before the writer below opens the same file.
    const RecordingReader v1(scratch / "v1.db");
    EXPECT_EQ(v1.schemaVersion(), 1);
    EXPECT_EQ(v1.range().begin_ns, 1'000'000'000);
    EXPECT_EQ(v1.range().end_ns, 3'990'000'000);
  }
  // An addition makes it version 2, its range grown from the one its rows gave.
  {
    RecordingWriter writer(scratch / "v1.db", Durability::Bulk, "more");
    // 5'000'000'000 ns is later than the last row, so the end moves there and the beginning stays.
    // A bulk addition takes its end from the receive times, not from the clock as the live
    // recording above does.
    writer.append({"s", false, 5'000'000'000, {link("a", "b", 1, 1)}});
    writer.finish();
  }
  const RecordingReader added(scratch / "v1.db");
  EXPECT_EQ(added.schemaVersion(), 2);
  EXPECT_EQ(added.range().begin_ns, 1'000'000'000);
  EXPECT_EQ(added.range().end_ns, 5'000'000'000);
  // Names are listed in the order they were first met, parent before child. The addition puts its
  // own at the end, so the ids in the older rows keep their meaning.
  EXPECT_EQ(added.frames(), (std::vector<std::string>{"base", "lidar", "odom", "a", "b"}));
  EXPECT_EQ(added.senders(), (std::vector<std::string>{"driver", "odometry", "s"}));
}

TEST(Recording, OneWriterAtATimeAndNoRemovalOfAFileInUse) {
  vorn_tools_test::ScratchDirectory scratch;
  const std::string path = scratch / "r.db";
  // Returns the text of the CommandError, or a text equal to no expected message when the attempt
  // succeeds. Other exceptions pass through and fail the test.
  const auto refusal = [](const std::function<void()>& attempt) -> std::string {
    try {
      attempt();
    } catch (const CommandError& e) {
      return e.what();
    }
    return "nothing refused";
  };
  {
    // This writer stays open during the three attempts below. They come from the same process, so
    // the refusal has to work between two handles and not just between two processes.
    RecordingWriter writer(path, Durability::Live, "first");
    writer.append({"s", false, 5, {link("a", "b", 1, 1)}});
    EXPECT_EQ(refusal([&] { RecordingWriter(path, Durability::Live, "second"); }),
              path + " is being written by another process; choose another name");
    EXPECT_EQ(refusal([&] { RecordingWriter(path, Durability::Bulk, "import"); }),
              path +
                  " is being written by another process; wait for it to finish or choose "
                  "another name");
    EXPECT_EQ(refusal([&] { removeRecording(path); }),
              path + " is being written by another process; stop it first or choose another name");
    writer.finish();
  }
  // With the first writer closed, the reason changes from a file in use to a file that exists.
  EXPECT_EQ(refusal([&] { RecordingWriter(path, Durability::Live, "again"); }),
            path + " already exists; remove it, choose another name or use --force");
  {
    const RecordingReader reader(path);
    EXPECT_EQ(refusal([&] { removeRecording(path); }),
              path +
                  " is open in another process; --force replaces only a recording no process "
                  "has open");
  }
  // The refused attempts left the content alone. The temporary reader is gone at the end of this
  // statement; otherwise the removal on the next line would be refused as above.
  EXPECT_EQ(RecordingReader(path).transformCount(), 1u);
  removeRecording(path);
  // An empty directory shows that no journal or other side file stays behind.
  EXPECT_EQ(vorn_tools_test::directoryEntries(scratch.path()), std::vector<std::string>{});
}

TEST(Recording, ARecordingLeftMidImportIsRolledBackOnReading) {
  vorn_tools_test::ScratchDirectory scratch;
  const std::string path = scratch / "r.db";
  // The writer in this helper is closed before the fork; an open SQLite connection must not be
  // carried into a child process.
  writeSmallRecording(path);
  const pid_t child = fork();
  // A failed fork returns -1, and waitpid(-1) would wait for any child at all.
  ASSERT_GE(child, 0);
  if (child == 0) {
    // An addition large enough to spill into the file, then death without cleanup.
    RecordingWriter writer(path, Durability::Bulk, "killed");
    for (int i = 0; i < 200000; ++i)
      writer.append({"a", false, 2'000'000'000, {link("w", "r", 1, i)}});
    // SIGKILL cannot be caught, so no destructor runs and the open transaction is neither
    // committed nor rolled back.
    kill(getpid(), SIGKILL);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status));
  // Without the journal the import would not have been caught halfway, and the counts below would
  // prove nothing about recovery.
  ASSERT_TRUE(vorn_tools_test::fileExists(path + "-journal")) << "no journal left to recover";
  const RecordingReader reader(path);
  // Opening the file makes SQLite roll the journal back: the 1 + 300 transforms from before remain
  // and nothing of the 200000.
  EXPECT_EQ(reader.transformCount(), 301u);
  EXPECT_EQ(readAll(path).size(), 301u);
}

TEST(Recording, AnUnfinishedBulkWriteChangesNothing) {
  vorn_tools_test::ScratchDirectory scratch;
  {
    RecordingWriter writer(scratch / "r.db", Durability::Bulk, "first");
    writer.append({"a", false, 1, {link("w", "r", 1, 1)}});
    writer.finish();
  }
  {
    // The block ends without finish(), so the destructor has to drop the addition.
    RecordingWriter writer(scratch / "r.db", Durability::Bulk, "second");
    writer.append({"a", false, 2, {link("w", "r", 2, 2)}});
  }
  {
    RecordingWriter writer(scratch / "new.db", Durability::Bulk, "never finished");
    writer.append({"a", false, 2, {link("w", "r", 2, 2)}});
  }
  EXPECT_EQ(RecordingReader(scratch / "r.db").transformCount(), 1u);
  // An unfinished writer also takes away the file it created itself: new.db is gone, and r.db has
  // no journal beside it.
  EXPECT_EQ(vorn_tools_test::directoryEntries(scratch.path()), std::vector<std::string>{"r.db"});
}

TEST(Recording, AFullDiskFailsTheWriterAtOnceLeavingExactlyWhatItCommitted) {
  vorn_tools_test::ScratchDirectory scratch;
  const std::string small = scratch / "small";
  // Lies outside the directory that gets mounted over, because the parent does not see the child's
  // mount and could not read a report from there.
  const std::string result = scratch / "result";
  ASSERT_EQ(mkdir(small.c_str(), 0755), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // A small file system of the child's own: it goes with the child's mount namespace.
    std::ofstream out(result);
    // The order matters: first a mount namespace of its own, then private propagation for the
    // whole tree, then the mount. With shared propagation the tmpfs would appear in the parent's
    // namespace too.
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", small.c_str(), "tmpfs", 0, "size=256k") != 0) {
      out << "skip: a small tmpfs cannot be mounted here (" << std::strerror(errno)
          << "; needs root)";
      _exit(0);
    }
    try {
      uint64_t committed = 0;
      std::string error;
      {
        // The inner block closes the writer before the file is read back below.
        RecordingWriter writer(small + "/r.db", Durability::Live, "full");
        // Runs until the first error, from append() or finish() alike; the upper limit just keeps
        // the loop finite should the disk never fill.
        for (int i = 0; error.empty() && i < 1000000; ++i) {
          try {
            writer.append({"s", false, 5, {link("a", "b", 1 + i * 1e-3, i), link("a", "c", 1, i)}});
            // The batch with i = 0 is committed at once, so something is in the file before space
            // runs out. Later commits take 50 batches, 100 transforms, each.
            if (i % 50 == 0) writer.finish();  // a commit, as every second of a live recording
          } catch (const CommandError& e) {
            error = e.what();
          }
        }
        committed = writer.committedCount();
        out << "failed " << writer.failed() << "\n";
        // A failed writer must go on refusing with the same text, so that a caller who missed the
        // first error still learns the cause.
        try {
          writer.append({"s", false, 5, {link("a", "b", 1, 1)}});
          out << "appended after the failure\n";
        } catch (const CommandError& e) {
          out << "again " << (e.what() == error) << "\n";
        }
      }
      const uint64_t read = RecordingReader(small + "/r.db").transformCount();
      out << "error " << error << "\ncommitted " << committed << "\nread " << read << "\n";
    } catch (const std::exception& e) {
      // Reported rather than thrown on, since the parent sees the result file and not the child's
      // exceptions. The numbers it fails to parse stay 0, which fails the checks.
      out << "unexpected " << e.what() << "\n";
    }
    // _exit runs no destructors, so the stream is closed by hand to write out its buffer. _exit
    // also keeps the child from returning into the test runner and running the remaining tests a
    // second time.
    out.close();
    _exit(0);
  }
  int status = 0;
  waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  const std::string text = vorn_tools_test::readFile(result);
  if (text.rfind("skip: ", 0) == 0) GTEST_SKIP() << text;
  std::istringstream lines(text);
  std::string word, error;
  int failed = 0, again = 0;
  uint64_t committed = 0, read = 0;
  // Reads "failed 1", "again 1" and then the word "error". The message has spaces, so getline
  // takes the rest of that line, including the blank in front, which is why the text is searched
  // below and not compared whole.
  lines >> word >> failed >> word >> again >> word;
  std::getline(lines, error);
  lines >> word >> committed >> word >> read;
  EXPECT_EQ(failed, 1) << text;
  EXPECT_EQ(again, 1) << "a failed writer repeats its error: " << text;
  EXPECT_NE(error.find("cannot write " + small + "/r.db: database or disk is full"),
            std::string::npos)
      << text;
  EXPECT_GT(committed, 0u) << text;
  // Equality checks both ways: nothing reported as committed is lost, and nothing uncommitted
  // shows up in the file.
  EXPECT_EQ(read, committed) << "the file holds other than what the writer said: " << text;
}

TEST(Recording, AKilledLiveRecordingKeepsAllButItsLastSecondAndStaysReadable) {
  vorn_tools_test::ScratchDirectory scratch;
  const std::string path = scratch / "live.db";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Appends for 2.5 s, then dies without any cleanup.
    RecordingWriter writer(path, Durability::Live, "killed");
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
      // Receive times use the wall clock, which the parent can compare with its own reading; the
      // loop uses the steady clock, so a clock change cannot alter its length.
      writer.append(
          {"a", false, vorn_tools::wallClockNanoseconds(), {link("w", "r", 1 + i * 1e-3, i)}});
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    kill(getpid(), SIGKILL);
  }
  int status = 0;
  waitpid(child, &status, 0);
  // Taken after waitpid, so it lies slightly after the real death and makes the measured loss a
  // little too large, never too small.
  const int64_t killed_at = vorn_tools::wallClockNanoseconds();
  ASSERT_TRUE(WIFSIGNALED(status));
  int64_t last = 0;
  uint64_t count = 0;
  RecordingReader reader(path);
  reader.forEachBatch([&](const RecordedBatch& batch) {
    // Overwritten by each batch in turn, so it ends as the receive time of the last batch that
    // survived.
    last = batch.receive_time_ns;
    ++count;
    return true;
  });
  EXPECT_GT(count, 0u);
  // Allows one second between commits plus 0.3 s for a late commit and for the time the child
  // takes to die and be collected.
  EXPECT_LT(killed_at - last, 1'300'000'000) << "more than the last second was lost";
}

}  // namespace
}  // namespace vorn_tools
