// Recordings as the vorn command reads them: a recording written by the writer, then damaged at
// the row level (any column of any row set to an integer, a real, text, a blob or NULL, rows
// deleted, ids and information edited, the schema version changed) and at the byte level (bytes
// overwritten, the file cut short), is either read or refused with a CommandError; nothing else
// escapes. What is read keeps the reader's promises: every batch holds transforms, lies within
// the recording's range, names frames and senders the recording lists, and every stamp is one a
// writer can store.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <console_bridge/console.h>
#include <sqlite3.h>

#include "fuzz_support.h"
#include "nanoseconds.h"
#include "recording.h"

namespace {

const std::string& scratchPath() {
  // In memory where the machine has a file system there: each run writes a whole file.
  static const std::string path = std::string(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") +
                                  "/vorn_recording_fuzzer_" + std::to_string(getpid()) + ".db";
  return path;
}

void removeFiles(const std::string& path) {
  for (const char* suffix : {"", "-journal", "-wal", "-shm"}) std::remove((path + suffix).c_str());
}

std::string anyName(FuzzedDataProvider& in) {
  return vorn_fuzz::pick<std::string>(in, {"world", "base", "/base", "a", "", "b\"\\", "c"});
}

void writeRecording(FuzzedDataProvider& in, const std::string& path) {
  vorn_tools::RecordingWriter writer(path, vorn_tools::Durability::Bulk, "fuzz");
  const int batches = in.ConsumeIntegralInRange<int>(0, 6);
  for (int b = 0; b < batches; ++b) {
    vorn_tools::RecordedBatch batch;
    batch.authority = vorn_fuzz::pick<std::string>(in, {"s", "t", ""});
    batch.is_static = in.ConsumeBool();
    batch.receive_time_ns = in.ConsumeIntegralInRange<int64_t>(0, int64_t{1} << 62);
    const int transforms = in.ConsumeIntegralInRange<int>(1, 3);
    for (int t = 0; t < transforms; ++t) {
      vorn::TransformStampedMsg& transform = batch.transforms.emplace_back();
      transform.header.seq = 0;
      transform.header.frame_id = anyName(in);
      transform.child_frame_id = anyName(in);
      transform.header.stamp =
          vorn::Time(in.ConsumeIntegral<uint32_t>(), in.ConsumeIntegral<uint32_t>());
      transform.transform.translation = {vorn_fuzz::anyDouble(in), vorn_fuzz::anyDouble(in),
                                         vorn_fuzz::anyDouble(in)};
      transform.transform.rotation = {vorn_fuzz::anyDouble(in), vorn_fuzz::anyDouble(in),
                                      vorn_fuzz::anyDouble(in), vorn_fuzz::anyDouble(in)};
    }
    writer.append(batch);
  }
  writer.finish();
}

// A value of any storage class, as SQL text.
std::string anyValue(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0:
      return std::to_string(in.ConsumeIntegral<int64_t>());
    case 1:
      return std::to_string(in.ConsumeIntegralInRange<int64_t>(-2, 8));
    case 2: {
      char text[40];
      std::snprintf(text, sizeof text, "%.17g", vorn_fuzz::anyDouble(in));
      return std::string(text).find_first_of("ni") == std::string::npos ? text : "1e999";
    }
    case 3:
      return vorn_fuzz::pick<std::string>(in, {"'x'", "''", "'12'", "'1e3'"});
    case 4:
      return vorn_fuzz::pick<std::string>(in, {"x''", "x'00'", "x'0102030405060708'"});
    default:
      return "NULL";
  }
}

void damageRows(FuzzedDataProvider& in, const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) {
    sqlite3_close(db);
    return;
  }
  sqlite3_exec(db, "PRAGMA journal_mode=MEMORY; PRAGMA synchronous=OFF", nullptr, nullptr, nullptr);
  static const char* const kTransformColumns[] = {"batch",    "receive_time_ns",
                                                  "sender",   "is_static",
                                                  "parent",   "child",
                                                  "stamp_ns", "tx",
                                                  "ty",       "tz",
                                                  "qx",       "qy",
                                                  "qz",       "qw"};
  const int edits = in.ConsumeIntegralInRange<int>(0, 4);
  for (int e = 0; e < edits; ++e) {
    std::string sql;
    const std::string row = std::to_string(in.ConsumeIntegralInRange<int>(0, 12));
    switch (in.ConsumeIntegralInRange<int>(0, 7)) {
      case 0:
        sql = "UPDATE transforms SET " +
              std::string(kTransformColumns[in.ConsumeIntegralInRange<int>(0, 13)]) + " = " +
              anyValue(in) + " WHERE rowid = " + row;
        break;
      case 1:
        // Without the NOT NULL constraints, as a hand edit might leave the table.
        sql =
            "CREATE TABLE loose AS SELECT * FROM transforms; DROP TABLE transforms;"
            " ALTER TABLE loose RENAME TO transforms";
        break;
      case 2:
        sql = "DELETE FROM transforms WHERE rowid = " + row;
        break;
      case 3:
        sql = std::string("UPDATE ") + (in.ConsumeBool() ? "frames" : "senders") +
              " SET id = " + anyValue(in) + " WHERE id = " + row;
        break;
      case 4:
        sql = std::string("UPDATE ") +
              (in.ConsumeBool() ? "frames SET name" : "senders SET authority") + " = " +
              anyValue(in) + " WHERE id = " + row;
        break;
      case 5:
        sql = std::string("UPDATE recording_info SET value = ") + anyValue(in) + " WHERE key = '" +
              (in.ConsumeBool() ? "begins_at" : "ends_at") + "'";
        break;
      case 6:
        sql = "PRAGMA user_version = " + std::to_string(in.ConsumeIntegralInRange<int>(0, 3));
        break;
      default:
        sql = "DELETE FROM recording_info WHERE key = 'ends_at'";
        break;
    }
    sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  }
  sqlite3_close(db);
}

