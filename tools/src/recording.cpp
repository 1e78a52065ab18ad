#include "recording.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <limits>
#include <map>

#include "nanoseconds.h"
#include "progress.h"

namespace vorn_tools {

namespace {

constexpr int kApplicationId = 0x766f726e;  // "vorn"
constexpr auto kCommitInterval = std::chrono::seconds(1);
// Rows written by one INSERT statement: SQLite's cost per statement is most of its cost per
// small row, so rows wait in memory for a full statement (or the next commit).
constexpr std::size_t kRowsPerInsert = 64;
constexpr int kColumns = 14;

// "INSERT INTO transforms VALUES(?, ... ?), ..." for `rows` rows.
std::string insertStatement(std::size_t rows) {
  std::string sql = "INSERT INTO transforms VALUES";
  for (std::size_t row = 0; row < rows; ++row) {
    sql += row == 0 ? "(" : ",(";
    for (int column = 0; column < kColumns; ++column) sql += column == 0 ? "?" : ",?";
    sql += ")";
  }
  return sql;
}

// The INSERT statements for `transforms` name no columns, so the column order here is the order of
// binding. That table has no key of its own; its implicit rowid keeps the insertion order that
// `forEachBatch` reads by. In the name tables the id is the rowid, which is how `idOf` learns it.
const char* const kSchema =
    "CREATE TABLE recording_info(key TEXT PRIMARY KEY, value TEXT);"
    "CREATE TABLE frames(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);"
    "CREATE TABLE senders(id INTEGER PRIMARY KEY, authority TEXT NOT NULL UNIQUE);"
    "CREATE TABLE transforms(batch INTEGER NOT NULL, receive_time_ns INTEGER NOT NULL,"
    " sender INTEGER NOT NULL REFERENCES senders(id), is_static INTEGER NOT NULL,"
    " parent INTEGER NOT NULL REFERENCES frames(id), child INTEGER NOT NULL REFERENCES frames(id),"
    " stamp_ns INTEGER NOT NULL, tx REAL NOT NULL, ty REAL NOT NULL, tz REAL NOT NULL,"
    " qx REAL NOT NULL, qy REAL NOT NULL, qz REAL NOT NULL, qw REAL NOT NULL);";

// A statement finalised on scope exit.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql, const std::string& path) {
    // SQLite leaves the pointer null when preparing fails, so nothing leaks although the
    // destructor does not run after a throw.
    if (sqlite3_prepare_v2(db, sql, -1, &statement_, nullptr) != SQLITE_OK)
      throw CommandError("cannot read " + path + ": " + sqlite3_errmsg(db));
  }
  ~Statement() { sqlite3_finalize(statement_); }
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  sqlite3_stmt* get() const { return statement_; }

 private:
  sqlite3_stmt* statement_ = nullptr;
};

void execute(sqlite3* db, const char* sql, const std::string& path, const char* doing) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &message) != SQLITE_OK) {
    // Copied before the message is freed. `doing` is the verb of the error, as in "cannot write".
    std::string text = message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    throw CommandError(std::string("cannot ") + doing + " " + path + ": " + text);
  }
}

int64_t integerPragma(sqlite3* db, const char* pragma, const std::string& path) {
  Statement statement(db, pragma, path);
  const int step = sqlite3_step(statement.get());
  // Also runs queries that give one number; an aggregate without GROUP BY yields exactly one row
  // even for an empty table.
  if (step != SQLITE_ROW) throw CommandError("cannot read " + path + ": " + sqlite3_errmsg(db));
  return sqlite3_column_int64(statement.get(), 0);
}

sqlite3* openDatabase(const std::string& path, int flags, const char* doing) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    // A failed open normally still hands out a connection, which holds the error text and has to
    // be closed; it is null only when memory ran out. The text is copied before the close.
    std::string text = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    throw CommandError(std::string("cannot ") + doing + " " + path + ": " + text);
  }
  sqlite3_extended_result_codes(db, 1);
  return db;
}

// The locks of a recording: open-file-description locks, which belong to one open file rather
// than to the process (so that SQLite closing its own descriptors cannot drop them) and which
// conflict between descriptors of one process too. They sit far beyond the bytes SQLite locks.
constexpr off_t kWriterLockByte = off_t{1} << 40;         // exclusive: the one writer
constexpr off_t kPresenceLockByte = kWriterLockByte + 1;  // shared by all, exclusive to remove

