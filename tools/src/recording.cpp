#include "recording.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <limits>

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

const char* const kSchema =
    "CREATE TABLE recording_info(key TEXT PRIMARY KEY, value TEXT);"
    "CREATE TABLE frames(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);"
    "CREATE TABLE senders(id INTEGER PRIMARY KEY, authority TEXT NOT NULL UNIQUE);"
    "CREATE TABLE transforms(batch INTEGER NOT NULL, receive_time_ns INTEGER NOT NULL,"
    " sender INTEGER NOT NULL REFERENCES senders(id), is_static INTEGER NOT NULL,"
    " parent INTEGER NOT NULL REFERENCES frames(id), child INTEGER NOT NULL REFERENCES frames(id),"
    " stamp_ns INTEGER NOT NULL, tx REAL NOT NULL, ty REAL NOT NULL, tz REAL NOT NULL,"
    " qx REAL NOT NULL, qy REAL NOT NULL, qz REAL NOT NULL, qw REAL NOT NULL);";

int64_t wallClockNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A statement finalised on scope exit.
class Statement {
 public:
  Statement(sqlite3* db, const char* sql, const std::string& path) {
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
    std::string text = message ? message : sqlite3_errmsg(db);
    sqlite3_free(message);
    throw CommandError(std::string("cannot ") + doing + " " + path + ": " + text);
  }
}

int64_t integerPragma(sqlite3* db, const char* pragma, const std::string& path) {
  Statement statement(db, pragma, path);
  const int step = sqlite3_step(statement.get());
  if (step != SQLITE_ROW) throw CommandError("cannot read " + path + ": " + sqlite3_errmsg(db));
  return sqlite3_column_int64(statement.get(), 0);
}

sqlite3* openDatabase(const std::string& path, int flags, const char* doing) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    std::string text = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    throw CommandError(std::string("cannot ") + doing + " " + path + ": " + text);
  }
  sqlite3_extended_result_codes(db, 1);
  return db;
}

// checkIsRecording(db, path): throws unless `db` is a recording of this schema version. The
// first read of a file that is no database at all fails here too.
void checkIsRecording(sqlite3* db, const std::string& path) {
  int64_t application_id = 0;
  try {
    application_id = integerPragma(db, "PRAGMA application_id", path);
  } catch (const CommandError&) {
    throw CommandError(path + " is not a vorn recording (" + sqlite3_errmsg(db) + ")");
  }
  if (application_id != kApplicationId) throw CommandError(path + " is not a vorn recording");
  const int64_t version = integerPragma(db, "PRAGMA user_version", path);
  if (version != kRecordingSchemaVersion)
    throw CommandError(path + " is a recording of schema version " + std::to_string(version) +
                       "; this vorn reads version " + std::to_string(kRecordingSchemaVersion));
}

bool fileExists(const std::string& path) {
  struct stat status;
  return stat(path.c_str(), &status) == 0;
}

void bindText(sqlite3_stmt* statement, int index, const std::string& text) {
  sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()), SQLITE_STATIC);
}

// columnText(statement, column, path): a name column, which the schema declares NOT NULL. A NULL
// there comes from a file edited by hand and is reported as damage, never read through.
std::string columnText(sqlite3_stmt* statement, int column, const std::string& path) {
  const unsigned char* text = sqlite3_column_text(statement, column);
  if (text == nullptr) throw CommandError(path + " is damaged: a frame or sender has no name");
  return reinterpret_cast<const char*>(text);
}

