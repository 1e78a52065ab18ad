// vorn view: the frames in 3D, in a browser page or in Foxglove, live or from a recording.
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "command.h"
#include "live.h"
#include "nanoseconds.h"
#include "recording.h"
#include "view_schema.h"
#include "view_server.h"

namespace vorn_cli {

namespace {

// The port and the connection limit are plain ints so that the parser can check their ranges
// before view() narrows or converts them.
struct ViewOptions {
  std::string address = "127.0.0.1";
  int port = 8765;
  std::string from;
  int max_connections = 64;
  ListenOptions listen;
};

// The page's files, installed (and built) beside the program in ../share/vorn/web.
std::string pageDirectory() { return besideProgram("../share/vorn/web"); }

bool isLoopback(const std::string& address) {
  return address.rfind("127.", 0) == 0 || address == "::1";
}

// A recording as the server serves it: the whole file in one buffer, each link looked up at
// the time a client seeks, within the span of its own history.
std::shared_ptr<vorn_tools::ViewRecording> loadForView(const std::string& path) {
  const vorn_tools::RecordingReader reader(path);
  std::shared_ptr<vorn::BufferCore> buffer = vorn_tools::bufferForRecording(reader);
  // The parent of each child, by names without the leading slash, as the links are keyed; linksAt
  // depends on finding every link's child here. When a child occurs more than once, the last
  // transform read decides its parent.
  auto parents = std::make_shared<std::map<std::string, std::string>>();
  const vorn_tools::LoadedRecording loaded =
      vorn_tools::loadRecording(reader, *buffer, "", [&](const vorn_tools::RecordedBatch& batch) {
        for (const vorn::TransformStampedMsg& transform : batch.transforms)
          (*parents)[vorn::stripSlash(transform.child_frame_id)] =
              vorn::stripSlash(transform.header.frame_id);
      });
  auto recording = std::make_shared<vorn_tools::ViewRecording>();
  // The span of the time slider, from the oldest to the newest stamp over the moving links. Static
  // links are skipped, since they hold at any time and have no span of their own.
  int64_t start = INT64_MAX;
  int64_t end = 0;
  for (const auto& [child, facts] : loaded.links) {
    if (facts.is_static) continue;
    const vorn::TimeCacheInterfacePtr history = buffer->getFrame(buffer->lookupFrameNumber(child));
    if (!history) continue;
    start = std::min(start, vorn_tools::toNanoseconds(history->getOldestTimestamp()));
    end = std::max(end, vorn_tools::toNanoseconds(history->getLatestTimestamp()));
  }
  // With no moving link, start is still INT64_MAX and end still 0; the span then becomes 0 to 0
  // instead of running backwards.
  recording->start_ns = start == INT64_MAX ? 0 : start;
  recording->end_ns = std::max(end, recording->start_ns);
  const vorn_tools::LinkMap links = loaded.links;
  // Everything is captured by value: the server calls this long after loadForView has returned,
  // and the shared pointers keep the buffer and the parents alive until then.
  recording->linksAt = [buffer, parents, links](int64_t ns) {
    std::vector<vorn_tools::ViewLink> at;
    for (const auto& [child, facts] : links) {
      const vorn::TimeCacheInterfacePtr history =
          buffer->getFrame(buffer->lookupFrameNumber(child));
      if (!history) continue;
      vorn::Time time;  // the newest, for a static link
      if (!facts.is_static) {
        const int64_t oldest = vorn_tools::toNanoseconds(history->getOldestTimestamp());
        const int64_t newest = vorn_tools::toNanoseconds(history->getLatestTimestamp());
        // Outside its own history a link stays at its nearest end rather than vanishing. If it was
        // recorded from 10 s to 20 s, a seek to 25 s shows it as at 20 s, and a seek to 5 s as at
        // 10 s.
        time = vorn_tools::fromNanoseconds(std::clamp(ns, oldest, newest));
      }
      const std::string& parent = parents->at(child);
      // A link the buffer cannot answer for is left out, and the others are still returned.
      if (!buffer->canTransform(parent, child, time)) continue;
      at.push_back({buffer->lookupTransform(parent, child, time), facts.is_static});
    }
    return at;
  };
  return recording;
}

int view(const ViewOptions& options) {
  vorn_tools::ViewServerOptions server_options;
  server_options.address = options.address == "localhost" ? "127.0.0.1" : options.address;
  // The cast loses nothing, because the parser accepts only 0 to 65535.
  server_options.port = static_cast<uint16_t>(options.port);
  server_options.max_connections = static_cast<std::size_t>(options.max_connections);
  server_options.web_directory = pageDirectory();
  // No separator is added after the prefix: "r1/" gives "/r1/transforms", and an empty prefix
  // gives "/transforms".
  server_options.channel.topic = "/" + options.listen.prefix + "transforms";
  server_options.channel.schema = vorn_tools::kFrameTransformsSchema;
  // Loaded before the server is created, so that a client never meets a server whose recording is
  // still being read.
  if (!options.from.empty()) server_options.recording = loadForView(options.from);

  vorn_tools::ViewServer server(server_options);
  if (!isLoopback(server_options.address))
    std::fprintf(stderr,
                 "vorn view: warning: listening on %s: the protocol has no authentication, so "
                 "anyone who reaches this address sees every frame\n",
                 options.address.c_str());
  const std::string& address = server_options.address;
  // An IPv6 address needs brackets in a URL to keep its colons apart from the port's: "::1" with
  // port 8765 becomes "[::1]:8765".
  const std::string host = address.find(':') == std::string::npos ? address : "[" + address + "]";
  // The port comes from the server, not from the options, where 0 only asks for a free one.
  const std::string authority = host + ":" + std::to_string(server.port());
  if (server.pageFiles() == 0)
    std::printf("vorn view: no page installed beside the program; the WebSocket works\n");
  else
    std::printf("vorn view: page at http://%s/\n", authority.c_str());
  std::printf("vorn view: in Foxglove, open a Foxglove WebSocket connection to ws://%s\n",
              authority.c_str());
  std::fflush(stdout);

  // A recording needs no network session: this thread just waits for the end of --duration or a
  // stop signal while the server answers the clients.
  if (server_options.recording) {
    StopSignal stop;
    const auto end = listenEnd(options.listen);
    StopSignal::sleepUntil(end);
    return kSuccess;
  }
  vorn::BufferCore buffer(vorn::Duration(10.0));
  // The session is declared after the server and so destroyed before it; its callback holds a
  // reference to the server.
  LiveSession session(options.listen, buffer,
                      [&server](const vorn::dds::ReceivedBatch& batch) { server.publish(batch); });
  // Without a tick the period triggers nothing; batches reach the server from the callback as they
  // are polled.
  session.run(std::chrono::milliseconds(1000), nullptr);
  return kSuccess;
}

}  // namespace

void addViewCommand(CLI::App& vorn, Chosen& chosen) {
  auto options = std::make_shared<ViewOptions>();
  CLI::App* command = vorn.add_subcommand(
      "view",
      "Serve the frames in 3D: a page for the browser, and the Foxglove WebSocket protocol");
  command->add_option("--address", options->address,
                      "Address to listen on; any but loopback lets others see the frames");
  command->add_option("--port", options->port, "Port to listen on; 0 picks a free one")
      ->check(CLI::Range(0, 65535));
  command->add_option("--from", options->from, "Recording to serve, with a time slider");
  command
      ->add_option("--max-connections", options->max_connections,
                   "Connections served at once; more are refused with a reason")
      ->check(CLI::Range(1, 100000));
  addListenOptions(*command, options->listen, 0.0);
  command->footer(
      "Open the page's URL in a browser, or in Foxglove open a connection of the kind\n"
      "'Foxglove WebSocket' to the ws:// URL printed. With --from, --domain and --prefix are\n"
      "not used and the page seeks through the recording.");
  choose(chosen, command, [options] { return view(*options); });
}

}  // namespace vorn_cli
