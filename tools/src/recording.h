// Recordings: what a `vorn` session received, stored in one SQLite file.
//
// A recording keeps every received transform, static and moving, with the sender's authority
// and the time it was received, in the order it was received. Batches (the transforms that
// arrived in one sample) keep their grouping, so that `vorn play` sends them again as they came.
//
// Schema, version 2. The file's `application_id` is 0x766f726e ("vorn") and its `user_version`
// the schema version; a file with either one different is not read. Version 1 files, which lack
// the time range of `recording_info`, are still read (their range is that of their receive
// times), and a writer adding to one makes it version 2.
//
//   recording_info(key TEXT PRIMARY KEY, value TEXT)
//       what made the recording: "created_by", "source" (e.g. "live, domain 0, prefix ''" or
//       "import tum poses.txt"), "started_at" (wall clock, nanoseconds since the Unix epoch);
//       each later addition notes its source under "added_at_batch_<first batch number>".
//       "begins_at" and "ends_at" (version 2): the time range the recording covers, in the
//       nanoseconds of its receive times. Every receive time lies within it; "ends_at" is the last
//       moment a live recorder was known to listen (its last commit), so that a link which fell
//       silent before the end shows as silent.
//   frames(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE)
//       every frame name, stored once; ids count from 1.
//   senders(id INTEGER PRIMARY KEY, authority TEXT NOT NULL UNIQUE)
//       every sender's authority, stored once; ids count from 1.
//   transforms(batch INTEGER NOT NULL, receive_time_ns INTEGER NOT NULL,
//              sender INTEGER NOT NULL REFERENCES senders(id), is_static INTEGER NOT NULL,
//              parent INTEGER NOT NULL REFERENCES frames(id),
//              child INTEGER NOT NULL REFERENCES frames(id), stamp_ns INTEGER NOT NULL,
//              tx REAL NOT NULL, ty REAL NOT NULL, tz REAL NOT NULL,
//              qx REAL NOT NULL, qy REAL NOT NULL, qz REAL NOT NULL, qw REAL NOT NULL)
//       one row per received transform, in order of reception (rowid order). Rows of one batch
//       share `batch`, `receive_time_ns`, `sender` and `is_static`; keeping those in the row
//       rather than in a table of batches makes a transform one insert, which is what lets a
//       recording keep up with the network. Stamps and receive times are exact nanoseconds
//       (receive times on the wall clock); a stamp is stored as seconds * 1e9 + nanoseconds, as
//       sent, so that a stamp whose nanoseconds were out of range reads back as it came.
//
// A live recording (`Durability::Live`) is written straight into its file in WAL mode, one
// transaction at least every second, so that a process killed mid-recording loses at most the
// last second and leaves a file that opens and reads (SQLite replays the WAL file beside it).
// A bulk recording (`Durability::Bulk`, for imports) is one transaction: a new file is written
// under a temporary name and renamed into place when complete, and an existing recording being
// added to is unchanged unless the whole addition succeeds.
//
// One writer at a time: a writer holds a lock on its file for as long as it exists, and a second
// writer of the same file is refused with a message saying so. Readers hold a shared lock, so
// that `removeRecording` (`vorn record --force`) never removes a file any process has open. The
// locks are open-file-description locks on bytes far beyond SQLite's own, so the two never meet.
//
// A write that fails (a full disk) fails the writer for good: its open transaction is rolled
// back, and the file holds exactly the `committedCount()` transforms of the commits before.
//
// Readers refuse what a writer cannot have written, never reading it as data: a value of the
// wrong type or out of range in any column, a name id that no name has, a receive time outside
// the recording's range, a batch whose rows disagree, and pages SQLite finds damaged. A file left
// with a hot journal by a process that died mid-import is rolled back on opening, when the
// reader may write; otherwise the reader says what is needed.
//
//   vorn_tools::RecordingWriter writer("run.db", vorn_tools::Durability::Live, "live, domain 3");
//   writer.append(batch);          // commits on its own at least every second
//   writer.finish();
//   vorn_tools::RecordingReader reader("run.db");
//   reader.forEachBatch([](const vorn_tools::RecordedBatch& batch) { ... });
#ifndef VORN_TOOLS_RECORDING_H
#define VORN_TOOLS_RECORDING_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "links.h"
#include "output_file.h"
#include "vorn/buffer_core.h"
#include "vorn/transform_msgs.h"
#include "vorn_dds/transform_receiver.h"