// namesById(db, sql, path): the names the query `sql` lists as (id, name) rows, each at the index
// of its id. The writer numbers names from 1 without gaps, so an id beyond the row count is
// damage; refusing it also keeps a hand-made id of 10^12 from sizing the table.
std::vector<std::string> namesById(sqlite3* db, const char* sql, const std::string& path) {
  std::vector<std::pair<int64_t, std::string>> rows;
  Statement statement(db, sql, path);
  while (sqlite3_step(statement.get()) == SQLITE_ROW)
    rows.emplace_back(sqlite3_column_int64(statement.get(), 0),
                      columnText(statement.get(), 1, path));
  std::vector<std::string> names(rows.size() + 1);
  for (auto& [id, name] : rows) {
    if (id < 0 || static_cast<uint64_t>(id) >= names.size())
      throw CommandError(path + " is damaged: a name has the id " + std::to_string(id) +
                         " beyond the " + std::to_string(rows.size()) + " names listed");
    names[static_cast<std::size_t>(id)] = std::move(name);
  }
  return names;
}

}  // namespace

RecordingWriter::RecordingWriter(const std::string& path, Durability durability,
                                 const std::string& source)
    : path_(path), durability_(durability) {
  const bool exists = fileExists(path);
  if (exists && durability == Durability::Live)
    throw CommandError(path + " already exists; remove it or choose another name");
  std::string open_path = path;
  if (!exists && durability == Durability::Bulk) {
    new_file_ = std::make_unique<OutputFile>(path);
    open_path = new_file_->temporaryPath();
  }
  try {
    db_ = openDatabase(open_path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "write");
    if (durability == Durability::Live) {
      execute(db_, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", path, "write");
    } else if (!exists) {
      // A new bulk file reaches its final name only complete; a journal would protect nothing.
      execute(db_, "PRAGMA journal_mode=OFF; PRAGMA synchronous=OFF;", open_path, "write");
    }
    if (exists) {
      checkIsRecording(db_, path);
    } else {
      execute(db_, kSchema, path, "write");
      execute(db_,
              ("PRAGMA application_id=" + std::to_string(kApplicationId) +
               "; PRAGMA user_version=" + std::to_string(kRecordingSchemaVersion) + ";")
                  .c_str(),
              path, "write");
    }
    // Names already in an existing recording keep their ids; batches continue its numbering.
    {
      Statement frames(db_, "SELECT id, name FROM frames", path);
      while (sqlite3_step(frames.get()) == SQLITE_ROW)
        frame_ids_.emplace(columnText(frames.get(), 1, path),
                           sqlite3_column_int64(frames.get(), 0));
      Statement senders(db_, "SELECT id, authority FROM senders", path);
      while (sqlite3_step(senders.get()) == SQLITE_ROW)
        sender_ids_.emplace(columnText(senders.get(), 1, path),
                            sqlite3_column_int64(senders.get(), 0));
      Statement batch(db_, "SELECT COALESCE(MAX(batch), 0) + 1 FROM transforms", path);
      if (sqlite3_step(batch.get()) == SQLITE_ROW)
        next_batch_ = sqlite3_column_int64(batch.get(), 0);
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
    begin();
    // A new recording notes what made it; an addition notes itself under its first batch.
    Statement info(db_, "INSERT OR REPLACE INTO recording_info VALUES(?1, ?2)", path);
    const auto note = [&](const std::string& key, const std::string& value) {
      bindText(info.get(), 1, key);
      bindText(info.get(), 2, value);
      if (sqlite3_step(info.get()) != SQLITE_DONE)
        throw CommandError("cannot write " + path + ": " + sqlite3_errmsg(db_));
      sqlite3_reset(info.get());
    };
    if (exists) {
      note("added_at_batch_" + std::to_string(next_batch_), source);
    } else {
      note("created_by", "vorn " VORN_TOOLS_VERSION);
      note("source", source);
      note("started_at", std::to_string(wallClockNs()));
    }
    if (durability == Durability::Live) commit();
  } catch (...) {
    sqlite3_finalize(insert_transform_);
    sqlite3_finalize(insert_transforms_);
    sqlite3_finalize(insert_frame_);
    sqlite3_finalize(insert_sender_);
    sqlite3_close(db_);
    throw;
  }
}

RecordingWriter::~RecordingWriter() {
  // Closing with a transaction open rolls it back: a Bulk addition that did not finish leaves
  // the recording as it was. A Live writer's last second is committed if it can be.
  if (in_transaction_ && durability_ == Durability::Live) {
    try {
      commit();
    } catch (const CommandError&) {
      // Nothing more can be saved; what was committed before stays.
    }
  }
  sqlite3_finalize(insert_transform_);
  sqlite3_finalize(insert_transforms_);
  sqlite3_finalize(insert_frame_);
  sqlite3_finalize(insert_sender_);
  sqlite3_close(db_);
}

void RecordingWriter::begin() {
  execute(db_, "BEGIN", path_, "write");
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
  if (step != SQLITE_DONE) throw CommandError("cannot write " + path_ + ": " + sqlite3_errmsg(db_));
}

void RecordingWriter::flushPending() {
  for (const PendingRow& row : pending_) insertRows(insert_transform_, &row, 1);
  pending_.clear();
}

void RecordingWriter::commit() {
  if (!in_transaction_) return;
  flushPending();
  execute(db_, "COMMIT", path_, "write");
  in_transaction_ = false;
}

int64_t RecordingWriter::idOf(std::unordered_map<std::string, int64_t>& ids, sqlite3_stmt* insert,
                              const std::string& name) {
  const auto found = ids.find(name);
  if (found != ids.end()) return found->second;
  bindText(insert, 1, name);
  const int step = sqlite3_step(insert);
  sqlite3_reset(insert);
  if (step != SQLITE_DONE) throw CommandError("cannot write " + path_ + ": " + sqlite3_errmsg(db_));
  const int64_t id = sqlite3_last_insert_rowid(db_);
  ids.emplace(name, id);
  return id;
}

void RecordingWriter::append(const RecordedBatch& batch) {
  if (!in_transaction_) begin();
  const int64_t sender = idOf(sender_ids_, insert_sender_, batch.authority);
  const int64_t batch_number = next_batch_++;
  for (const vorn::TransformStampedMsg& transform : batch.transforms) {
    const int64_t parent = idOf(frame_ids_, insert_frame_, transform.header.frame_id);
    const int64_t child = idOf(frame_ids_, insert_frame_, transform.child_frame_id);
    const vorn::TransformMsg& value = transform.transform;
    pending_.push_back({{batch_number, batch.receive_time_ns, sender, batch.is_static ? 1 : 0,
                         parent, child, toNanoseconds(transform.header.stamp)},
                        {value.translation.x, value.translation.y, value.translation.z,
                         value.rotation.x, value.rotation.y, value.rotation.z, value.rotation.w}});
    if (pending_.size() == kRowsPerInsert) {
      insertRows(insert_transforms_, pending_.data(), pending_.size());
      pending_.clear();
    }
  }
  transform_count_ += batch.transforms.size();
  commitIfDue();
}

void RecordingWriter::commitIfDue() {
  if (durability_ == Durability::Live && in_transaction_ &&
      std::chrono::steady_clock::now() - transaction_start_ >= kCommitInterval)
    commit();
}

void RecordingWriter::finish() {
  commit();
  if (new_file_ && durability_ == Durability::Bulk) {
    sqlite3_finalize(insert_transform_);
    sqlite3_finalize(insert_transforms_);
    sqlite3_finalize(insert_frame_);
    sqlite3_finalize(insert_sender_);
    insert_transform_ = insert_transforms_ = insert_frame_ = insert_sender_ = nullptr;
    sqlite3_close(db_);
    db_ = nullptr;
    new_file_->commit();
    new_file_.reset();
  }
}

RecordingReader::RecordingReader(const std::string& path) : path_(path) {
  if (!fileExists(path)) throw CommandError("cannot read " + path + ": " + errorText(ENOENT));
  db_ = openDatabase(path, SQLITE_OPEN_READONLY, "read");
  try {
    checkIsRecording(db_, path);
  } catch (...) {
    sqlite3_close(db_);
    throw;
  }
}

RecordingReader::~RecordingReader() { sqlite3_close(db_); }

uint64_t RecordingReader::transformCount() const {
  return static_cast<uint64_t>(integerPragma(db_, "SELECT COUNT(*) FROM transforms", path_));
}

int64_t RecordingReader::movingStampSpanNs() const {
  return integerPragma(
      db_, "SELECT COALESCE(MAX(stamp_ns) - MIN(stamp_ns), 0) FROM transforms WHERE is_static = 0",
      path_);
}

std::string RecordingReader::info(const std::string& key) const {
  Statement statement(db_, "SELECT value FROM recording_info WHERE key = ?1", path_);
  bindText(statement.get(), 1, key);
  if (sqlite3_step(statement.get()) != SQLITE_ROW) return "";
  const unsigned char* text = sqlite3_column_text(statement.get(), 0);
  return text ? reinterpret_cast<const char*>(text) : "";
}

void RecordingReader::forEachBatch(const std::function<bool(const RecordedBatch&)>& visit) const {
  const std::vector<std::string> frames = namesById(db_, "SELECT id, name FROM frames", path_);
  const std::vector<std::string> senders =
      namesById(db_, "SELECT id, authority FROM senders", path_);
  const auto nameOf = [&](const std::vector<std::string>& names, int64_t id) -> const std::string& {
    if (id < 0 || static_cast<std::size_t>(id) >= names.size())
      throw CommandError(path_ + " is damaged: a transform names an unknown id " +
                         std::to_string(id));
    return names[static_cast<std::size_t>(id)];
  };

  Statement rows(db_,
                 "SELECT batch, receive_time_ns, sender, is_static, parent, child, stamp_ns,"
                 " tx, ty, tz, qx, qy, qz, qw FROM transforms ORDER BY rowid",
                 path_);
  sqlite3_stmt* row = rows.get();
  RecordedBatch batch;
  int64_t current = std::numeric_limits<int64_t>::min();
  int step;
  while ((step = sqlite3_step(row)) == SQLITE_ROW) {
    const int64_t number = sqlite3_column_int64(row, 0);
    if (number != current) {
      if (!batch.transforms.empty() && !visit(batch)) return;
      current = number;
      batch.transforms.clear();
      batch.receive_time_ns = sqlite3_column_int64(row, 1);
      batch.authority = nameOf(senders, sqlite3_column_int64(row, 2));
      batch.is_static = sqlite3_column_int(row, 3) != 0;
    }
    vorn::TransformStampedMsg& transform = batch.transforms.emplace_back();
    transform.header.seq = 0;
    transform.header.frame_id = nameOf(frames, sqlite3_column_int64(row, 4));
    transform.child_frame_id = nameOf(frames, sqlite3_column_int64(row, 5));
    const int64_t stamp = sqlite3_column_int64(row, 6);
    if (stamp < 0 || stamp / kNanosecondsPerSecond > std::numeric_limits<uint32_t>::max())
      throw CommandError(path_ + " is damaged: stamp " + std::to_string(stamp) + " out of range");
    transform.header.stamp = fromNanoseconds(stamp);
    transform.transform.translation = {sqlite3_column_double(row, 7), sqlite3_column_double(row, 8),
                                       sqlite3_column_double(row, 9)};
    transform.transform.rotation = {sqlite3_column_double(row, 10), sqlite3_column_double(row, 11),
                                    sqlite3_column_double(row, 12), sqlite3_column_double(row, 13)};
  }
  if (step != SQLITE_DONE) throw CommandError("cannot read " + path_ + ": " + sqlite3_errmsg(db_));
  if (!batch.transforms.empty()) visit(batch);
}

std::unique_ptr<vorn::BufferCore> bufferForRecording(const RecordingReader& reader) {
  // One second beyond the span, so that the oldest entry is never the one pruned; the window's
  // seconds are a 32-bit count, which bounds it at about 68 years.
  const int64_t seconds = std::min<int64_t>(reader.movingStampSpanNs() / kNanosecondsPerSecond + 1,
                                            std::numeric_limits<int32_t>::max());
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
      noteLink(loaded.links, transform, batch.is_static);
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
