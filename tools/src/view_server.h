// The server of `vorn view`: its page over HTTP and the frames over WebSocket, on one port.
//
// One thread of the server's own serves every connection; the caller's thread only hands
// transforms in (`publish`), which never waits on a client. A WebSocket client that asks for
// the subprotocol "foxglove.websocket.v1" is sent the server's information and the one channel
// of transforms (see view_protocol.h); once subscribed it is sent every link's newest transform
// as it changes, at most `flush_period` apart, coalesced per link (see newest_links.h). Any other
// request is a plain HTTP GET for a file of the page's directory ("/" is index.html).
//
// What the server does about clients that misbehave, serving everyone else on:
//   - a message it cannot serve (not JSON, an unknown op, a subscription to a channel that does
//     not exist, a binary message) is answered with a status message at error level;
//   - a message over `kMaxClientMessage` bytes, in one frame or many, closes the connection
//     with code 1009 (too big) and a reason;
//   - a client that does not ask for the subprotocol is closed with code 1002 and a reason;
//   - past `max_connections` open connections, a WebSocket client is closed with code 1013
//     (try again later) and a reason, an HTTP request answered 503;
//   - a client that takes longer than `stall_limit` to take one message is dropped: it is sent
//     a status saying so and closed if it still reads, else cut off a second later; stderr gets
//     one line naming it. Replies waiting for a client are bounded likewise.
// The server never sends a client anything it did not ask for but the protocol's own messages.
//
// It is built on Boost.Beast over Asio: HTTP and WebSocket from one library on one port, with
// the per-message size, handshake timeouts and close codes the protocol needs, from Boost, which
// the project already depends on and which is kept up with every Boost release.
#ifndef VORN_TOOLS_VIEW_SERVER_H
#define VORN_TOOLS_VIEW_SERVER_H

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "view_protocol.h"
#include "vorn_dds/transform_receiver.h"

namespace vorn_tools {

// The largest client message served, in bytes.
inline constexpr std::size_t kMaxClientMessage = 1 << 20;

// What a recording offers the server: its span and every link at a time within it.
struct ViewRecording {
  int64_t start_ns = 0;
  int64_t end_ns = 0;
  // linksAt(ns): every link of the recording as it was at `ns`; called on the server's thread.
  std::function<std::vector<ViewLink>(int64_t)> linksAt;
};

struct ViewServerOptions {
  std::string address = "127.0.0.1";
  uint16_t port = 8765;  // 0: any free port (see `ViewServer::port`)
  // The page's files, served at their paths below it; empty or missing: no page.
  std::string web_directory;
  ViewChannel channel;
  std::size_t max_connections = 64;
  std::chrono::milliseconds flush_period{16};
  std::chrono::milliseconds stall_limit{3000};
  // Given: the server serves this recording to each client at the time it seeks, and no live
  // transforms.
  std::shared_ptr<const ViewRecording> recording;
};

class ViewServer {
 public:
  // ViewServer(options): listens, and serves on a thread of its own. Throws `std::runtime_error`
  // when the address cannot be listened on.
  explicit ViewServer(ViewServerOptions options);
  // Closes every connection and stops the thread.
  ~ViewServer();
  ViewServer(const ViewServer&) = delete;
  ViewServer& operator=(const ViewServer&) = delete;

  // The port listened on, the one chosen when the options said 0.
  uint16_t port() const;
  // The number of page files found, 0 without a page.
  std::size_t pageFiles() const;

  // publish(batch): hands a received batch to the clients; any thread, never waits on them.
  void publish(const vorn::dds::ReceivedBatch& batch);

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorn_tools

#endif  // VORN_TOOLS_VIEW_SERVER_H