struct sqlite3;
struct sqlite3_stmt;

namespace vorn_tools {

// The schema version this program writes; it reads this one and version 1.
constexpr int kRecordingSchemaVersion = 2;

// The transforms of one received sample, as the receiver hands them over: sender, static flag,
// wall-clock receive time in nanoseconds since the Unix epoch, and the transforms as sent.
using RecordedBatch = vorn::dds::ReceivedBatch;

// How a writer guards against a process that dies mid-write.
enum class Durability {
  Live,  // WAL, a commit at least every second, written in place
  Bulk,  // one transaction; a new file appears only when complete
};

// The time range a recording covers, in nanoseconds of its receive times.
struct RecordingRange {
  int64_t begin_ns = 0;
  int64_t end_ns = 0;
};

// Writes one recording. Not thread-safe: one thread appends.
class RecordingWriter {
 public:
  // RecordingWriter(path, durability, source): creates the recording `path` (Live refuses an
  // existing file; Bulk adds to an existing recording or creates a new one) and notes `source`
  // in its information table. Throws `CommandError` naming `path` when the file cannot be
  // created, another writer has it, or an existing file is not a recording this program reads.
  RecordingWriter(const std::string& path, Durability durability, const std::string& source);
  // Without `finish`, a Live recording keeps what was committed; a Bulk one is discarded.
  ~RecordingWriter();
  RecordingWriter(const RecordingWriter&) = delete;
  RecordingWriter& operator=(const RecordingWriter&) = delete;

  // append(batch): stores the batch, but for transforms with a NaN value (`leftOutCount`). A Live
  // writer commits when its transaction is a second old. Throws `CommandError` when a write fails;
  // the writer is then failed (see `failed`).
  void append(const RecordedBatch& batch);
  // commitIfDue(): commits a Live writer's open transaction when it is a second old, for
  // callers that append nothing for a while; this also moves the recording's end to now.
  void commitIfDue();
  // finish(): commits everything (a Live recording ends now); a Bulk writer's new file then
  // takes its final name. Throws `CommandError` when a write fails.
  void finish();

  // The number of transforms appended so far, and of those the file holds for certain: the
  // ones of transactions committed. After a failed write, the file holds exactly the latter.
  uint64_t transformCount() const { return transform_count_; }
  uint64_t committedCount() const { return committed_count_; }
  // The number of transforms left out because a value was NaN, which SQLite cannot store.
  uint64_t leftOutCount() const { return left_out_count_; }
  // Whether a write failed; every later call throws the same error again.
  bool failed() const { return !failure_.empty(); }

 private:
  // One transforms row: batch, receive time, sender, static flag, parent, child, stamp; then
  // the seven numbers.
  struct PendingRow {
    int64_t integers[7];
    double numbers[7];
  };

  int64_t idOf(std::unordered_map<std::string, int64_t>& ids, sqlite3_stmt* insert,
               const std::string& name);
  void insertRows(sqlite3_stmt* insert, const PendingRow* rows, std::size_t count);
  void flushPending();
  void begin();
  void commit();
  void noteRange();
  void check(int result);
  [[noreturn]] void fail();
  void close();

