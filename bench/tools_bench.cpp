// The vorn command's bulk and live paths, each against the plain work it cannot avoid:
//
//   record: appending received batches to a live recording (WAL, a commit every second, names
//   looked up to ids) against plain SQLite inserts of the same rows, with the ids already known,
//   in one transaction. The target is 100,000 transforms per second. And the whole `vorn record`
//   process at 400,000 transforms a second from four peers against a plain recorder process, in
//   CPU time per transform (at most 1.3x), every transform stored.
//   import: reading TUM text (exact stamps, every check of a line) against splitting the same
//   text and converting its numbers with std::from_chars alone; and a whole import (reading
//   plus writing the recording) against the same baseline. The target is 1,000,000 lines per
//   second. And the whole `vorn import tum` program over 1,000,000 lines against a plain program
//   that parses and inserts the same rows, in time (at most 1.3x) and peak memory.
//   export: the whole `vorn export tum` program over 1,000,000 poses against the sqlite3 program
//   printing the same rows, in time (at most 1.3x) and peak memory (at most 1.5x).
//
// The in-process rows' labels give their throughput over the wall-clock time of their last
// repetition (what a user waits for, disk writes included) beside the target; their median
// column is the thread's CPU time. The rows of whole programs are timed in wall-clock time, but
// the recorder's, which is its process's CPU time.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#ifdef VORN_BENCH_DDS
#include "dds_rig.h"
#endif
#include "fixtures.h"
#include "ratio_table.h"
#include "recording.h"
#include "suites.h"
#include "tum.h"

extern char** environ;

namespace vorn_bench {

namespace {

constexpr int kTransformsPerBatch = 100;
constexpr int kTumLines = 100000;
constexpr double kRecordTarget = 100000.0;   // transforms per second
constexpr double kImportTarget = 1000000.0;  // lines per second

// A directory for the files of one benchmark, removed afterwards.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    char pattern[] = "/tmp/vorn_bench.XXXXXX";
    path_ = mkdtemp(pattern);
  }
  ~ScratchDirectory() {
    const std::string command = "rm -rf '" + path_ + "'";
    if (std::system(command.c_str()) != 0)
      std::fprintf(stderr, "cannot remove %s\n", path_.c_str());
  }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Batches of the kind a robot sends: 100 links of one tree, moving on with every batch.
vorn_tools::RecordedBatch batchAt(int64_t k) {
  vorn_tools::RecordedBatch batch;
  batch.authority = "odometry";
  batch.is_static = false;
  batch.receive_time_ns = kFirstStamp + k * kMillisecond;
  for (int link = 0; link < kTransformsPerBatch; ++link)
    batch.transforms.push_back(linkRecord(link == 0 ? "map" : "link" + std::to_string(link - 1),
                                          "link" + std::to_string(link),
                                          kFirstStamp + k * kMillisecond));
  return batch;
}

void runRecordAppend(benchmark::State& state) {
  ScratchDirectory scratch;
  vorn_tools::RecordingWriter writer(scratch / "bench.db", vorn_tools::Durability::Live, "bench");
  vorn_tools::RecordedBatch batch = batchAt(0);
  int64_t k = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    ++k;
    batch.receive_time_ns = kFirstStamp + k * kMillisecond;
    for (vorn::TransformStampedMsg& transform : batch.transforms)
      transform.header.stamp = stampAt(batch.receive_time_ns);
    writer.append(batch);
  }
  writer.finish();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  char label[96];
  std::snprintf(label, sizeof label, "%.0f transforms/s, wall clock (target %.0f)",
                static_cast<double>(k * kTransformsPerBatch) / seconds, kRecordTarget);
  state.SetLabel(label);
}

