// vorn record FILE: everything the network sends, into a recording.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>

#include "command.h"
#include "live.h"
#include "recording.h"

namespace vorn_cli {

namespace {

struct RecordOptions {
  std::string file;
  bool force = false;
  ListenOptions listen;
};

// removeRecording(path): removes a recording and the WAL files SQLite keeps beside it.
void removeRecording(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) std::remove((path + suffix).c_str());
}

int record(const RecordOptions& options) {
  struct stat status;
  if (options.force && stat(options.file.c_str(), &status) == 0) {
    // Only a recording is replaced: --force must not eat a file of another kind by mistake.
    { vorn_tools::RecordingReader check(options.file); }
    removeRecording(options.file);
  }
  const int domain = options.listen.domain;
  vorn_tools::RecordingWriter writer(
      options.file, vorn_tools::Durability::Live,
      "live, domain " + (domain < 0 ? std::string("from VORN_DOMAIN_ID") : std::to_string(domain)) +
          ", prefix '" + options.listen.prefix + "'");
  // The buffer is only where the receiver offers each transform; the recording keeps all of
  // them, refused ones included.
  vorn::BufferCore buffer(vorn::Duration(10.0));
  std::set<std::string> senders;
  LiveSession session(options.listen, buffer,
                      [&writer, &senders](const vorn::dds::ReceivedBatch& batch) {
                        writer.append(batch);
                        senders.insert(batch.authority);
                      });
  const bool terminal = isatty(fileno(stderr)) == 1;
  std::fprintf(stderr, "recording into %s%s\n", options.file.c_str(),
               options.listen.duration > 0 ? "" : " (Ctrl-C stops)");
  session.run(std::chrono::milliseconds(200), [&] {
    writer.commitIfDue();
    if (terminal)
      std::fprintf(stderr, "\r%llu transforms from %zu senders",
                   static_cast<unsigned long long>(writer.transformCount()), senders.size());
  });
  writer.finish();
  if (terminal) std::fprintf(stderr, "\n");
  std::printf("recorded %llu transforms from %zu senders into %s\n",
              static_cast<unsigned long long>(writer.transformCount()), senders.size(),
              options.file.c_str());
  return kSuccess;
}

}  // namespace

void addRecordCommand(CLI::App& vorn, Chosen& chosen) {
  auto options = std::make_shared<RecordOptions>();
  CLI::App* command = vorn.add_subcommand(
      "record", "Store every transform received, static and moving, with sender and receive time");
  command->add_option("FILE", options->file, "Recording to create (SQLite)")->required();
  command->add_flag("--force", options->force, "Replace FILE if it is already a recording");
  addListenOptions(*command, options->listen, 0.0);
  command->footer(
      "The recording is committed at least every second: a recorder killed outright loses at\n"
      "most the last second, and what it wrote stays readable.");
  choose(chosen, command, [options] { return record(*options); });
}

}  // namespace vorn_cli
