/*
 * Serves the page's files over HTTP and streams links over WebSocket, all on one thread that runs
 * `io_`. An accepted socket becomes an `HttpConnection`, which answers one request or, on an
 * upgrade, moves its stream and `Slot` into a `Session`. `publish` may run on another thread: it
 * stores the links and posts one wake-up, after which each session fetches what it has not sent
 * yet. Pending handlers own the connections through shared pointers and the server holds weak
 * ones, so a connection goes away once no handler refers to it.
 */
#include "view_server.h"

#include <atomic>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "newest_links.h"

namespace vorn_tools {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// How long a new connection may take to send its request or finish its handshake.
constexpr auto kRequestTimeout = 5s;
// The most replies (status messages and copies for extra subscriptions) waiting for one client.
constexpr std::size_t kMaxWaitingReplies = 256;
// The kernel's send buffer of each WebSocket client, in bytes.
constexpr int kSendBuffer = 256 * 1024;
// The most bytes of a client message read at once.
constexpr std::size_t kReadChunk = 64 * 1024;
// How often clients are checked for stalled writes.
constexpr auto kWatchPeriod = 250ms;
// How long a dropped client may take to read its last status before it is cut off.
constexpr auto kDropGrace = 1s;

// `content` holds the raw bytes of the file, `type` the value of its Content-Type header.
struct PageFile {
  std::string content;
  std::string type;
};

// The comparison is case-sensitive: "a.html" is served as HTML, "a.HTML" as plain bytes.
std::string contentType(const std::filesystem::path& path) {
  const std::string extension = path.extension().string();
  if (extension == ".html") return "text/html; charset=utf-8";
  if (extension == ".js" || extension == ".mjs") return "text/javascript; charset=utf-8";
  if (extension == ".css") return "text/css; charset=utf-8";
  if (extension == ".json") return "application/json";
  if (extension == ".png") return "image/png";
  if (extension == ".svg") return "image/svg+xml";
  return "application/octet-stream";
}

// loadPage(directory): every file below `directory` by its URL path, read once: the server
// serves only these, so no request can name a file outside them.
std::map<std::string, PageFile> loadPage(const std::string& directory) {
  std::map<std::string, PageFile> files;
  std::error_code error;
  // No directory gives an empty map, not an error: the WebSocket still works and `respond` tells
  // the browser that no page is installed.
  if (directory.empty() || !std::filesystem::is_directory(directory, error)) return files;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(directory, error)) {
    if (!entry.is_regular_file()) continue;
    std::FILE* file = std::fopen(entry.path().c_str(), "rb");
    // A file that cannot be opened is left out and later answered as not found.
    if (!file) continue;
    PageFile page{std::string(), contentType(entry.path())};
    char chunk[65536];
    for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, file)) > 0;)
      page.content.append(chunk, n);
    std::fclose(file);
    // The key has forward slashes on every platform and starts with one, to match a request
    // target: js/app.js below `directory` becomes "/js/app.js".
    const std::string path =
        "/" + std::filesystem::relative(entry.path(), directory).generic_string();
    files.emplace(path, std::move(page));
  }
  return files;
}

std::string peerName(const tcp::socket& socket) {
  beast::error_code error;
  // Asking a socket that is no longer connected fails, which is why `Session` takes the name once,
  // when it is built, and keeps it for the message in `drop`.
  const tcp::endpoint peer = socket.remote_endpoint(error);
  if (error) return "a client";
  return peer.address().to_string() + ":" + std::to_string(peer.port());
}