void runPlainInserts(benchmark::State& state) {
  ScratchDirectory scratch;
  sqlite3* db = nullptr;
  sqlite3_open((scratch / "plain.db").c_str(), &db);
  sqlite3_exec(db,
               "CREATE TABLE transforms(batch INTEGER, receive_time_ns INTEGER, sender INTEGER,"
               " is_static INTEGER, parent INTEGER, child INTEGER, stamp_ns INTEGER, tx REAL,"
               " ty REAL, tz REAL, qx REAL, qy REAL, qz REAL, qw REAL); BEGIN;",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO transforms VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, "
                     "?12, ?13, ?14)",
                     -1, &insert, nullptr);
  const vorn_tools::RecordedBatch batch = batchAt(0);
  int64_t k = 0;
  for (auto _ : state) {
    ++k;
    const int64_t time = kFirstStamp + k * kMillisecond;
    for (int link = 0; link < kTransformsPerBatch; ++link) {
      const vorn::TransformMsg& value = batch.transforms[static_cast<std::size_t>(link)].transform;
      sqlite3_bind_int64(insert, 1, k);
      sqlite3_bind_int64(insert, 2, time);
      sqlite3_bind_int64(insert, 3, 1);
      sqlite3_bind_int(insert, 4, 0);
      sqlite3_bind_int64(insert, 5, link);
      sqlite3_bind_int64(insert, 6, link + 1);
      sqlite3_bind_int64(insert, 7, time);
      const double numbers[7] = {value.translation.x, value.translation.y, value.translation.z,
                                 value.rotation.x,    value.rotation.y,    value.rotation.z,
                                 value.rotation.w};
      for (int n = 0; n < 7; ++n) sqlite3_bind_double(insert, 8 + n, numbers[n]);
      sqlite3_step(insert);
      sqlite3_reset(insert);
    }
  }
  sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  sqlite3_finalize(insert);
  sqlite3_close(db);
}

// TUM text of `lines` poses, 10 ms apart, as a trajectory tool writes it.
std::string tumLines(int lines) {
  std::string result = "# timestamp tx ty tz qx qy qz qw\n";
  char line[160];
  for (int k = 0; k < lines; ++k) {
    const double angle = 1e-3 * k;
    std::snprintf(line, sizeof line, "%.6f %.6f %.6f %.6f %.6f %.6f %.6f %.6f\n",
                  1305031102.175304 + 0.01 * k, std::cos(angle), std::sin(angle), 0.001 * k, 0.0,
                  0.0, std::sin(angle / 2), std::cos(angle / 2));
    result += line;
  }
  return result;
}

const std::string& tumText() {
  static const std::string text = tumLines(kTumLines);
  return text;
}

// The least a reader must do: find each line's eight fields and convert them.
void runPlainFromChars(benchmark::State& state) {
  const std::string& text = tumText();
  for (auto _ : state) {
    double sum = 0;
    const char* p = text.data();
    const char* end = p + text.size();
    while (p < end) {
      const char* line_end = static_cast<const char*>(std::memchr(p, '\n', end - p));
      if (!line_end) line_end = end;
      if (*p != '#') {
        for (int field = 0; field < 8; ++field) {
          while (p < line_end && *p == ' ') ++p;
          double value = 0;
          p = std::from_chars(p, line_end, value).ptr;
          sum += value;
        }
      }
      p = line_end + 1;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kTumLines);
}

void runTumParse(benchmark::State& state) {
  const std::string& text = tumText();
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<vorn_tools::TumPose> poses = vorn_tools::parseTum(text, "bench");
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(poses.data());
  }
  char label[96];
  std::snprintf(label, sizeof label, "%.0f lines/s, wall clock (target %.0f)",
                static_cast<double>(state.iterations()) * kTumLines / seconds, kImportTarget);
  state.SetLabel(label);
}

// A whole import as `vorn import tum` runs it: read, then write a new recording.
void runImport(benchmark::State& state) {
  ScratchDirectory scratch;
  const std::string& text = tumText();
  double seconds = 0;
  int64_t k = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const std::vector<vorn_tools::TumPose> poses = vorn_tools::parseTum(text, "bench");
    vorn_tools::RecordingWriter writer(scratch / ("import" + std::to_string(++k) + ".db"),
                                       vorn_tools::Durability::Bulk, "bench");
    vorn_tools::appendTumPoses(writer, poses, "world", "camera", "import");
    writer.finish();
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  char label[96];
  std::snprintf(label, sizeof label, "%.0f lines/s, wall clock (target %.0f)",
                static_cast<double>(state.iterations()) * kTumLines / seconds, kImportTarget);
  state.SetLabel(label);
}

// export: `vorn export tum` of a recording of 1,000,000 poses (10 ms apart), as a user runs it,
// against the sqlite3 program selecting the same rows and printing them as TUM text: the plain
// reading and writing an export cannot do without, with no composition. Both are processes of
// their own, so that their peak memory compares like their time.
constexpr int kExportPoses = 1000000;

