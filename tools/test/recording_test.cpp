// Recordings: what is written reads back bit for bit and batch for batch; files of another kind
// or version are refused; an unfinished addition changes nothing; a killed live recording keeps
// all but its last second.
#include "recording.h"

#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "tool_test_support.h"

namespace vorn_tools {
namespace {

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

// Collects a copy of every batch through a reader of its own. The callback returns true each time
// so that the reading goes on to the end; an exception from opening or reading passes to the
// caller, which the damage test below relies on.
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
  // Covers a static batch and moving ones, a batch of two transforms, and two batches in a row
  // from one sender. The stamp 1.000000001 lies a single nanosecond past the second, and 1.0 / 3
  // needs every bit of a double. The batches hold 2 + 1 + 1 = 4 transforms, the count expected
  // below.
  const std::vector<RecordedBatch> written = {
      {"driver", true, 1000, {link("base", "lidar", 0, 0.25), link("base", "camera", 0, 0.5)}},
      {"odometry", false, 2000, {link("odom", "base", 1.000000001, 1.0 / 3)}},
      {"odometry", false, 3000, {link("odom", "base", 2.5, 2.0 / 3)}},
  };
  {
    // The block destroys the writer before the reader opens the same file.
    RecordingWriter writer(scratch / "r.db", Durability::Live, "test");
    for (const RecordedBatch& batch : written) writer.append(batch);
    writer.finish();
    EXPECT_EQ(writer.transformCount(), 4u);
  }
  RecordingReader reader(scratch / "r.db");
  EXPECT_EQ(reader.transformCount(), 4u);
  EXPECT_EQ(reader.info("source"), "test");
  const std::vector<RecordedBatch> read = readAll(scratch / "r.db");
  // Must be an ASSERT: the loop indexes `written` by the size of `read`, so surplus batches would
  // run past its end. The same holds for the transforms of each batch.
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
      // EXPECT_EQ on doubles compares without tolerance, so a value that went through rounded text
      // fails here.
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
  // A genuine SQLite database with a foreign table. The CREATE TABLE matters, because SQLite
  // leaves a newly opened file empty until something is written.
  sqlite3* db = nullptr;
  sqlite3_open((scratch / "other.db").c_str(), &db);
  sqlite3_exec(db, "CREATE TABLE t(x)", nullptr, nullptr, nullptr);
  // The temporary writer is finished and destroyed within this statement, leaving a complete
  // recording without batches. Only its version number is changed afterwards, so nothing else can
  // cause the refusal.
  sqlite3_close(db);
  { RecordingWriter(scratch / "v2.db", Durability::Live, "test").finish(); }
  sqlite3_open((scratch / "v2.db").c_str(), &db);
  sqlite3_exec(db, "PRAGMA user_version=2", nullptr, nullptr, nullptr);
  sqlite3_close(db);