  std::string path_;
  Durability durability_;
  std::unique_ptr<OutputFile> new_file_;  // Bulk, new file only
  int lock_fd_ = -1;                      // holds the writer's lock; closed after the database
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_transform_ = nullptr;   // one row
  sqlite3_stmt* insert_transforms_ = nullptr;  // a full statement of rows
  sqlite3_stmt* insert_frame_ = nullptr;
  sqlite3_stmt* insert_sender_ = nullptr;
  sqlite3_stmt* note_info_ = nullptr;
  std::unordered_map<std::string, int64_t> frame_ids_;
  std::unordered_map<std::string, int64_t> sender_ids_;
  std::vector<PendingRow> pending_;  // appended, not yet inserted; inserted before every commit
  int64_t next_batch_ = 1;
  uint64_t transform_count_ = 0;
  uint64_t committed_count_ = 0;
  uint64_t left_out_count_ = 0;
  RecordingRange range_{std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()};
  bool in_transaction_ = false;
  std::string failure_;  // the message of the write that failed, empty while none did
  std::chrono::steady_clock::time_point transaction_start_;
};

// One link of a recording: a child frame, its parent and its kind as last recorded.
struct RecordedLink {
  std::string parent;
  std::string child;
  bool is_static = false;
};

// Reads one recording.
class RecordingReader {
 public:
  // RecordingReader(path): opens `path` read-only, after rolling back what a writer that died
  // left unfinished. Throws `CommandError` naming `path` when it cannot be opened, is not a
  // recording, is a recording of another schema version, or is damaged.
  explicit RecordingReader(const std::string& path);
  ~RecordingReader();
  RecordingReader(const RecordingReader&) = delete;
  RecordingReader& operator=(const RecordingReader&) = delete;

  // The file's path, as given.
  const std::string& path() const { return path_; }
  // The schema version of the file: 1 or 2.
  int schemaVersion() const { return version_; }
  // The number of transforms stored.
  uint64_t transformCount() const;
  // The value of `key` in the information table, empty when absent.
  std::string info(const std::string& key) const;
  // The time range the recording covers; a recording without transforms covers [0, 0] unless
  // its writer noted more.
  RecordingRange range() const { return range_; }
  // The nanoseconds between the oldest and the newest stamp of the moving links, 0 without any.
  int64_t movingStampSpanNs() const;
  // Every frame name and every sender's authority, in the order first recorded.
  std::vector<std::string> frames() const;
  std::vector<std::string> senders() const;

  // links(): every link of the recording, each child once with its last recorded parent and
  // kind; found by SQLite without the rows being read out one by one.
  std::vector<RecordedLink> links() const;

  // forEachBatch(visit): calls `visit` with every batch in order of reception. A `visit` that
  // returns false stops the walk. The batch passed is reused between calls. Throws
  // `CommandError` at the first damaged row, before `visit` sees its batch.
  // With `statics_only`, the batches of static links alone, found by SQLite as it scans.
  void forEachBatch(const std::function<bool(const RecordedBatch&)>& visit,
                    bool statics_only = false) const;

 private:
  std::string path_;
  int lock_fd_ = -1;  // holds the reader's shared lock; closed after the database
  sqlite3* db_ = nullptr;
  int version_ = 0;
  RecordingRange range_;
};

// removeRecording(path): removes the recording `path` and the files SQLite keeps beside it.
// Throws `CommandError`, removing nothing, when `path` is not a recording or any process has it
// open (a writer, or a reader).
void removeRecording(const std::string& path);

// What `loadRecording` learned about the links it inserted.
struct LoadedRecording {
  uint64_t transforms = 0;           // transforms read
  uint64_t refused = 0;              // transforms the buffer refused
  int64_t last_receive_time_ns = 0;  // the newest reception of the recording
  LinkMap links;                     // every link of the recording
};

// bufferForRecording(reader): a buffer whose window holds the whole recording, so that every
// transform it stores stays available.
std::unique_ptr<vorn::BufferCore> bufferForRecording(const RecordingReader& reader);

// loadRecording(reader, buffer, progress_name, observe): inserts every transform of the recording
// into `buffer` with its recorded authority and static flag, showing progress on stderr under
// `progress_name` when not empty, and shows each batch to `observe` when given. Refused
// transforms are counted (the buffer logs why).
LoadedRecording loadRecording(const RecordingReader& reader, vorn::BufferCore& buffer,
                              const std::string& progress_name,
                              const std::function<void(const RecordedBatch&)>& observe = nullptr);

}  // namespace vorn_tools

#endif  // VORN_TOOLS_RECORDING_H