const std::string& exportRecording() {
  static ScratchDirectory scratch;
  static const std::string path = [] {
    std::vector<vorn_tools::TumPose> poses(kExportPoses);
    for (int k = 0; k < kExportPoses; ++k) {
      const double angle = 1e-3 * k;
      poses[static_cast<std::size_t>(k)] = {vorn::Time(1305031102 + static_cast<uint32_t>(k / 100),
                                                       static_cast<uint32_t>(k % 100) * 10000000u),
                                            {std::cos(angle), std::sin(angle), 0.001 * k},
                                            {0.0, 0.0, std::sin(angle / 2), std::cos(angle / 2)}};
    }
    const std::string db = scratch / "export.db";
    vorn_tools::RecordingWriter writer(db, vorn_tools::Durability::Bulk, "bench");
    vorn_tools::appendTumPoses(writer, poses, "world", "camera", "import");
    writer.finish();
    return db;
  }();
  return path;
}

// What one program run measures: its time, or its peak memory.
enum class Measured { kTime, kMemory };

// spawn(words, out, err): starts the program `words[0]` (found on the PATH) with `words` as its
// arguments, its output into the file `out` and its errors into `err`; its process id, or -1.
pid_t spawn(std::vector<std::string> words, const std::string& out, const std::string& err) {
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  return spawned == 0 ? pid : -1;
}