// lockByte(fd, byte, type): tries to take the lock `type` (F_RDLCK or F_WRLCK) on `byte` of the
// file open as `fd`, without waiting; true when taken.
bool lockByte(int fd, off_t byte, short type) {
  struct flock lock = {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = byte;
  lock.l_len = 1;
  return fcntl(fd, F_OFD_SETLK, &lock) == 0;
}

// openLocked(path, flags, writer): opens `path` for the locks of a reader or a writer and takes
// them; throws `CommandError` naming `path` when another writer holds it. The caller closes the
// descriptor after its database.
int openLocked(const std::string& path, int flags, bool writer) {
  const int fd = open(path.c_str(), flags | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) {
      // A recorder that created the file a moment ago may hold it still: say which case it is.
      const int existing = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      const bool busy = existing >= 0 && !lockByte(existing, kWriterLockByte, F_RDLCK);
      if (existing >= 0) ::close(existing);
      if (busy)
        throw CommandError(path + " is being written by another process; choose another name");
      throw CommandError(path + " already exists; remove it, choose another name or use --force");
    }
    throw CommandError(std::string("cannot ") + (writer ? "write " : "read ") + path + ": " +
                       errorText(errno));
  }
  const bool locked =
      writer ? lockByte(fd, kWriterLockByte, F_WRLCK) && lockByte(fd, kPresenceLockByte, F_RDLCK)
             : lockByte(fd, kPresenceLockByte, F_RDLCK);
  if (!locked) {
    const int error = errno;
    ::close(fd);
    if (error == EAGAIN || error == EACCES) {
      throw CommandError(path + (writer ? " is being written by another process; wait for it to "
                                          "finish or choose another name"
                                        : " is being replaced by another process"));
    }
    throw CommandError("cannot lock " + path + ": " + errorText(error));
  }
  return fd;
}

// needsRecovery(code): whether an extended result code says that a read-only connection met what
// a writer that died left to roll back.
bool needsRecovery(int code) {
  return code == SQLITE_READONLY_ROLLBACK || code == SQLITE_READONLY_RECOVERY ||
         code == SQLITE_READONLY_CANTINIT || code == SQLITE_READONLY_CANTLOCK ||
         code == SQLITE_CANTOPEN;
}

// recover(path): rolls back what a writer that died left unfinished, by opening `path` for
// writing once and reading it; SQLite rolls a hot journal back (or replays a WAL) on that read.
// Throws `CommandError` saying what is needed when the file cannot be written.
void recover(const std::string& path) {
  sqlite3* db = nullptr;
  const bool done =
      sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK &&
      sqlite3_exec(db, "SELECT COUNT(*) FROM sqlite_master", nullptr, nullptr, nullptr) ==
          SQLITE_OK;
  const std::string text = db ? sqlite3_errmsg(db) : "out of memory";
  sqlite3_close(db);
  if (!done)
    throw CommandError(path +
                       " holds a write that a process left unfinished when it stopped; "
                       "rolling it back needs write access to " +
                       path + " and its directory (" + text + ")");
}

// checkIsRecording(db, path): the schema version of the recording `db`; throws unless it is a
// recording this program reads. The first read of a file that is no database at all fails here.
int checkIsRecording(sqlite3* db, const std::string& path) {
  int64_t application_id = 0;
  try {
    application_id = integerPragma(db, "PRAGMA application_id", path);
  } catch (const CommandError&) {
    throw CommandError(path + " is not a vorn recording (" + sqlite3_errmsg(db) + ")");
  }
  if (application_id != kApplicationId) throw CommandError(path + " is not a vorn recording");
  const int64_t version = integerPragma(db, "PRAGMA user_version", path);
  if (version != 1 && version != kRecordingSchemaVersion)
    throw CommandError(path + " is a recording of schema version " + std::to_string(version) +
                       "; this vorn reads versions 1 to " +
                       std::to_string(kRecordingSchemaVersion));
  return static_cast<int>(version);
}

bool fileExists(const std::string& path) {
  struct stat status;
  // A directory counts as existing too, and a path that `stat` cannot reach for any reason counts
  // as absent.
  return stat(path.c_str(), &status) == 0;
}