void damageBytes(FuzzedDataProvider& in, const std::string& path) {
  if (!in.ConsumeBool()) return;
  std::string bytes;
  {
    std::ifstream file(path, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  }
  if (bytes.empty()) return;
  const int writes = in.ConsumeIntegralInRange<int>(0, 8);
  for (int w = 0; w < writes; ++w)
    bytes[in.ConsumeIntegralInRange<std::size_t>(0, bytes.size() - 1)] =
        static_cast<char>(in.ConsumeIntegral<uint8_t>());
  if (in.ConsumeBool()) bytes.resize(in.ConsumeIntegralInRange<std::size_t>(0, bytes.size()));
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

void readRecording(const std::string& path) {
  const vorn_tools::RecordingReader reader(path);
  const vorn_tools::RecordingRange range = reader.range();
  const std::vector<std::string> frame_list = reader.frames();
  const std::vector<std::string> sender_list = reader.senders();
  const std::set<std::string> frames(frame_list.begin(), frame_list.end());
  const std::set<std::string> senders(sender_list.begin(), sender_list.end());
  reader.forEachBatch([&](const vorn_tools::RecordedBatch& batch) {
    vorn_fuzz::check(!batch.transforms.empty(), "a batch without transforms was read");
    vorn_fuzz::check(
        batch.receive_time_ns >= range.begin_ns && batch.receive_time_ns <= range.end_ns,
        "a receive time outside the recording's range was read");
    vorn_fuzz::check(senders.count(batch.authority) == 1, "a batch names an unlisted sender");
    for (const vorn::TransformStampedMsg& transform : batch.transforms) {
      vorn_fuzz::check(frames.count(transform.header.frame_id) == 1 &&
                           frames.count(transform.child_frame_id) == 1,
                       "a transform names an unlisted frame");
      const int64_t stamp = vorn_tools::toNanoseconds(transform.header.stamp);
      vorn_fuzz::check(stamp >= 0 && stamp <= vorn_tools::kLastStampNs,
                       "a stamp no writer stores was read");
      for (double value : {transform.transform.translation.x, transform.transform.rotation.w})
        vorn_fuzz::check(value == value, "a NaN was read as a number");
    }
    return true;
  });
  // What the commands do with a recording: a buffer over its whole span, every row inserted.
  std::unique_ptr<vorn::BufferCore> buffer = vorn_tools::bufferForRecording(reader);
  vorn_tools::loadRecording(reader, *buffer, "");
}

// Keeps the buffer's log lines, which every refused insertion writes, off the console.
class SilentOutput : public console_bridge::OutputHandler {
 public:
  void log(const std::string&, console_bridge::LogLevel, const char*, int) override {}
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static SilentOutput silent;
  console_bridge::useOutputHandler(&silent);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string& path = scratchPath();
  removeFiles(path);
  try {
    writeRecording(in, path);
  } catch (const vorn_tools::CommandError& e) {
    vorn_fuzz::finding("the writer refused a recording of its own", e.what());
  }
  damageRows(in, path);
  damageBytes(in, path);
  try {
    readRecording(path);
  } catch (const vorn_tools::CommandError&) {
    // Refused with a message: what a damaged file must get.
  }
  removeFiles(path);
  return 0;
}
