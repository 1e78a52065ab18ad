// vorn record FILE: everything the network sends, into a recording.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <string>

#include "command.h"
#include "counted.h"
#include "live.h"
#include "recording.h"

namespace vorn_cli {

namespace {

struct RecordOptions {
  std::string file;
  bool force = false;
  ListenOptions listen;
};

// After a stop, what was delivered is still stored for this long; what is left then is counted
// for at most kCountLimit and reported as dropped.
constexpr auto kDrainLimit = std::chrono::seconds(5);
constexpr auto kCountLimit = std::chrono::seconds(1);
// The time-varying samples a recorder holds before it stores them: ten thousand samples of the
// usual hundred links are about 100 MB.
constexpr uint32_t kRecordDepth = 10000;

int record(const RecordOptions& options) {
  struct stat status;
  if (options.force && stat(options.file.c_str(), &status) == 0)
    vorn_tools::removeRecording(options.file);
  const int domain = options.listen.domain;
  vorn_tools::RecordingWriter writer(
      options.file, vorn_tools::Durability::Live,
      "live, domain " + (domain < 0 ? std::string("from VORN_DOMAIN_ID") : std::to_string(domain)) +
          ", prefix '" + options.listen.prefix + "'");
  // The buffer is only where the receiver offers each transform; the recording keeps all of
  // them, refused ones included.
  vorn::BufferCore buffer(vorn::Duration(10.0));
  std::set<std::string> senders;
  bool storing = true;
  uint64_t dropped = 0;
  std::string write_error;
  LiveSession* live = nullptr;
  // A write that fails stops the recorder at once: nothing after it could be stored either.
  const auto writing = [&](const std::function<void()>& work) {
    try {
      work();
    } catch (const vorn_tools::CommandError& e) {
      write_error = e.what();
      live->stop();
    }
  };
  LiveSession session(options.listen, buffer, [&](const vorn::dds::ReceivedBatch& batch) {
    if (!storing) {
      dropped += batch.transforms.size();
      return;
    }
    writing([&] {
      writer.append(batch);
      senders.insert(batch.authority);
    });
  });
  live = &session;
  const bool terminal = isatty(fileno(stderr)) == 1;
  std::fprintf(stderr, "recording into %s%s\n", options.file.c_str(),
               options.listen.duration > 0 ? "" : " (Ctrl-C stops)");
  session.run(std::chrono::milliseconds(200), [&] {
    writing([&] { writer.commitIfDue(); });
    if (terminal)
      std::fprintf(stderr, "\r%s from %s",
                   vorn_tools::counted(writer.transformCount(), "transform").c_str(),
                   vorn_tools::counted(senders.size(), "sender").c_str());
  });
  // What was delivered before the stop is stored; what a recorder that falls behind cannot take
  // in within the limit is counted, so that the summary says exactly what the file lacks.
  bool all_counted = true;
  if (write_error.empty() && !session.drain(kDrainLimit)) {
    storing = false;
    all_counted = session.drain(kCountLimit);
  }
  if (write_error.empty()) writing([&] { writer.finish(); });
  if (terminal) std::fprintf(stderr, "\n");
  if (!write_error.empty())
    throw vorn_tools::CommandError(write_error + "; " + options.file + " holds the " +
                                   vorn_tools::counted(writer.committedCount(), "transform") +
                                   " recorded before");
  std::printf("recorded %s from %s into %s",
              vorn_tools::counted(writer.transformCount(), "transform").c_str(),
              vorn_tools::counted(senders.size(), "sender").c_str(), options.file.c_str());
  if (writer.leftOutCount() > 0)
    std::printf(" (%s with NaN values left out: a recording cannot store them)",
                vorn_tools::counted(writer.leftOutCount(), "transform").c_str());
  std::printf("\n");
  if (dropped > 0 || !all_counted)
    throw vorn_tools::CommandError(
        "dropped " + std::string(all_counted ? "" : "at least ") +
        vorn_tools::counted(dropped, "transform") +
        " delivered after the stop: the recorder could not store them within " +
        std::to_string(kDrainLimit.count()) + " s" +
        (all_counted ? "" : ", and senders were still sending"));
  return kSuccess;
}

}  // namespace

void addRecordCommand(CLI::App& vorn, Chosen& chosen) {
  auto options = std::make_shared<RecordOptions>();
  // A recorder stores slower than a burst arrives: it holds a long burst rather than lose it.
  options->listen.depth = kRecordDepth;
  CLI::App* command = vorn.add_subcommand(
      "record", "Store every transform received, static and moving, with sender and receive time");
  command->add_option("FILE", options->file, "Recording to create (SQLite)")->required();
  command->add_flag("--force", options->force,
                    "Replace FILE if it is a recording no process has open");
  addListenOptions(*command, options->listen, 0.0);
  command->footer(
      "The recording is committed at least every second: a recorder killed outright loses at\n"
      "most the last second, and what it wrote stays readable. On Ctrl-C what was delivered is\n"
      "still stored, for up to 5 s; what is left then is reported as dropped (exit status 1).\n"
      "A write that fails (a full disk) stops the recorder at once (exit status 1); the file\n"
      "then holds exactly the transforms the message names. One recorder writes a file at a\n"
      "time: a second one is refused.");
  choose(chosen, command, [options] { return record(*options); });
}

}  // namespace vorn_cli