void bindText(sqlite3_stmt* statement, int index, const std::string& text) {
  // SQLITE_STATIC makes SQLite keep the pointer instead of a copy, so `text` must stay alive and
  // unchanged until the statement has been stepped. The callers here step right after binding.
  sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

[[noreturn]] void damaged(const std::string& path, const std::string& what) {
  throw CommandError(path + " is damaged: " + what);
}

// The columns of a stored row, read only when they hold what a writer writes there.
int64_t integerColumn(sqlite3_stmt* row, int column, const std::string& path) {
  if (sqlite3_column_type(row, column) != SQLITE_INTEGER)
    damaged(path, std::string("the column ") + sqlite3_column_name(row, column) +
                      " of a row holds no integer");
  return sqlite3_column_int64(row, column);
}

double realColumn(sqlite3_stmt* row, int column, const std::string& path) {
  if (sqlite3_column_type(row, column) != SQLITE_FLOAT)
    damaged(path, std::string("the column ") + sqlite3_column_name(row, column) +
                      " of a row holds no number");
  return sqlite3_column_double(row, column);
}

// A name column, which the schema declares NOT NULL: no text there is damage.
std::string textColumn(sqlite3_stmt* row, int column, const std::string& path) {
  if (sqlite3_column_type(row, column) != SQLITE_TEXT)
    damaged(path, "a frame or sender has no name");
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(row, column));
  return std::string(text, static_cast<std::size_t>(sqlite3_column_bytes(row, column)));
}

// namesById(db, sql, path): the names the query `sql` lists as (id, name) rows, each at the index
// of its id; index 0 stays unused. The writer numbers names from 1 without gaps, so an id beyond
// the row count is damage; refusing it also keeps a hand-made id of 10^12 from sizing the table.
std::vector<std::string> namesById(sqlite3* db, const char* sql, const std::string& path) {
  std::vector<std::pair<int64_t, std::string>> rows;
  Statement statement(db, sql, path);
  int step;
  while ((step = sqlite3_step(statement.get())) == SQLITE_ROW)
    rows.emplace_back(integerColumn(statement.get(), 0, path),
                      textColumn(statement.get(), 1, path));
  if (step != SQLITE_DONE) throw CommandError(path + " is damaged: " + sqlite3_errmsg(db));
  std::vector<std::string> names(rows.size() + 1);
  for (auto& [id, name] : rows) {
    if (id < 1 || static_cast<uint64_t>(id) >= names.size())
      damaged(path, "a name has the id " + std::to_string(id) + " beyond the " +
                        std::to_string(rows.size()) + " names listed");
    names[static_cast<std::size_t>(id)] = std::move(name);
  }
  return names;
}

// nameAt(names, id, what, path): the name of `id` in a table of namesById; an id the table lacks
// is damage.
const std::string& nameAt(const std::vector<std::string>& names, int64_t id, const char* what,
                          const std::string& path) {
  if (id < 1 || static_cast<std::size_t>(id) >= names.size())
    damaged(path,
            std::string("a transform names an unknown ") + what + " id " + std::to_string(id));
  return names[static_cast<std::size_t>(id)];
}

// infoNumber(db, key, path): the integer stored under `key` in the information table; throws
// when it is absent or no integer.
int64_t infoNumber(sqlite3* db, const char* key, const std::string& path) {
  Statement statement(db, "SELECT value FROM recording_info WHERE key = ?1", path);
  sqlite3_bind_text(statement.get(), 1, key, -1, SQLITE_STATIC);
  if (sqlite3_step(statement.get()) != SQLITE_ROW) damaged(path, std::string("no ") + key);
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
  const std::string value = text ? text : "";
  int64_t number = 0;
  const auto parsed = std::from_chars(value.data(), value.data() + value.size(), number);
  if (value.empty() || parsed.ec != std::errc() || parsed.ptr != value.data() + value.size())
    damaged(path, std::string(key) + " is '" + value + "', no number of nanoseconds");
  return number;
}

// receiveTimeRange(db, path): the smallest and largest receive time stored, [0, 0] without any.
RecordingRange receiveTimeRange(sqlite3* db, const std::string& path) {
  Statement statement(
      db,
      "SELECT COALESCE(MIN(receive_time_ns), 0), COALESCE(MAX(receive_time_ns), 0) FROM transforms",
      path);
  if (sqlite3_step(statement.get()) != SQLITE_ROW)
    throw CommandError("cannot read " + path + ": " + sqlite3_errmsg(db));
  return {sqlite3_column_int64(statement.get(), 0), sqlite3_column_int64(statement.get(), 1)};
}