// runProcess(arguments, out, measured, state): runs a program with its output into `out`, its
// wall-clock time the iteration's time; for kMemory, under GNU time, whose report of the child's
// peak resident memory goes into the counter "bytes". (The kernel's count for a child spawned
// from this process would start at this process's own size.)
void runProcess(std::vector<std::string> words, const std::string& out, Measured measured,
                benchmark::State& state) {
  ScratchDirectory scratch;
  const std::string report = scratch / "peak";
  if (measured == Measured::kMemory)
    words.insert(words.begin(), {"/usr/bin/time", "-f", "%M", "-o", report});
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = spawn(words, out, "/dev/null");
  if (pid < 0) {
    state.SkipWithError(("cannot start " + words[0]).c_str());
    return;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  state.SetIterationTime(
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    state.SkipWithError((words[0] + " failed").c_str());
    return;
  }
  if (measured == Measured::kMemory) {
    double kilobytes = 0;
    if (std::FILE* file = std::fopen(report.c_str(), "r")) {
      if (std::fscanf(file, "%lf", &kilobytes) != 1) kilobytes = 0;
      std::fclose(file);
    }
    state.counters["bytes"] = kilobytes * 1024.0;
  }
}

void runPlainExport(benchmark::State& state, Measured measured) {
  const std::string& db = exportRecording();
  ScratchDirectory scratch;
  for (auto _ : state)
    runProcess({"sqlite3", "-separator", " ", db,
                "SELECT printf('%d.%09d', stamp_ns / 1000000000, stamp_ns % 1000000000), tx, ty,"
                " tz, qx, qy, qz, qw FROM transforms ORDER BY rowid"},
               scratch / "plain.txt", measured, state);
}

void runExport(benchmark::State& state, Measured measured) {
  const std::string& db = exportRecording();
  ScratchDirectory scratch;
  for (auto _ : state)
    runProcess({VORN_PROGRAM, "export", "tum", db, "--target", "world", "--source", "camera",
                "--out", scratch / "poses.txt"},
               "/dev/null", measured, state);
}

// The transforms a recording (or the plain programs' table of the same name) holds; -1 when it
// cannot be read.
int64_t storedTransforms(const std::string& db) {
  sqlite3* handle = nullptr;
  int64_t count = -1;
  sqlite3_stmt* statement = nullptr;
  if (sqlite3_open_v2(db.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(handle, "SELECT count(*) FROM transforms", -1, &statement, nullptr) ==
          SQLITE_OK &&
      sqlite3_step(statement) == SQLITE_ROW)
    count = sqlite3_column_int64(statement, 0);
  sqlite3_finalize(statement);
  sqlite3_close(handle);
  return count;
}

// import: the whole `vorn import tum` program over a file of 1,000,000 lines against
// vorn_plain_import (bench/plain_import.cpp), which splits the same text, converts it with
// std::from_chars and inserts the same rows with one prepared statement in one transaction. Both
// are processes of their own, each writing a new file, and a run that stored fewer rows than the
// file has lines fails the row.
constexpr int kImportLines = 1000000;

const std::string& importFile() {
  static ScratchDirectory scratch;
  static const std::string path = [] {
    const std::string file = scratch / "poses.txt";
    const std::string text = tumLines(kImportLines);
    std::FILE* out = std::fopen(file.c_str(), "wb");
    if (!out || std::fwrite(text.data(), 1, text.size(), out) != text.size())
      std::fprintf(stderr, "cannot write %s\n", file.c_str());
    if (out) std::fclose(out);
    return file;
  }();
  return path;
}

void runImportProgram(benchmark::State& state, Measured measured,
                      std::vector<std::string> (*command)(const std::string& file,
                                                          const std::string& db)) {
  const std::string& file = importFile();
  for (auto _ : state) {
    ScratchDirectory scratch;
    const std::string db = scratch / "import.db";
    runProcess(command(file, db), "/dev/null", measured, state);
    if (state.error_occurred()) return;
    if (storedTransforms(db) != kImportLines) {
      state.SkipWithError(("stored " + std::to_string(storedTransforms(db)) + " of " +
                           std::to_string(kImportLines) + " poses")
                              .c_str());
      return;
    }
  }
}

void runPlainImport(benchmark::State& state, Measured measured) {
  runImportProgram(state, measured, [](const std::string& file, const std::string& db) {
    return std::vector<std::string>{VORN_PLAIN_IMPORT, file, db};
  });
}

void runImportTum(benchmark::State& state, Measured measured) {
  runImportProgram(state, measured, [](const std::string& file, const std::string& db) {
    return std::vector<std::string>{VORN_PROGRAM, "import",  "tum",    file,    "--parent",
                                    "world",      "--child", "camera", "--out", db};
  });
}

#ifdef VORN_BENCH_DDS
// record at 400,000 transforms a second: the real `vorn record` process while four peers send
// 1,000 links each at 100 Hz (a sample of 1,000 transforms from each every 10 ms, the peers a
// quarter period apart), against the plain recorder (bench/plain_recorder.cpp) taking the same
// samples from the plain writers with a plain reader and inserting the same rows. The figure is
// the CPU time of the recording process per transform sent in a window of steady state, after
// the warm-up in which every link became known; the run goes on until every peer has sent its
// last sample, then the recorder is stopped with SIGINT as a user stops it. A run whose file holds
// fewer transforms than were sent, or whose recorder fails, fails the row. Steady state is the
// network's and the file's: the recorder's buffer keeps its usual 10 s, so its histories still
// grow in the window, as they do in the first 10 s of every recording; waiting until they slide
// would make each run 10 s longer for the buffer's share of the work alone.
constexpr int kRecordWarmupMilliseconds = 500;
constexpr int kRecordWindowMilliseconds = 2000;
// The peers go on sending after the window, so that it ends in steady state too; after their last
// sample, what is in flight arrives before the stop.
constexpr int kRecordTailMilliseconds = 200;
constexpr auto kRecordSettle = std::chrono::milliseconds(300);
// The recorder's longest drain after the stop (5 s) and then some.
constexpr auto kRecordStopLimit = std::chrono::seconds(10);
// A run takes seconds: the rows take five of them, whatever --benchmark_repetitions says.
constexpr int kRecordRepetitions = 5;

// cpuOfProcess(pid): the CPU time of every thread of process `pid` so far, in nanoseconds, from
// the scheduler's statistics (exact, where the process's tick counts are in hundredths of a
// second); -1 when it cannot be read.
int64_t cpuOfProcess(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  DIR* directory = opendir(tasks.c_str());
  if (directory == nullptr) return -1;
  int64_t total = 0;
  while (const dirent* entry = readdir(directory)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream statistics(tasks + "/" + entry->d_name + "/schedstat");
    int64_t runtime = 0;
    if (statistics >> runtime) total += runtime;
  }
  closedir(directory);
  return total;
}

// The last line a process wrote into `path`, for a message.
std::string lastLine(const std::string& path) {
  std::ifstream file(path);
  std::string line, last;
  while (std::getline(file, line))
    if (!line.empty()) last = line;
  return last;
}

struct RecordRun {
  std::string error;        // why the run failed; empty when it did not
  int64_t cpu_ns = 0;       // the recording process's CPU time in the window
  int64_t sent = 0;         // transforms the peers sent, in all
  int64_t stored = 0;       // transforms the file holds
  double stop_seconds = 0;  // from the stop to the recorder's exit
};

// stopProcess(pid, status): SIGINT, then waits for the exit within kRecordStopLimit, after which
// the process is killed; whether it exited in time.
bool stopProcess(pid_t pid, int& status) {
  kill(pid, SIGINT);
  const auto deadline = std::chrono::steady_clock::now() + kRecordStopLimit;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void recordOnce(bool plain, RecordRun& run, std::vector<Child>& peers, pid_t& recorder) {
  static int runs = 0;
  ScratchDirectory scratch;
  const std::string db = scratch / "record.db";
  const std::string domain = std::to_string(benchDomain().id());
  const std::string prefix =
      "record" + std::to_string(getpid()) + "_" + std::to_string(++runs) + "_";
  const std::string self = selfPath();
  // The recorder's own bound, should this process die before it stops it.
  const std::vector<std::string> command =
      plain ? std::vector<std::string>{self, "--vorn_plain_recorder", domain, prefix, db}
            : std::vector<std::string>{VORN_PROGRAM, "record", db,           "--domain", domain,
                                       "--prefix",   prefix,   "--duration", "60"};
  recorder = spawn(command, scratch / "out", scratch / "err");
  if (recorder < 0) {
    run.error = "cannot start " + command[0];
    return;
  }
  // Each peer is ready once the recorder's reader is matched, on the topic of its kind only.
  for (int i = 0; i < kFleetSenders; ++i)
    peers.push_back(Child::start(
        {self, "--vorn_dds_peer", domain, prefix, plain ? "0" : "1", plain ? "1" : "0"}));
  for (const Child& peer : peers) {
    if (peer.readLine() != "ready") {
      run.error = "a peer did not meet the recorder: " + lastLine(scratch / "err");
      return;
    }
  }
  const int batches =
      (kRecordWarmupMilliseconds + kRecordWindowMilliseconds + kRecordTailMilliseconds) * 1000 /
      kFleetPeriodMicroseconds;
  for (int i = 0; i < kFleetSenders; ++i) {
    peers[static_cast<std::size_t>(i)].say(
        "fleet " + std::string(plain ? "plain" : "vorn") + " " + std::to_string(i) + " " +
        std::to_string(kFleetLinks) + " " + std::to_string(kFleetPeriodMicroseconds) + " " +
        std::to_string(i * kFleetPeriodMicroseconds / kFleetSenders) + " " +
        std::to_string(batches));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(kRecordWarmupMilliseconds));
  const int64_t cpu_start = cpuOfProcess(recorder);
  std::this_thread::sleep_for(std::chrono::milliseconds(kRecordWindowMilliseconds));
  run.cpu_ns = cpuOfProcess(recorder) - cpu_start;
  if (cpu_start < 0) run.error = "cannot read the recorder's CPU time";
  for (const Child& peer : peers) {
    if (peer.readLine() != "done") run.error = "a peer's sends failed";
  }
  run.sent = int64_t{kFleetSenders} * kFleetLinks * batches;
  std::this_thread::sleep_for(kRecordSettle);
  const auto stop = std::chrono::steady_clock::now();
  int status = 0;
  const bool stopped = stopProcess(recorder, status);
  recorder = -1;
  run.stop_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - stop).count();
  if (!stopped) {
    run.error = "the recorder did not stop within its drain";
  } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    run.error = "the recorder failed: " + lastLine(scratch / "err");
  }
  run.stored = storedTransforms(db);
  if (run.error.empty() && run.stored != run.sent)
    run.error = "stored " + std::to_string(run.stored) + " of " + std::to_string(run.sent) +
                " transforms sent";
}

RecordRun recordRun(bool plain) {
  RecordRun run;
  std::vector<Child> peers;
  pid_t recorder = -1;
  try {
    recordOnce(plain, run, peers, recorder);
  } catch (const std::exception& e) {
    run.error = e.what();
  }
  int status = 0;
  if (recorder >= 0) stopProcess(recorder, status);
  for (Child& peer : peers) peer.finish();
  return run;
}

void runRecord(benchmark::State& state, bool plain) {
  for (auto _ : state) {
    const RecordRun run = recordRun(plain);
    if (!run.error.empty()) {
      state.SkipWithError(run.error.c_str());
      return;
    }
    const double in_window = double{kFleetSenders} * kFleetLinks * kRecordWindowMilliseconds *
                             1000.0 / kFleetPeriodMicroseconds;
    const double cpu = static_cast<double>(run.cpu_ns) / in_window;
    state.SetIterationTime(cpu * 1e-9);
    char label[160];
    std::snprintf(label, sizeof label,
                  "%lld of %lld transforms stored; %.0f ns CPU/transform, %.2f cores; "
                  "%.2f s from the stop to the exit",
                  static_cast<long long>(run.stored), static_cast<long long>(run.sent), cpu,
                  static_cast<double>(run.cpu_ns) / (kRecordWindowMilliseconds * 1e6),
                  run.stop_seconds);
    state.SetLabel(label);
  }
}
#endif

}  // namespace

