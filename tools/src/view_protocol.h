// The messages of the WebSocket protocol `vorn view` speaks: subprotocol "foxglove.websocket.v1"
// with JSON encoding, one channel of `foxglove.FrameTransforms`.
//
// Client to server, as text frames of JSON objects with an "op" member:
//   {"op":"subscribe","subscriptions":[{"id":S,"channelId":C}, ...]}
//   {"op":"unsubscribe","subscriptionIds":[S, ...]}
//   {"op":"vorn.seek","time":{"sec":S,"nsec":N}}    this server's own, for a recording: the
//       client is sent every link as it was at that time
// Anything else (not JSON, not an object, another op, a member of the wrong type) is refused
// with a `ClientMessageError` whose text goes back to the client in a status message.
//
// Server to client: "serverInfo", "advertise" and "status" as text frames, and binary frames of
// message data (opcode 1, subscription id as uint32, timestamp in nanoseconds as uint64, both
// little-endian, then the JSON message) and of time (opcode 2, nanoseconds as uint64).
//
// A `foxglove.FrameTransforms` message holds one entry per link. Each entry carries one member
// beyond the schema, "static": true for a link sent as static, which the schema's readers pass
// over (it allows further members) and vorn's page draws in grey.
#ifndef VORN_TOOLS_VIEW_PROTOCOL_H
#define VORN_TOOLS_VIEW_PROTOCOL_H

#include <cstdint>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vorn/transform_msgs.h"

namespace vorn_tools {

// The subprotocol a client must ask for.
inline constexpr const char* kViewSubprotocol = "foxglove.websocket.v1";

// A client message that cannot be served; `what()` says why, for the status message.
class ClientMessageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One request of a client, as parsed.
struct ClientRequest {
  enum class Op { Subscribe, Unsubscribe, Seek };
  // A subscription id and the channel it asks for.
  struct Subscription {
    uint32_t id;
    uint32_t channel;
  };
  Op op = Op::Subscribe;
  std::vector<Subscription> subscriptions;  // Subscribe
  std::vector<uint32_t> unsubscriptions;    // Unsubscribe
  int64_t seek_ns = 0;                      // Seek: nanoseconds since the epoch, not negative
};

// parseClientMessage(text): the request of one text frame. Throws `ClientMessageError`.
ClientRequest parseClientMessage(std::string_view text);

// One link as the page and other clients are sent it.
struct ViewLink {
  vorn::TransformStampedMsg transform;
  bool is_static = false;
};

// The channel this server offers.
struct ViewChannel {
  uint32_t id = 1;
  std::string topic;
  std::string schema;  // the JSON schema of foxglove.FrameTransforms
};

// The messages the server sends, each as the frame's payload.
std::string serverInfoMessage(const std::string& name, const std::vector<std::string>& capabilities,
                              const std::map<std::string, std::string>& metadata);
std::string advertiseMessage(const ViewChannel& channel);
// statusMessage(level, text): level 0 info, 1 warning, 2 error.
std::string statusMessage(int level, const std::string& text);
std::string frameTransformsMessage(const std::vector<ViewLink>& links);
std::string messageDataFrame(uint32_t subscription, int64_t timestamp_ns, std::string_view payload);
std::string timeFrame(int64_t timestamp_ns);

}  // namespace vorn_tools

#endif  // VORN_TOOLS_VIEW_PROTOCOL_H