// checkIntegrity(db, path): throws when SQLite finds pages of the file damaged (a file cut
// short, overwritten pages), before any of it is read as data.
void checkIntegrity(sqlite3* db, const std::string& path) {
  Statement statement(db, "PRAGMA quick_check(1)", path);
  const int step = sqlite3_step(statement.get());
  if (step != SQLITE_ROW) damaged(path, sqlite3_errmsg(db));
  const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(statement.get(), 0));
  std::string result = text ? text : "";
  if (result == "ok") return;
  // One line for the user: SQLite's report heads its first finding with the database's name.
  const std::string heading = "*** in database main ***\n";
  if (result.rfind(heading, 0) == 0) result.erase(0, heading.size());
  std::replace(result.begin(), result.end(), '\n', ' ');
  damaged(path, "SQLite finds " + result);
}

}  // namespace

RecordingWriter::RecordingWriter(const std::string& path, Durability durability,
                                 const std::string& source)
    : path_(path), durability_(durability) {
  const bool exists = durability == Durability::Bulk && fileExists(path);
  std::string open_path = path;
  try {
    if (durability == Durability::Live) {
      // Created here rather than by SQLite, so that of two recorders started at once on one
      // name exactly one creates the file, and holds it before anything is in it.
      lock_fd_ = openLocked(path, O_RDWR | O_CREAT | O_EXCL, true);
    } else if (exists) {
      lock_fd_ = openLocked(path, O_RDWR, true);
    } else {
      new_file_ = std::make_unique<OutputFile>(path);
      open_path = new_file_->temporaryPath();
      lock_fd_ = openLocked(open_path, O_RDWR, true);
    }
    db_ = openDatabase(open_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "write");
    if (durability == Durability::Live) {
      execute(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", path, "write");
    } else if (!exists) {
      // A new bulk file reaches its final name only complete; a journal would protect nothing.
      execute(db_, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;", open_path, "write");
    }
    int version = kRecordingSchemaVersion;
    if (exists) {
      version = checkIsRecording(db_, path);
    } else {
      execute(db_, kSchema, path, "write");
      execute(db_, ("PRAGMA application_id=" + std::to_string(kApplicationId)).c_str(), path,
              "write");
    }
    const auto prepare = [&](const char* sql) {
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK)
        throw CommandError("cannot write " + path + ": " + sqlite3_errmsg(db_));
      return statement;
    };
    insert_transform_ = prepare(insertStatement(1).c_str());
    insert_transforms_ = prepare(insertStatement(kRowsPerInsert).c_str());
    pending_.reserve(kRowsPerInsert);
    insert_frame_ = prepare("INSERT INTO frames(name) VALUES(?1)");
    insert_sender_ = prepare("INSERT INTO senders(authority) VALUES(?1)");
    note_info_ = prepare("INSERT OR REPLACE INTO recording_info VALUES(?1, ?2)");
    begin();
    if (exists) {
      // Names already in the recording keep their ids; batches continue its numbering; the
      // range grows from the recording's own. A version 1 file becomes version 2 with it.
      Statement frames(db_, "SELECT id, name FROM frames", path);
      while (sqlite3_step(frames.get()) == SQLITE_ROW)
        frame_ids_.emplace(textColumn(frames.get(), 1, path),
                           sqlite3_column_int64(frames.get(), 0));
      Statement senders(db_, "SELECT id, authority FROM senders", path);
      while (sqlite3_step(senders.get()) == SQLITE_ROW)
        sender_ids_.emplace(textColumn(senders.get(), 1, path),
                            sqlite3_column_int64(senders.get(), 0));
      Statement batch(db_, "SELECT COALESCE(MAX(batch), 0) + 1 FROM transforms", path);
      if (sqlite3_step(batch.get()) == SQLITE_ROW)
        next_batch_ = sqlite3_column_int64(batch.get(), 0);
      if (next_batch_ > 1) {
        range_ = version == 1 ? receiveTimeRange(db_, path)
                              : RecordingRange{infoNumber(db_, "begins_at", path),
                                               infoNumber(db_, "ends_at", path)};
      }
    } else if (durability == Durability::Live) {
      range_ = {wallClockNanoseconds(), wallClockNanoseconds()};
    }
    execute(db_, ("PRAGMA user_version=" + std::to_string(kRecordingSchemaVersion)).c_str(), path,
            "write");
    // A new recording notes what made it; an addition notes itself under its first batch.
    const auto note = [&](const std::string& key, const std::string& value) {
      bindText(note_info_, 1, key);
      bindText(note_info_, 2, value);
      const int step = sqlite3_step(note_info_);
      sqlite3_reset(note_info_);
      if (step != SQLITE_DONE)
        throw CommandError("cannot write " + path + ": " + sqlite3_errmsg(db_));
    };
    if (exists) {
      note("added_at_batch_" + std::to_string(next_batch_), source);
    } else {
      note("created_by", "vorn " VORN_TOOLS_VERSION);
      note("source", source);
      note("started_at", std::to_string(wallClockNanoseconds()));
    }
    if (durability == Durability::Live) commit();
  } catch (...) {
    const bool created = durability == Durability::Live && lock_fd_ >= 0;
    close();
    // A live recording that could not be started is no recording: the file made for it goes.
    if (created)
      for (const char* suffix : {"-wal", "-shm", ""}) std::remove((path + suffix).c_str());
    throw;
  }
}

RecordingWriter::~RecordingWriter() {
  // Closing with a transaction open rolls it back: a Bulk addition that did not finish leaves
  // the recording as it was. A Live writer's last second is committed if it can be.
  if (in_transaction_ && durability_ == Durability::Live && !failed()) {
    try {
      commit();
    } catch (const CommandError&) {
      // Nothing more can be saved; what was committed before stays.
    }
  }
  close();
}

void RecordingWriter::close() {
  for (sqlite3_stmt* statement :
       {insert_transform_, insert_transforms_, insert_frame_, insert_sender_, note_info_})
    sqlite3_finalize(statement);
  insert_transform_ = insert_transforms_ = insert_frame_ = insert_sender_ = note_info_ = nullptr;
  sqlite3_close(db_);
  db_ = nullptr;
  // Only now: closing a descriptor of the file drops the process's locks of SQLite on it.
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
}

void RecordingWriter::check(int result) {
  if (result != SQLITE_OK && result != SQLITE_DONE) fail();
}

void RecordingWriter::fail() {
  failure_ = "cannot write " + path_ + ": " + sqlite3_errmsg(db_);
  // SQLite may have rolled the transaction back already (it does so on a full disk); either way
  // none of it stays, and the file holds what the commits before stored.
  if (!sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  in_transaction_ = false;
  pending_.clear();
  transform_count_ = committed_count_;
  throw CommandError(failure_);
}

void RecordingWriter::begin() {
  check(sqlite3_exec(db_, "BEGIN", nullptr, nullptr, nullptr));
  in_transaction_ = true;
  transaction_start_ = std::chrono::steady_clock::now();
}

void RecordingWriter::insertRows(sqlite3_stmt* insert, const PendingRow* rows, std::size_t count) {
  int parameter = 1;
  for (const PendingRow* row = rows; row != rows + count; ++row) {
    for (int64_t value : row->integers) sqlite3_bind_int64(insert, parameter++, value);
    for (double value : row->numbers) sqlite3_bind_double(insert, parameter++, value);
  }
  const int step = sqlite3_step(insert);
  sqlite3_reset(insert);
  check(step);
}

void RecordingWriter::flushPending() {
  // The many-row statement fits only a full set of 64, so a remainder goes in row by row. `append`
  // empties the list at 64, which leaves at most 63 rows here.
  for (const PendingRow& row : pending_) insertRows(insert_transform_, &row, 1);
  pending_.clear();
}

void RecordingWriter::noteRange() {
  if (range_.begin_ns > range_.end_ns) return;
  for (const auto& [key, value] :
       {std::make_pair("begins_at", range_.begin_ns), std::make_pair("ends_at", range_.end_ns)}) {
    const std::string text = std::to_string(value);
    sqlite3_bind_text(note_info_, 1, key, -1, SQLITE_STATIC);
    bindText(note_info_, 2, text);
    const int step = sqlite3_step(note_info_);
    sqlite3_reset(note_info_);
    check(step);
  }
}

void RecordingWriter::commit() {
  if (!in_transaction_) return;
  flushPending();
  // A live recording listened until now: its end moves with every commit, so that a recorder
  // killed outright leaves a file whose end is that of what it holds.
  if (durability_ == Durability::Live)
    range_.end_ns = std::max(range_.end_ns, wallClockNanoseconds());
  noteRange();
  check(sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr));
  in_transaction_ = false;
  committed_count_ = transform_count_;
}

int64_t RecordingWriter::idOf(std::unordered_map<std::string, int64_t>& ids, sqlite3_stmt* insert,
                              const std::string& name) {
  const auto found = ids.find(name);
  if (found != ids.end()) return found->second;
  bindText(insert, 1, name);
  const int step = sqlite3_step(insert);
  sqlite3_reset(insert);
  check(step);
  const int64_t id = sqlite3_last_insert_rowid(db_);
  ids.emplace(name, id);
  return id;
}

void RecordingWriter::append(const RecordedBatch& batch) {
  if (failed()) throw CommandError(failure_);
  if (!in_transaction_) begin();
  const int64_t sender = idOf(sender_ids_, insert_sender_, batch.authority);
  const int64_t batch_number = next_batch_++;
  uint64_t stored = 0;
  for (const vorn::TransformStampedMsg& transform : batch.transforms) {
    const vorn::TransformMsg& value = transform.transform;
    const double numbers[7] = {value.translation.x, value.translation.y, value.translation.z,
                               value.rotation.x,    value.rotation.y,    value.rotation.z,
                               value.rotation.w};
    // SQLite stores a NaN as NULL, which no reader could take for the value sent.
    if (std::any_of(std::begin(numbers), std::end(numbers), [](double x) { return x != x; })) {
      ++left_out_count_;
      continue;
    }
    const int64_t parent = idOf(frame_ids_, insert_frame_, transform.header.frame_id);
    const int64_t child = idOf(frame_ids_, insert_frame_, transform.child_frame_id);
    PendingRow& row = pending_.emplace_back();
    const int64_t integers[7] = {batch_number,
                                 batch.receive_time_ns,
                                 sender,
                                 batch.is_static ? 1 : 0,
                                 parent,
                                 child,
                                 toNanoseconds(transform.header.stamp)};
    std::copy(std::begin(integers), std::end(integers), row.integers);
    std::copy(std::begin(numbers), std::end(numbers), row.numbers);
    ++stored;
    if (pending_.size() == kRowsPerInsert) {
      insertRows(insert_transforms_, pending_.data(), pending_.size());
      pending_.clear();
    }
  }
  if (stored > 0) {
    range_.begin_ns = std::min(range_.begin_ns, batch.receive_time_ns);
    range_.end_ns = std::max(range_.end_ns, batch.receive_time_ns);
  }
  transform_count_ += stored;
  commitIfDue();
}

void RecordingWriter::commitIfDue() {
  if (failed()) throw CommandError(failure_);
  if (durability_ == Durability::Live && in_transaction_ &&
      std::chrono::steady_clock::now() - transaction_start_ >= kCommitInterval)
    commit();
}

void RecordingWriter::finish() {
  if (failed()) throw CommandError(failure_);
  commit();
  if (new_file_ && durability_ == Durability::Bulk) {
    const int lock_fd = lock_fd_;
    lock_fd_ = -1;  // held until the file has its name
    close();
    try {
      new_file_->commit();
    } catch (...) {
      ::close(lock_fd);
      throw;
    }
    ::close(lock_fd);
    new_file_.reset();
  }
}

RecordingReader::RecordingReader(const std::string& path) : path_(path) {
  if (!fileExists(path)) throw CommandError("cannot read " + path + ": " + errorText(ENOENT));
  lock_fd_ = openLocked(path, O_RDONLY, false);
  try {
    db_ = openDatabase(path, SQLITE_OPEN_READONLY, "read");
    try {
      version_ = checkIsRecording(db_, path);
    } catch (const CommandError&) {
      if (!needsRecovery(sqlite3_extended_errcode(db_))) throw;
      sqlite3_close(db_);
      db_ = nullptr;
      recover(path);
      db_ = openDatabase(path, SQLITE_OPEN_READONLY, "read");
      version_ = checkIsRecording(db_, path);
    }
    // A reader scans the transforms in row order (and looks at the small tables), meeting each
    // page once: SQLite's default cache of 2 MB would only hold pages never read again. A
    // quarter of a megabyte keeps the inner pages of every open cursor.
    execute(db_, "PRAGMA cache_size=-256", path, "read");
    checkIntegrity(db_, path);
    range_ = receiveTimeRange(db_, path);
    if (version_ >= 2 && transformCount() > 0) {
      const RecordingRange stored{infoNumber(db_, "begins_at", path),
                                  infoNumber(db_, "ends_at", path)};
      if (stored.begin_ns > range_.begin_ns || stored.end_ns < range_.end_ns)
        damaged(path, "its receive times reach beyond the range " +
                          std::to_string(stored.begin_ns) + " to " + std::to_string(stored.end_ns) +
                          " it states");
      range_ = stored;
    }
  } catch (...) {
    sqlite3_close(db_);
    ::close(lock_fd_);
    throw;
  }
}

RecordingReader::~RecordingReader() {
  sqlite3_close(db_);
  ::close(lock_fd_);
}

uint64_t RecordingReader::transformCount() const {
  return static_cast<uint64_t>(integerPragma(db_, "SELECT COUNT(*) FROM transforms", path_));
}

int64_t RecordingReader::movingStampSpanNs() const {
  // Static rows are left out so that their stamps cannot stretch the span. Without moving rows
  // both aggregates are NULL and the span is 0.
  return integerPragma(
      db_, "SELECT COALESCE(MAX(stamp_ns) - MIN(stamp_ns), 0) FROM transforms WHERE is_static = 0",
      path_);
}

std::string RecordingReader::info(const std::string& key) const {
  Statement statement(db_, "SELECT value FROM recording_info WHERE key = ?1", path_);
  bindText(statement.get(), 1, key);
  // A missing key and a NULL value both read as the empty string.
  if (sqlite3_step(statement.get()) != SQLITE_ROW) return "";
  const unsigned char* text = sqlite3_column_text(statement.get(), 0);
  return text ? reinterpret_cast<const char*>(text) : "";
}

std::vector<std::string> RecordingReader::frames() const {
  std::vector<std::string> names = namesById(db_, "SELECT id, name FROM frames", path_);
  names.erase(names.begin());
  return names;
}

std::vector<std::string> RecordingReader::senders() const {
  std::vector<std::string> names = namesById(db_, "SELECT id, authority FROM senders", path_);
  names.erase(names.begin());
  return names;
}

std::vector<RecordedLink> RecordingReader::links() const {
  const std::vector<std::string> frames = namesById(db_, "SELECT id, name FROM frames", path_);
  // The distinct links are few, so SQLite keeps them in a small index as it scans; a child that
  // had more than one parent or kind is asked for its last row alone.
  std::map<int64_t, std::vector<std::pair<int64_t, int64_t>>> by_child;
  {
    Statement distinct(db_, "SELECT DISTINCT child, parent, is_static FROM transforms", path_);
    int step;
    while ((step = sqlite3_step(distinct.get())) == SQLITE_ROW)
      by_child[integerColumn(distinct.get(), 0, path_)].emplace_back(
          integerColumn(distinct.get(), 1, path_), integerColumn(distinct.get(), 2, path_));
    if (step != SQLITE_DONE) damaged(path_, sqlite3_errmsg(db_));
  }
  Statement last(db_,
                 "SELECT parent, is_static FROM transforms WHERE child = ?1 ORDER BY rowid DESC"
                 " LIMIT 1",
                 path_);
  std::vector<RecordedLink> links;
  for (auto& [child, kinds] : by_child) {
    std::pair<int64_t, int64_t> kind = kinds.front();
    if (kinds.size() > 1) {
      sqlite3_bind_int64(last.get(), 1, child);
      if (sqlite3_step(last.get()) == SQLITE_ROW)
        kind = {integerColumn(last.get(), 0, path_), integerColumn(last.get(), 1, path_)};
      sqlite3_reset(last.get());
    }
    links.push_back({nameAt(frames, kind.first, "frame", path_),
                     nameAt(frames, child, "frame", path_), kind.second != 0});
  }
  return links;
}

void RecordingReader::forEachBatch(const std::function<bool(const RecordedBatch&)>& visit,
                                   bool statics_only) const {
  const std::vector<std::string> frames = namesById(db_, "SELECT id, name FROM frames", path_);
  const std::vector<std::string> senders =
      namesById(db_, "SELECT id, authority FROM senders", path_);

  const std::string sql = std::string(
                              "SELECT batch, receive_time_ns, sender, is_static, parent, child,"
                              " stamp_ns, tx, ty, tz, qx, qy, qz, qw FROM transforms") +
                          (statics_only ? " WHERE is_static = 1" : "") + " ORDER BY rowid";
  Statement rows(db_, sql.c_str(), path_);
  sqlite3_stmt* row = rows.get();
  RecordedBatch batch;
  int64_t current = 0;
  int64_t sender = 0;
  int step;
  while ((step = sqlite3_step(row)) == SQLITE_ROW) {
    const int64_t number = integerColumn(row, 0, path_);
    const int64_t receive_time = integerColumn(row, 1, path_);
    const int64_t row_sender = integerColumn(row, 2, path_);
    const int64_t is_static = integerColumn(row, 3, path_);
    if (receive_time < range_.begin_ns || receive_time > range_.end_ns)
      damaged(path_, "a receive time " + std::to_string(receive_time) +
                         " lies outside the recording's range");
    if (is_static != 0 && is_static != 1)
      damaged(path_, "a static flag is " + std::to_string(is_static));
    if (batch.transforms.empty() || number != current) {
      if (!batch.transforms.empty() && !visit(batch)) return;
      current = number;
      sender = row_sender;
      batch.transforms.clear();
      batch.receive_time_ns = receive_time;
      batch.authority = nameAt(senders, row_sender, "sender", path_);
      batch.is_static = is_static != 0;
    } else if (receive_time != batch.receive_time_ns || row_sender != sender ||
               (is_static != 0) != batch.is_static) {
      damaged(path_, "the rows of batch " + std::to_string(number) +
                         " disagree on its receive time, sender or kind");
    }
    vorn::TransformStampedMsg& transform = batch.transforms.emplace_back();
    transform.header.seq = 0;
    transform.header.frame_id = nameAt(frames, integerColumn(row, 4, path_), "frame", path_);
    transform.child_frame_id = nameAt(frames, integerColumn(row, 5, path_), "frame", path_);
    const int64_t stamp = integerColumn(row, 6, path_);
    if (stamp < 0 || stamp > kLastStampNs)
      damaged(path_, "stamp " + std::to_string(stamp) + " out of range");
    transform.header.stamp = fromNanoseconds(stamp);
    transform.transform.translation = {realColumn(row, 7, path_), realColumn(row, 8, path_),
                                       realColumn(row, 9, path_)};
    transform.transform.rotation = {realColumn(row, 10, path_), realColumn(row, 11, path_),
                                    realColumn(row, 12, path_), realColumn(row, 13, path_)};
  }
  if (step != SQLITE_DONE) damaged(path_, sqlite3_errmsg(db_));
  if (!batch.transforms.empty()) visit(batch);
}

void removeRecording(const std::string& path) {
  { RecordingReader check(path); }
  const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) throw CommandError("cannot remove " + path + ": " + errorText(errno));
  std::string refusal;
  if (!lockByte(fd, kWriterLockByte, F_WRLCK))
    refusal = " is being written by another process; stop it first or choose another name";
  else if (!lockByte(fd, kPresenceLockByte, F_WRLCK))
    refusal = " is open in another process; --force replaces only a recording no process has open";
  if (refusal.empty()) {
    for (const char* suffix : {"-wal", "-shm", "-journal", ""})
      std::remove((path + suffix).c_str());
  }
  ::close(fd);
  if (!refusal.empty()) throw CommandError(path + refusal);
}

