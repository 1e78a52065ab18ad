// The baseline of the `vorn record` row: the least a program must do to store what the network
// sends in the rows of a recording. This program started as
//
//   vorn_bench --vorn_plain_recorder <domain id> <prefix> <db>
//
// takes the samples of the plain writers (bench/dds_rig.h) from one plain Cyclone DDS reader,
// holding as many samples as the recorder does, and inserts one row per transform into the same
// transforms table a recording has, on the thread that took them: names and authorities mapped to
// ids through hash maps (a new one inserted into its table), the receive time read from the wall
// clock per sample. Like the recorder it writes in WAL mode and commits once its transaction is a
// second old. Nothing is checked and nothing else is kept.
//
// It stops on SIGINT or SIGTERM, takes what was delivered, commits and exits 0; at the latest
// after a minute, so that it never outlives its benchmark for long. It exits 1 with a message
// when the database cannot be written or DDS fails.
#include <dds/dds.h>
#include <signal.h>
#include <sqlite3.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "dds_rig.h"
#include "fixtures.h"
#include "suites.h"
#include "wire.h"

namespace vorn_bench {

namespace {

namespace dds = vorn::dds;

// As many samples as `vorn record` holds before it stores them.
constexpr uint32_t kRecorderDepth = 10000;
constexpr auto kCommitInterval = std::chrono::seconds(1);
constexpr auto kLongestRun = std::chrono::minutes(1);

std::atomic<bool> stop_requested{false};

void requestStop(int) { stop_requested = true; }

// The recording's tables, written the plain way.
class PlainRows {
 public:
  explicit PlainRows(const std::string& path) {
    if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) fail();
    execute(
        "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
        "CREATE TABLE frames(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);"
        "CREATE TABLE senders(id INTEGER PRIMARY KEY, authority TEXT NOT NULL UNIQUE);"
        "CREATE TABLE transforms(batch INTEGER NOT NULL, receive_time_ns INTEGER NOT NULL,"
        " sender INTEGER NOT NULL, is_static INTEGER NOT NULL, parent INTEGER NOT NULL,"
        " child INTEGER NOT NULL, stamp_ns INTEGER NOT NULL, tx REAL NOT NULL, ty REAL NOT NULL,"
        " tz REAL NOT NULL, qx REAL NOT NULL, qy REAL NOT NULL, qz REAL NOT NULL,"
        " qw REAL NOT NULL)");
    insert_ = prepare("INSERT INTO transforms VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    insert_frame_ = prepare("INSERT INTO frames(name) VALUES(?)");
    insert_sender_ = prepare("INSERT INTO senders(authority) VALUES(?)");
    begin();
  }
  ~PlainRows() {
    for (sqlite3_stmt* statement : {insert_, insert_frame_, insert_sender_})
      sqlite3_finalize(statement);
    sqlite3_close(db_);
  }
  PlainRows(const PlainRows&) = delete;
  PlainRows& operator=(const PlainRows&) = delete;

  void store(const vorn_wire_TransformBatch& sample) {
    const int64_t receive_time_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count();
    const int64_t sender = idOf(senders_, insert_sender_, sample.authority);
    ++batch_;
    for (uint32_t i = 0; i < sample.transforms._length; ++i) {
      const vorn_wire_Transform& transform = sample.transforms._buffer[i];
      const int64_t integers[7] = {
          batch_,
          receive_time_ns,
          sender,
          0,
          idOf(frames_, insert_frame_, transform.parent_frame_id),
          idOf(frames_, insert_frame_, transform.child_frame_id),
          int64_t{transform.stamp.sec} * kNanosecondsPerSecond + transform.stamp.nanosec};
      const double numbers[7] = {transform.translation.x, transform.translation.y,
                                 transform.translation.z, transform.rotation.x,
                                 transform.rotation.y,    transform.rotation.z,
                                 transform.rotation.w};
      for (int column = 0; column < 7; ++column)
        sqlite3_bind_int64(insert_, column + 1, integers[column]);
      for (int column = 0; column < 7; ++column)
        sqlite3_bind_double(insert_, column + 8, numbers[column]);
      step(insert_);
    }
  }