  struct Row {
    const char* file;
    const char* message;
  };
  // Each message is searched for as a part of the whole text, since the scratch path in front of
  // the file name differs from run to run.
  const Row rows[] = {
      {"text.db", "/text.db is not a vorn recording (file is not a database)"},
      {"other.db", "/other.db is not a vorn recording"},
      {"v2.db", "/v2.db is a recording of schema version 2; this vorn reads version 1"},
      {"missing.db", "cannot read "},
  };
  for (const Row& row : rows) {
    try {
      RecordingReader reader(scratch / row.file);
      ADD_FAILURE() << "read " << row.file;
    } catch (const CommandError& e) {
      EXPECT_NE(std::string(e.what()).find(row.message), std::string::npos) << e.what();
    }
    // A writer must refuse to add to the same files. The missing one is left out because a writer
    // creates a file that does not exist.
    if (vorn_tools_test::fileExists(scratch / row.file)) {
      EXPECT_THROW(RecordingWriter(scratch / row.file, Durability::Bulk, "test"), CommandError)
          << row.file;
    }
  }
  // The refused writer must also have left the foreign file as it was, byte for byte.
  EXPECT_EQ(vorn_tools_test::readFile(scratch / "text.db"), "timestamp tx ty tz qx qy qz qw\n");
}

TEST(Recording, ReportsNameTablesEditedByHandAsDamage) {
  struct Row {
    const char* name;
    const char* edit;
    const char* message;
  };
  // The first edit copies the rows into a table whose name column allows NULL, so the UPDATE works
  // whatever constraints the original table has. The second has no WHERE clause, but the one batch
  // written has one sender, hence "the 1 names listed".
  const Row rows[] = {
      {"a frame without a name",
       "CREATE TABLE loose(id INTEGER PRIMARY KEY, name TEXT); INSERT INTO loose SELECT * FROM"
       " frames; DROP TABLE frames; ALTER TABLE loose RENAME TO frames;"
       " UPDATE frames SET name = NULL WHERE id = 1;",
       "is damaged: a frame or sender has no name"},
      {"a sender id far beyond the table", "UPDATE senders SET id = 1000000000000;",
       "is damaged: a name has the id 1000000000000 beyond the 1 names listed"},
  };
  for (const Row& row : rows) {
    // Each row damages a new recording, so the edits cannot add up.
    vorn_tools_test::ScratchDirectory scratch;
    {
      RecordingWriter writer(scratch / "r.db", Durability::Live, "test");
      writer.append({"driver", false, 1000, {link("base", "lidar", 1, 0.25)}});
      writer.finish();
    }
    sqlite3* db = nullptr;
    sqlite3_open((scratch / "r.db").c_str(), &db);
    // An edit that failed would leave the recording intact and make the test blame the reader.
    ASSERT_EQ(sqlite3_exec(db, row.edit, nullptr, nullptr, nullptr), SQLITE_OK) << row.name;
    sqlite3_close(db);
    try {
      readAll(scratch / "r.db");
      ADD_FAILURE() << "read " << row.name;
    } catch (const CommandError& e) {
      EXPECT_NE(std::string(e.what()).find(row.message), std::string::npos)
          << row.name << ": " << e.what();
    }
  }
}

TEST(Recording, AnUnfinishedBulkWriteChangesNothing) {
  vorn_tools_test::ScratchDirectory scratch;
  {
    RecordingWriter writer(scratch / "r.db", Durability::Bulk, "first");
    writer.append({"a", false, 1, {link("w", "r", 1, 1)}});
    writer.finish();
  }
  {
    // Opens the finished recording again to add to it, then goes out of scope without finish(), so
    // its transform must not appear.
    RecordingWriter writer(scratch / "r.db", Durability::Bulk, "second");
    writer.append({"a", false, 2, {link("w", "r", 2, 2)}});
  }
  {
    RecordingWriter writer(scratch / "new.db", Durability::Bulk, "never finished");
    writer.append({"a", false, 2, {link("w", "r", 2, 2)}});
  }
  // Only the first writer's transform counts. The exact directory list then rules out new.db as
  // well as any side file left by the two abandoned writers.
  EXPECT_EQ(RecordingReader(scratch / "r.db").transformCount(), 1u);
  EXPECT_EQ(vorn_tools_test::directoryEntries(scratch.path()), std::vector<std::string>{"r.db"});
}

TEST(Recording, AKilledLiveRecordingKeepsAllButItsLastSecondAndStaysReadable) {
  vorn_tools_test::ScratchDirectory scratch;
  const std::string path = scratch / "live.db";
  // Wall time in nanoseconds, used for the child's receive times and the parent's time of death,
  // so that the two processes can be compared.
  const auto wall_ns = [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  // The child must never leave this block: returning would run the rest of the test a second time
  // and let its copy of `scratch` delete the directory the parent is about to read.
  if (child == 0) {
    // Appends for 2.5 s, then dies without any cleanup.
    RecordingWriter writer(path, Durability::Live, "killed");
    // The steady clock fixes the length of the run even if the wall clock is adjusted meanwhile.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(2500);
    for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
      writer.append({"a", false, wall_ns(), {link("w", "r", 1 + i * 1e-3, i)}});
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    // SIGKILL cannot be caught, so no destructor runs and the writer gets no chance to finish.
    kill(getpid(), SIGKILL);
  }
  int status = 0;
  // Waiting first ensures that the child has stopped writing before the file is opened, and that
  // `killed_at` is not earlier than its death.
  waitpid(child, &status, 0);
  const int64_t killed_at = wall_ns();
  ASSERT_TRUE(WIFSIGNALED(status));
  int64_t last = 0;
  uint64_t count = 0;
  RecordingReader reader(path);
  reader.forEachBatch([&](const RecordedBatch& batch) {
    // Ends up as the receive time of the last batch that survived.
    last = batch.receive_time_ns;
    ++count;
    return true;
  });
  EXPECT_GT(count, 0u);
  // Allows 0.3 s on top of the one second, as the clock is read only after the child has been
  // reaped. A last batch 1.2 s old passes, one 1.4 s old fails.
  EXPECT_LT(killed_at - last, 1'300'000'000) << "more than the last second was lost";
}

}  // namespace
}  // namespace vorn_tools