std::unique_ptr<vorn::BufferCore> bufferForRecording(const RecordingReader& reader) {
  // One second beyond the span, so that the oldest entry is never the one pruned; the window's
  // seconds are a 32-bit count, which bounds it at about 68 years.
  const int64_t seconds = std::min<int64_t>(reader.movingStampSpanNs() / kNanosecondsPerSecond + 1,
                                            std::numeric_limits<int32_t>::max());
  // Moving stamps from 100.0 s to 107.4 s give 7 + 1 = 8 seconds; a recording of static links
  // alone gives 1.
  return std::make_unique<vorn::BufferCore>(vorn::Duration(static_cast<int32_t>(seconds), 0));
}

LoadedRecording loadRecording(const RecordingReader& reader, vorn::BufferCore& buffer,
                              const std::string& progress_name,
                              const std::function<void(const RecordedBatch&)>& observe) {
  LoadedRecording loaded;
  std::unique_ptr<Progress> progress;
  if (!progress_name.empty())
    progress = std::make_unique<Progress>(progress_name, reader.transformCount(), "transforms");
  reader.forEachBatch([&](const RecordedBatch& batch) {
    for (const vorn::TransformStampedMsg& transform : batch.transforms) {
      if (!buffer.setTransform(transform, batch.authority, batch.is_static)) ++loaded.refused;
      noteLink(loaded.links, transform, batch);
    }
    loaded.transforms += batch.transforms.size();
    loaded.last_receive_time_ns = std::max(loaded.last_receive_time_ns, batch.receive_time_ns);
    if (observe) observe(batch);
    if (progress) progress->advance(batch.transforms.size());
    return true;
  });
  if (progress) progress->finish();
  return loaded;
}

}  // namespace vorn_tools