void registerToolsBenchmarks() {
  add("plain/sqlite/insert_100_rows", runPlainInserts);
  add("record/append_batch_of_100", runRecordAppend);
  compare("record/append_batch_of_100", "plain/sqlite/insert_100_rows", 2.0);

  add("plain/tum/from_chars_100k_lines", runPlainFromChars)->Unit(benchmark::kMillisecond);
  add("tum/parse_100k_lines", runTumParse)->Unit(benchmark::kMillisecond);
  add("import/tum_100k_lines", runImport)->Unit(benchmark::kMillisecond);
  compare("tum/parse_100k_lines", "plain/tum/from_chars_100k_lines", 2.0);
  compare("import/tum_100k_lines", "plain/tum/from_chars_100k_lines");

  const auto time = [](void (*run)(benchmark::State&, Measured)) {
    return [run](benchmark::State& state) { run(state, Measured::kTime); };
  };
  const auto memory = [](void (*run)(benchmark::State&, Measured)) {
    return [run](benchmark::State& state) { run(state, Measured::kMemory); };
  };
  add("plain/sqlite3/select_to_text_1m", time(runPlainExport))
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  add("export/tum_1m_poses", time(runExport))
      ->UseManualTime()
      ->Iterations(1)
      ->Unit(benchmark::kMillisecond);
  compare("export/tum_1m_poses", "plain/sqlite3/select_to_text_1m", 1.3);
  add("plain/memory/sqlite3_select_1m", memory(runPlainExport))->UseManualTime()->Iterations(1);
  add("memory/export/tum_1m_poses", memory(runExport))->UseManualTime()->Iterations(1);
  measure("plain/memory/sqlite3_select_1m", Figure::kBytes);
  measure("memory/export/tum_1m_poses", Figure::kBytes);
  compare("memory/export/tum_1m_poses", "plain/memory/sqlite3_select_1m", 1.5);

  // A run takes most of a second: five of them give the time, three the peak memory, which
  // hardly varies, whatever --benchmark_repetitions says.
  add("plain/import/from_chars_sqlite3_1m", time(runPlainImport))
      ->UseManualTime()
      ->Iterations(1)
      ->Repetitions(5)
      ->Unit(benchmark::kMillisecond);
  add("import/tum_1m_lines", time(runImportTum))
      ->UseManualTime()
      ->Iterations(1)
      ->Repetitions(5)
      ->Unit(benchmark::kMillisecond);
  compare("import/tum_1m_lines", "plain/import/from_chars_sqlite3_1m", 1.3);
  add("plain/memory/import_1m", memory(runPlainImport))
      ->UseManualTime()
      ->Iterations(1)
      ->Repetitions(3);
  add("memory/import/tum_1m_lines", memory(runImportTum))
      ->UseManualTime()
      ->Iterations(1)
      ->Repetitions(3);
  measure("plain/memory/import_1m", Figure::kBytes);
  measure("memory/import/tum_1m_lines", Figure::kBytes);
  compare("memory/import/tum_1m_lines", "plain/memory/import_1m");

#ifdef VORN_BENCH_DDS
  for (const bool plain : {true, false}) {
    add(plain ? "plain/record/4x1000_links/100Hz/cpu" : "record/4x1000_links/100Hz/cpu",
        [plain](benchmark::State& state) { runRecord(state, plain); })
        ->UseManualTime()
        ->Iterations(1)
        ->Repetitions(kRecordRepetitions);
  }
  compare("record/4x1000_links/100Hz/cpu", "plain/record/4x1000_links/100Hz/cpu", 1.3);
#endif
}

}  // namespace vorn_bench