// offersSubprotocol(request): whether the request lists the subprotocol among those it asks for.
bool offersSubprotocol(const http::request<http::string_body>& request) {
  const std::string offered(request[http::field::sec_websocket_protocol]);
  std::size_t start = 0;
  // The header is a comma-separated list: "a, foxglove.websocket.v1" gives the tokens "a" and,
  // once trimmed, the wanted name. With <= an empty header still makes one pass, over an empty
  // token; `start` then moves past the end and stops the loop.
  while (start <= offered.size()) {
    std::size_t end = offered.find(',', start);
    if (end == std::string::npos) end = offered.size();
    std::string token = offered.substr(start, end - start);
    token.erase(0, token.find_first_not_of(" \t"));
    // For a token of blanks alone the line above has erased everything; the search then returns
    // npos, npos + 1 wraps to 0, and erasing from 0 in an empty string is allowed.
    token.erase(token.find_last_not_of(" \t") + 1);
    if (token == kViewSubprotocol) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

// An open connection of any kind: what the server cuts when it stops.
class Connection {
 public:
  virtual ~Connection() = default;
  // Called on the server's thread. It has to close the socket, so that pending operations complete
  // with an error and their handlers let go of the connection.
  virtual void cut() = 0;
};

// Declared ahead because `Impl` keeps weak pointers to sessions, while `Session` needs the full
// definition of `Impl`.
class Session;

class ViewServer::Impl {
 public:
  // Everything that can fail on a bad address or a taken port happens here on the caller's thread,
  // so the caller gets an exception and not a server that is silently deaf.
  explicit Impl(ViewServerOptions options)
      : options_(std::move(options)), page_(loadPage(options_.web_directory)) {
    beast::error_code error;
    const net::ip::address address = net::ip::make_address(options_.address, error);
    if (error) throw std::runtime_error("'" + options_.address + "' is not an IP address");
    const tcp::endpoint endpoint(address, options_.port);
    acceptor_.open(endpoint.protocol(), error);
    // Each step runs only if those before it succeeded, so `error` still holds the first failure
    // when the message is built.
    if (!error) acceptor_.set_option(net::socket_base::reuse_address(true), error);
    if (!error) acceptor_.bind(endpoint, error);
    if (!error) acceptor_.listen(net::socket_base::max_listen_connections, error);
    if (error)
      throw std::runtime_error("cannot listen on " + options_.address + " port " +
                               std::to_string(options_.port) + ": " + error.message() +
                               (error == net::error::address_in_use
                                    ? " (another vorn view? choose a port with --port)"
                                    : ""));
    // Read back from the socket, since port 0 in the options lets the system choose one.
    port_ = acceptor_.local_endpoint().port();

    std::map<std::string, std::string> metadata;
    std::vector<std::string> capabilities;
    if (options_.recording) {
      // Times as decimal strings: nanoseconds since the epoch do not fit a JavaScript number.
      metadata["recordingStartNs"] = std::to_string(options_.recording->start_ns);
      metadata["recordingEndNs"] = std::to_string(options_.recording->end_ns);
      // Announced for a recording alone, as `dueFrames` sends time frames in that case only.
      capabilities.push_back("time");
    }
    server_info_ = serverInfoMessage("vorn view", capabilities, metadata);
    advertise_ = advertiseMessage(options_.channel);

    // Both calls queue work before the thread starts; `run()` returns at once when it has nothing
    // to wait for.
    accept();
    watch();
    thread_ = std::thread([this] { io_.run(); });
  }

  ~Impl() {
    // The acceptor, timers and sockets belong to the server's thread, so closing them is posted
    // there. `stopping_` is set first, so that handlers which complete because of the cuts start
    // nothing new. The join below then waits for `run()` to return, after which the members can be
    // destroyed.
    net::post(io_, [this] {
      stopping_ = true;
      acceptor_.close();
      watch_timer_.cancel();
      retry_timer_.cancel();
      for (const std::weak_ptr<Connection>& open : open_)
        if (const auto connection = open.lock()) connection->cut();
    });
    thread_.join();
  }

  void publish(const vorn::dds::ReceivedBatch& batch);

  // What sessions and connections share with the server. Everything below is used on the
  // server's thread only, but for `links_` and `wake_posted_`.
  ViewServerOptions options_;
  // Declared after `options_`, whose directory its initializer reads. It is not changed after
  // construction, so `pageFiles` can read it from the caller's thread.
  std::map<std::string, PageFile> page_;
  // Written by `publish` on the caller's thread and read by sessions on the server's thread.
  NewestLinks links_;
  std::string server_info_;
  std::string advertise_;
  // Counted by `Slot` alone, and it includes the connections past the limit that are being
  // refused.
  std::size_t connections_ = 0;
  bool stopping_ = false;
  // HTTP connections and sessions alike, for the destructor to cut. The pointers are weak so that
  // the list keeps no finished connection alive; `watch` sweeps out the expired ones.
  std::vector<std::weak_ptr<Connection>> open_;
  // The sessions that passed the checks in `onAccepted`; these are the ones woken by `publish` and
  // checked for stalls.
  std::vector<std::weak_ptr<Session>> sessions_;
  uint16_t port_ = 0;

  // Members are destroyed in reverse order. Standing here, it outlives the acceptor and timers
  // built on it, and goes before `connections_`, which a `Slot` inside a leftover handler would
  // still count down.
  net::io_context io_;

 private:
  void accept();
  void watch();

  tcp::acceptor acceptor_{io_};
  net::steady_timer watch_timer_{io_};
  net::steady_timer retry_timer_{io_};
  // True while a wake-up is queued and has not begun, so that a burst of batches posts one.
  std::atomic<bool> wake_posted_{false};
  std::thread thread_;
};

namespace {

// A place among the open connections, held for as long as its connection is open.
class Slot {
 public:
  // Counts itself before comparing: with a limit of 2 the third slot is over. The answer is fixed
  // here and stays the same when other connections leave.
  explicit Slot(ViewServer::Impl& server)
      : server_(&server), over_(++server.connections_ > server.options_.max_connections) {}
  // The source gives up its pointer, so a connection that turns from HTTP into a WebSocket session
  // is counted once and uncounted once.
  Slot(Slot&& other) noexcept : server_(other.server_), over_(other.over_) {
    other.server_ = nullptr;
  }
  Slot(const Slot&) = delete;
  Slot& operator=(const Slot&) = delete;
  Slot& operator=(Slot&&) = delete;
  ~Slot() {
    if (server_) --server_->connections_;
  }
  // Whether this connection is past the limit: it is answered with a refusal only.
  bool over() const { return over_; }

 private:
  ViewServer::Impl* server_;
  bool over_;
};

}  // namespace

// One WebSocket client.
class Session : public Connection, public std::enable_shared_from_this<Session> {
 public:
  // `peer_` is computed from `ws_`, so `ws_` must stay declared before it; members are initialized
  // in the order of their declaration.
  Session(ViewServer::Impl& server, beast::tcp_stream stream, Slot slot)
      : server_(server),
        ws_(std::move(stream)),
        slot_(std::move(slot)),
        peer_(peerName(beast::get_lowest_layer(ws_).socket())),
        flush_timer_(server.io_),
        cut_timer_(server.io_) {}

  // Separate from the constructor because `shared_from_this` works only once a shared pointer owns
  // the session.
  void start(http::request<http::string_body> request) {
    request_ = std::move(request);
    // The size limit is this session's own (see `onRead`), so that a client over it is closed
    // with a close handshake that drains what it still sends, and learns why.
    ws_.read_message_max(0);
    auto timeouts = websocket::stream_base::timeout::suggested(beast::role_type::server);
    timeouts.handshake_timeout = kRequestTimeout;
    ws_.set_option(timeouts);
    // A client that did not ask for the subprotocol still gets its handshake, so that `onAccepted`
    // can give the reason in a close frame.
    const bool offered = offersSubprotocol(request_);
    if (offered)
      ws_.set_option(websocket::stream_base::decorator([](websocket::response_type& response) {
        response.set(http::field::sec_websocket_protocol, kViewSubprotocol);
        response.set(http::field::server, "vorn view");
      }));
    // The kernel's share of a client's queue stays small too, so that a client that stops
    // reading is found out within seconds rather than after megabytes of buffers.
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().set_option(
        net::socket_base::send_buffer_size(kSendBuffer), ignored);
    ws_.async_accept(request_, [self = shared_from_this(), offered](beast::error_code error) {
      self->onAccepted(error, offered);
    });
  }

  // Also reached from the timer in `drop`. `closed_` goes first, so that nothing is written after
  // the socket is gone.
  void cut() override {
    closed_ = true;
    flush_timer_.cancel();
    cut_timer_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(ws_).socket().close(ignored);
  }

  // kick(): writes what is due: waiting replies first, then the links that changed.
  void kick() {
    // A stream allows one write at a time. A call made during a write can simply return, since the
    // completion in `write` calls `kick` again and finds whatever has become due.
    if (writing_ || closed_ || server_.stopping_) return;
    if (!replies_.empty()) {
      Reply reply = std::move(replies_.front());
      replies_.pop_front();
      write(std::move(reply.data), reply.binary);
      return;
    }
    // Reached when the replies have run out, so the last status goes out before the close frame.
    if (dropping_) {
      closeWith(websocket::close_code::policy_error, "too slow: dropped");
      return;
    }
    if (subscriptions_.empty()) return;
    const auto now = Clock::now();
    // Spaces out the flushes. With a period of 100 ms and a flush at 0, a change at 30 arms the
    // timer for 100 and one at 60 finds it armed; both go out together at 100. `next_flush_`
    // starts at the clock's epoch, so the first flush does not wait.
    if (now < next_flush_) {
      if (!flush_armed_) {
        flush_armed_ = true;
        flush_timer_.expires_at(next_flush_);
        flush_timer_.async_wait([self = shared_from_this()](beast::error_code error) {
          self->flush_armed_ = false;
          if (!error) self->kick();
        });
      }
      return;
    }
    std::vector<std::string> frames = dueFrames();
    // Returns before `next_flush_` moves, so the next change after a quiet time is sent at once.
    if (frames.empty()) return;
    next_flush_ = now + server_.options_.flush_period;
    // `replies_` is empty at this point, so the first frame is written now and the others follow
    // in order, one per completed write. While they wait they count towards the limit in `reply`.
    for (std::size_t i = 1; i < frames.size(); ++i)
      replies_.push_back({std::move(frames[i]), true});
    write(std::move(frames.front()), true);
  }

  // checkStall(now): drops the client when its write has waited past the limit.
  void checkStall(Clock::time_point now) {
    // `watch` calls this every 250 ms, so a stall is noticed up to that much after the limit.
    // `dropping_` keeps a client from being dropped twice.
    if (writing_ && !dropping_ && !closed_ && now - write_started_ > server_.options_.stall_limit)
      drop("it took more than " + std::to_string(server_.options_.stall_limit.count()) +
           " ms to take one message");
  }

 private:
  // One waiting message; `binary` selects a binary frame for link data and time, or a text frame
  // for JSON.
  struct Reply {
    std::string data;
    bool binary;
  };

  void onAccepted(beast::error_code error, bool offered) {
    // Returning without a new operation leaves no handler to own the session, which ends it and
    // frees its slot.
    if (error || server_.stopping_) return;
    if (!offered)
      return closeWith(websocket::close_code::protocol_error,
                       std::string("ask for the subprotocol ") + kViewSubprotocol);
    if (slot_.over())
      return closeWith(websocket::close_code::try_again_later,
                       "too many connections (the limit is " +
                           std::to_string(server_.options_.max_connections) + "); try again later");
    // Joins the list only now, so `publish` does not wake a client whose handshake is unfinished
    // or refused. The first reply starts a write and the second waits behind it.
    server_.sessions_.push_back(shared_from_this());
    reply(server_.server_info_);
    reply(server_.advertise_);
    read();
  }

  // Reads a piece, not a whole message, which lets `onRead` check the size between pieces. One
  // read is pending at a time.
  void read() {
    ws_.async_read_some(
        incoming_, kReadChunk,
        [self = shared_from_this()](beast::error_code error, std::size_t) { self->onRead(error); });
  }

  void onRead(beast::error_code error) {
    // A failed read ends the session: nothing is written after it, so no timer keeps it alive.
    if (error) {
      closed_ = true;
      flush_timer_.cancel();
      return;
    }
    if (closed_) return;
    // Checked after each piece, so the buffer exceeds the limit by no more than one `kReadChunk`
    // before the client is closed.
    if (incoming_.size() > kMaxClientMessage)
      return closeWith(websocket::close_code::too_big,
                       "messages are limited to " + std::to_string(kMaxClientMessage) + " bytes");
    if (!ws_.is_message_done()) return read();
    if (!ws_.got_text()) {
      reply(statusMessage(2, "binary messages are not served: this server takes no publishing"));
    } else {
      try {
        // Parsing finishes before `handle` changes anything, so a malformed entry refuses the
        // whole message. The session stays open after a refusal.
        handle(parseClientMessage(beast::buffers_to_string(incoming_.data())));
      } catch (const ClientMessageError& refused) {
        reply(statusMessage(2, refused.what()));
      }
    }
    incoming_.consume(incoming_.size());
    // A reply above may have called `drop`; a client being dropped is not read any further.
    if (!dropping_) read();
  }

  // Entries are judged one by one: an unknown channel or a taken id costs a status reply while the
  // rest of the list still takes effect. Unsubscribing [7, 7] removes 7 and then warns that there
  // is no subscription 7.
  void handle(const ClientRequest& request) {
    switch (request.op) {
      case ClientRequest::Op::Subscribe:
        for (const ClientRequest::Subscription& subscription : request.subscriptions) {
          if (subscription.channel != server_.options_.channel.id) {
            reply(statusMessage(2, "there is no channel " + std::to_string(subscription.channel) +
                                       " (channel " + std::to_string(server_.options_.channel.id) +
                                       " is " + server_.options_.channel.topic + ")"));
          } else if (std::find(subscriptions_.begin(), subscriptions_.end(), subscription.id) !=
                     subscriptions_.end()) {
            reply(statusMessage(
                2, "subscription id " + std::to_string(subscription.id) + " is taken"));
          } else {
            // Must come before the id is added, as the empty list is what marks a first
            // subscription. A later one joins the running stream at its present version.
            if (subscriptions_.empty()) startStream();
            subscriptions_.push_back(subscription.id);
          }
        }
        break;
      case ClientRequest::Op::Unsubscribe:
        for (uint32_t id : request.unsubscriptions) {
          const auto found = std::find(subscriptions_.begin(), subscriptions_.end(), id);
          if (found == subscriptions_.end())
            reply(statusMessage(1, "there is no subscription " + std::to_string(id)));
          else
            subscriptions_.erase(found);
        }
        break;
      case ClientRequest::Op::Seek: {
        const auto& recording = server_.options_.recording;
        if (!recording) {
          reply(statusMessage(2, "vorn.seek needs a recording: this server shows live frames"));
          break;
        }
        // A time outside the recording is moved to its nearer end: with a range of 100 to 200, a
        // seek to 250 shows 200. A newer seek overwrites one not sent yet, so quick dragging costs
        // one answer per flush.
        seek_ns_ = std::clamp(request.seek_ns, recording->start_ns, recording->end_ns);
        break;
      }
    }
    // Starts the stream for a new subscription or seek; without it a recording, which has no
    // `publish` to wake it, would stay silent.
    kick();
  }

  // startStream(): a first subscription is sent every link, or the recording at its start.
  void startStream() {
    // Version 0 makes `changedSince` start from the beginning, also for a client that unsubscribed
    // from everything and came back.
    seen_version_ = 0;
    // A seek that arrived before the first subscription is kept and not replaced by the start.
    if (server_.options_.recording && !seek_ns_) seek_ns_ = server_.options_.recording->start_ns;
  }

  // dueFrames(): the frames of the links changed since the last flush, one per subscription;
  // for a recording, the time and links of the newest seek.
  std::vector<std::string> dueFrames() {
    std::vector<ViewLink> links;
    int64_t timestamp_ns = 0;
    std::vector<std::string> frames;
    if (const auto& recording = server_.options_.recording) {
      if (!seek_ns_) return frames;
      timestamp_ns = *seek_ns_;
      // Taken out so that one seek is answered once; later kicks find nothing due.
      seek_ns_.reset();
      links = recording->linksAt(timestamp_ns);
      frames.push_back(timeFrame(timestamp_ns));
    } else {
      // The version advances as the frames are built, so the caller has to send them. Links that
      // changed several times since the last flush are not queued here, which is how a slow client
      // skips old states.
      seen_version_ = server_.links_.changedSince(seen_version_, links, &timestamp_ns);
      if (links.empty()) return frames;
    }
    // Serialized once and copied behind each subscription's own header. Subscriptions 7 and 9 give
    // two frames live and three for a recording, where the time frame comes first.
    const std::string payload = frameTransformsMessage(links);
    for (uint32_t subscription : subscriptions_)
      frames.push_back(messageDataFrame(subscription, timestamp_ns, payload));
    return frames;
  }

  void reply(std::string text) {
    if (dropping_ || closed_) return;
    // With 256 replies waiting, the next one drops the client. The message being written sits in
    // `outgoing_` and is not counted.
    if (replies_.size() >= kMaxWaitingReplies) {
      drop("it left more than " + std::to_string(kMaxWaitingReplies) + " replies unread");
      return;
    }
    replies_.push_back({std::move(text), false});
    kick();
  }

  void write(std::string data, bool binary) {
    writing_ = true;
    write_started_ = Clock::now();
    // The stream reads from this buffer until the write completes, so the data lives in a member
    // and must not be touched before the handler runs.
    outgoing_ = std::move(data);
    ws_.binary(binary);
    ws_.async_write(net::buffer(outgoing_),
                    [self = shared_from_this()](beast::error_code error, std::size_t) {
                      self->writing_ = false;
                      if (error) {
                        self->closed_ = true;
                        return;
                      }
                      self->kick();
                    });
  }

  // drop(why): tells the client, if it still reads, and closes; cuts it off after a grace.
  void drop(const std::string& why) {
    dropping_ = true;
    std::fprintf(stderr, "vorn view: dropped %s: %s\n", peer_.c_str(), why.c_str());
    // Clears the waiting messages but not `outgoing_`, which a running write may still be using.
    replies_.clear();
    replies_.push_back({statusMessage(2, "dropped: " + why), false});
    cut_timer_.expires_after(kDropGrace);
    cut_timer_.async_wait([self = shared_from_this()](beast::error_code error) {
      if (!error) self->cut();
    });
    kick();
  }

  void closeWith(websocket::close_code code, const std::string& reason) {
    // Set before the close starts, so `kick` writes no data after the close frame. WebSocket
    // limits the reason to 123 bytes, so the texts passed here must stay short.
    closed_ = true;
    ws_.async_close(websocket::close_reason(code, reason),
                    [self = shared_from_this()](beast::error_code) { self->cut_timer_.cancel(); });
  }

  ViewServer::Impl& server_;
  websocket::stream<beast::tcp_stream> ws_;
  Slot slot_;
  std::string peer_;
  http::request<http::string_body> request_;
  beast::flat_buffer incoming_;
  std::string outgoing_;
  std::deque<Reply> replies_;
  std::vector<uint32_t> subscriptions_;
  uint64_t seen_version_ = 0;
  // The seek still to be answered; empty for live frames and once `dueFrames` has taken it.
  std::optional<int64_t> seek_ns_;
  net::steady_timer flush_timer_;
  net::steady_timer cut_timer_;
  Clock::time_point next_flush_;
  Clock::time_point write_started_;
  bool flush_armed_ = false;
  bool writing_ = false;
  // The client is being dropped but may still get its last status; `closed_` means that nothing
  // more is written at all.
  bool dropping_ = false;
  bool closed_ = false;
};

namespace {

// A connection until its request is read: a page file, or the start of a WebSocket session.
class HttpConnection : public Connection, public std::enable_shared_from_this<HttpConnection> {
 public:
  HttpConnection(ViewServer::Impl& server, tcp::socket socket)
      : server_(server), stream_(std::move(socket)), slot_(server) {}

  void start() {
    parser_.header_limit(16 * 1024);
    parser_.body_limit(kMaxClientMessage);
    stream_.expires_after(kRequestTimeout);
    http::async_read(
        stream_, buffer_, parser_,
        [self = shared_from_this()](beast::error_code error, std::size_t) { self->onRead(error); });
  }

  void cut() override { stream_.close(); }

 private:
  void onRead(beast::error_code error) {
    if (error || server_.stopping_) return;
    http::request<http::string_body> request = parser_.release();
    if (websocket::is_upgrade(request)) {
      // The WebSocket stream keeps its own timeouts; the deadline set for reading the request
      // would otherwise still be running against the session.
      stream_.expires_never();
      auto session = std::make_shared<Session>(server_, std::move(stream_), std::move(slot_));
      // Listed before the handshake, so that stopping the server cuts it even then. This
      // `HttpConnection` ends with the handler, as nothing else holds it.
      server_.open_.push_back(session);
      session->start(std::move(request));
      return;
    }
    respond(request);
  }

  void respond(const http::request<http::string_body>& request) {
    // Shared with the completion handler, because the write refers to the response until it is
    // done.
    auto response = std::make_shared<http::response<http::string_body>>();
    response->version(request.version());
    response->set(http::field::server, "vorn view");
    response->keep_alive(false);
    // Cuts off a query or fragment: "/app.js?v=2" looks up "/app.js". The rest must equal a key of
    // `page_` exactly.
    std::string path(request.target().substr(0, request.target().find_first_of("?#")));
    if (path == "/") path = "/index.html";
    const auto file = server_.page_.find(path);
    if (slot_.over()) {
      answer(*response, http::status::service_unavailable, "too many connections; try again\n");
    } else if (request.method() != http::verb::get && request.method() != http::verb::head) {
      answer(*response, http::status::method_not_allowed, "only GET is served\n");
    } else if (file != server_.page_.end()) {
      response->result(http::status::ok);
      response->set(http::field::content_type, file->second.type);
      response->set(http::field::cache_control, "no-cache");
      if (request.method() == http::verb::get) response->body() = file->second.content;
    } else {
      answer(*response, http::status::not_found,
             server_.page_.empty() ? "this vorn has no page installed; the WebSocket works\n"
                                   : "no such file\n");
    }
    response->prepare_payload();
    http::async_write(stream_, *response,
                      [self = shared_from_this(), response](beast::error_code, std::size_t) {
                        beast::error_code ignored;
                        self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
                      });
  }

  static void answer(http::response<http::string_body>& response, http::status status,
                     const std::string& text) {
    response.result(status);
    response.set(http::field::content_type, "text/plain; charset=utf-8");
    response.body() = text;
  }

  ViewServer::Impl& server_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request_parser<http::string_body> parser_;
  Slot slot_;
};

}  // namespace

// Keeps one accept pending and starts the next when it completes. After an error the next attempt
// comes from the timer instead.
void ViewServer::Impl::accept() {
  acceptor_.async_accept([this](beast::error_code error, tcp::socket socket) {
    if (stopping_ || error == net::error::operation_aborted) return;
    if (error) {
      // Out of descriptors, say: try again shortly rather than spin.
      retry_timer_.expires_after(100ms);
      retry_timer_.async_wait([this](beast::error_code waited) {
        if (!waited) accept();
      });
      return;
    }
    // Past twice the limit a connection is not even answered: a flood costs no more than that.
    if (connections_ < 2 * options_.max_connections) {
      auto connection = std::make_shared<HttpConnection>(*this, std::move(socket));
      open_.push_back(connection);
      connection->start();
    }
    accept();
  });
}

void ViewServer::Impl::watch() {
  watch_timer_.expires_after(kWatchPeriod);
  watch_timer_.async_wait([this](beast::error_code error) {
    if (error) return;
    const auto now = Clock::now();
    for (const std::weak_ptr<Session>& entry : sessions_)
      if (const auto session = entry.lock()) session->checkStall(now);
    const auto expired = [](const auto& entry) { return entry.expired(); };
    // Removing expired entries here keeps both lists from growing with every connection ever made.
    sessions_.erase(std::remove_if(sessions_.begin(), sessions_.end(), expired), sessions_.end());
    open_.erase(std::remove_if(open_.begin(), open_.end(), expired), open_.end());
    watch();
  });
}

void ViewServer::Impl::publish(const vorn::dds::ReceivedBatch& batch) {
  // Leaves early if the batch changed nothing, or if a queued wake-up will pick the change up
  // anyway.
  if (!links_.update(batch) || wake_posted_.exchange(true)) return;
  net::post(io_, [this] {
    // Cleared before the sessions look at `links_`: an update that comes during the loop then
    // posts a new wake-up. Cleared afterwards, such an update could go unsent until the next one.
    wake_posted_ = false;
    for (const std::weak_ptr<Session>& entry : sessions_)
      if (const auto session = entry.lock()) session->kick();
  });
}

ViewServer::ViewServer(ViewServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

// Defined here, where `Impl` is a complete type, as the owning pointer needs it to be. Destroying
// `impl_` stops the server's thread.
ViewServer::~ViewServer() = default;

uint16_t ViewServer::port() const { return impl_->port_; }

std::size_t ViewServer::pageFiles() const { return impl_->page_.size(); }

void ViewServer::publish(const vorn::dds::ReceivedBatch& batch) { impl_->publish(batch); }

}  // namespace vorn_tools