  void commitIfDue() {
    if (std::chrono::steady_clock::now() - transaction_start_ >= kCommitInterval) {
      execute("COMMIT");
      begin();
    }
  }

  void finish() { execute("COMMIT"); }

 private:
  int64_t idOf(std::unordered_map<std::string, int64_t>& ids, sqlite3_stmt* insert,
               const char* name) {
    const auto [found, added] = ids.emplace(name, 0);
    if (added) {
      sqlite3_bind_text(insert, 1, name, -1, SQLITE_STATIC);
      step(insert);
      found->second = sqlite3_last_insert_rowid(db_);
    }
    return found->second;
  }

  void begin() {
    execute("BEGIN");
    transaction_start_ = std::chrono::steady_clock::now();
  }

  sqlite3_stmt* prepare(const char* sql) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db_, sql, -1, &statement, nullptr) != SQLITE_OK) fail();
    return statement;
  }

  void step(sqlite3_stmt* statement) {
    const int result = sqlite3_step(statement);
    sqlite3_reset(statement);
    if (result != SQLITE_DONE) fail();
  }

  void execute(const char* sql) {
    if (sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) != SQLITE_OK) fail();
  }

  [[noreturn]] void fail() { throw std::runtime_error(sqlite3_errmsg(db_)); }

  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* insert_frame_ = nullptr;
  sqlite3_stmt* insert_sender_ = nullptr;
  std::unordered_map<std::string, int64_t> frames_;
  std::unordered_map<std::string, int64_t> senders_;
  int64_t batch_ = 0;
  std::chrono::steady_clock::time_point transaction_start_;
};

}  // namespace

int runPlainRecorder(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: vorn_bench --vorn_plain_recorder <domain id> <prefix> <db>\n");
    return 2;
  }
  struct sigaction action {};
  action.sa_handler = requestStop;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  try {
    using dds::detail::checked;
    PlainRows rows(argv[4]);
    dds::Domain domain(static_cast<uint32_t>(std::stoul(argv[2])));
    const std::shared_ptr<dds::detail::Participant>& participant = domain.participant();
    const dds::detail::Entity topic = dds::detail::createTopic(
        *participant, dds::detail::TopicKind::kTransforms, plainPrefix(argv[3]));
    const dds::detail::Qos qos =
        dds::detail::readerQos(dds::detail::TopicKind::kTransforms, {kRecorderDepth, false});
    const dds::detail::Entity reader(checked(
        dds_create_reader(participant->handle(), topic.get(), qos.get(), nullptr), "reader"));
    const dds::detail::Entity waitset(
        checked(dds_create_waitset(participant->handle()), "waitset"));
    checked(
        dds_waitset_attach(
            waitset.get(),
            checked(dds_create_readcondition(reader.get(), DDS_ANY_STATE), "read condition"), 0),
        "attach");
    const auto takeAll = [&] {
      void* samples[64] = {nullptr};
      dds_sample_info_t infos[64];
      int32_t count;
      while ((count = dds_take(reader.get(), samples, infos, 64, 64)) > 0) {
        for (int32_t i = 0; i < count; ++i) {
          if (infos[i].valid_data)
            rows.store(*static_cast<const vorn_wire_TransformBatch*>(samples[i]));
        }
        dds_return_loan(reader.get(), samples, count);
      }
    };
    const auto end = std::chrono::steady_clock::now() + kLongestRun;
    while (!stop_requested && std::chrono::steady_clock::now() < end) {
      dds_waitset_wait(waitset.get(), nullptr, 0, DDS_MSECS(100));
      takeAll();
      rows.commitIfDue();
    }
    takeAll();
    rows.finish();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vorn_bench plain recorder: %s\n", e.what());
    return 1;
  }
  return 0;
}

}  // namespace vorn_bench
