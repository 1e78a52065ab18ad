/*
 * Turns a client's text frames into `ClientRequest` values and builds the JSON and binary payloads
 * that go back. Parsing starts in `parseClientMessage`, which checks the outer shape, reads "op"
 * and hands over to one parser per op; these share small helpers that check a member and its type.
 * A refusal is thrown as `ClientMessageError`, so a caller gets a complete request or an error
 * text, not half a request. The builders keep no state between calls.
 */
#include "view_protocol.h"

#include <limits>

#include <nlohmann/json.hpp>

#include "nanoseconds.h"

namespace vorn_tools {

namespace {

using Json = nlohmann::json;

// The result refers into `object` and must not outlive it. A value that is not an object has no
// members to find, so it ends in the same error as an absent name.
const Json& member(const Json& object, const char* name, const char* op) {
  const auto found = object.find(name);
  if (found == object.end())
    throw ClientMessageError(std::string("'") + op + "' needs the member '" + name + "'");
  return *found;
}

// unsigned32(value, what): `value` as an id of the protocol, a whole number that fits 32 bits.
uint32_t unsigned32(const Json& value, const char* what) {
  // The type test comes first, because reading a number out of a string would throw the JSON
  // library's own exception. It refuses -1 and 1.0; the second test refuses 4294967296, one past
  // the largest uint32_t.
  if (!value.is_number_unsigned() || value.get<uint64_t>() > std::numeric_limits<uint32_t>::max())
    throw ClientMessageError(std::string(what) + " must be a whole number from 0 to 4294967295");
  return static_cast<uint32_t>(value.get<uint64_t>());
}

const Json& arrayMember(const Json& object, const char* name, const char* op) {
  const Json& array = member(object, name, op);
  if (!array.is_array())
    throw ClientMessageError(std::string("'") + name + "' of '" + op + "' must be an array");
  return array;
}

ClientRequest parseSubscribe(const Json& message) {
  ClientRequest request;
  request.op = ClientRequest::Op::Subscribe;
  // An empty array is accepted and gives a request without subscriptions. One bad entry throws and
  // so discards the entries read before it.
  for (const Json& entry : arrayMember(message, "subscriptions", "subscribe")) {
    if (!entry.is_object())
      throw ClientMessageError("each subscription must be an object with 'id' and 'channelId'");
    request.subscriptions.push_back(
        {unsigned32(member(entry, "id", "subscribe"), "'id'"),
         unsigned32(member(entry, "channelId", "subscribe"), "'channelId'")});
  }
  return request;
}

ClientRequest parseUnsubscribe(const Json& message) {
  ClientRequest request;
  request.op = ClientRequest::Op::Unsubscribe;
  for (const Json& id : arrayMember(message, "subscriptionIds", "unsubscribe"))
    request.unsubscriptions.push_back(unsigned32(id, "a subscription id"));
  return request;
}

ClientRequest parseSeek(const Json& message) {
  const Json& time = member(message, "time", "vorn.seek");
  if (!time.is_object())
    throw ClientMessageError("'time' of 'vorn.seek' must be an object with 'sec' and 'nsec'");
  const uint32_t sec = unsigned32(member(time, "sec", "vorn.seek"), "'sec'");
  const uint32_t nsec = unsigned32(member(time, "nsec", "vorn.seek"), "'nsec'");
  // The bound keeps `nsec` a true fraction of a second. The largest time, 4294967295 s and
  // 999999999 ns, is about 4.29e18 ns and fits an int64_t, which ends near 9.22e18.
  if (nsec >= 1000000000u) throw ClientMessageError("'nsec' must be below 1000000000");
  ClientRequest request;
  request.op = ClientRequest::Op::Seek;
  request.seek_ns = toNanoseconds(vorn::Time(sec, nsec));
  return request;
}

Json timeJson(vorn::Time stamp) { return Json{{"sec", stamp.sec}, {"nsec", stamp.nsec}}; }

// Appends the low `bytes` bytes of `value`, lowest first, whatever the byte order of the machine:
// 258 in 4 bytes becomes 02 01 00 00.
void putLittleEndian(std::string& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
}

}  // namespace

ClientRequest parseClientMessage(std::string_view text) {
  // Nesting deeper than any message of the protocol is refused before it costs a deep recursion.
  const auto shallow = [](int depth, Json::parse_event_t, Json&) {
    // This type is not a `Json::exception`, so it passes the catch below with its own text. The
    // outer object is at depth 0 and the "id" of a subscription at depth 3.
    if (depth > 8) throw ClientMessageError("the message nests deeper than any message here");
    return true;
  };
  Json message;
  try {
    message = Json::parse(text.begin(), text.end(), shallow);
  } catch (const Json::exception& e) {
    throw ClientMessageError(std::string("the message is not JSON: ") + e.what());
  }
  if (!message.is_object()) throw ClientMessageError("the message must be a JSON object");
  const auto op = message.find("op");
  if (op == message.end() || !op->is_string())
    throw ClientMessageError("the message has no 'op' string");
  const std::string& name = op->get_ref<const std::string&>();
  if (name == "subscribe") return parseSubscribe(message);
  if (name == "unsubscribe") return parseUnsubscribe(message);
  if (name == "vorn.seek") return parseSeek(message);
  // Only the first 64 bytes of the client's op are echoed. The cut may split a multi-byte
  // character, which `statusMessage` copes with by replacing broken UTF-8.
  throw ClientMessageError("'" + name.substr(0, 64) +
                           "' is not an op this server offers (it offers subscribe, unsubscribe "
                           "and vorn.seek)");
}

std::string serverInfoMessage(const std::string& name, const std::vector<std::string>& capabilities,
                              const std::map<std::string, std::string>& metadata) {
  return Json{{"op", "serverInfo"},
              {"name", name},
              {"capabilities", capabilities},
              {"supportedEncodings", {"json"}},
              {"metadata", metadata}}
      .dump();
}

std::string advertiseMessage(const ViewChannel& channel) {
  // The braces around the channel's members make an object, and the pair around that makes an
  // array of one element. Without the outer pair "channels" would be an object.
  return Json{{"op", "advertise"},
              {"channels",
               {{{"id", channel.id},
                 {"topic", channel.topic},
                 {"encoding", "json"},
                 {"schemaName", "foxglove.FrameTransforms"},
                 {"schema", channel.schema},
                 {"schemaEncoding", "jsonschema"}}}}}
      .dump();
}

std::string statusMessage(int level, const std::string& text) {
  // The text may quote bytes a client sent, so invalid UTF-8 is replaced; a strict dump would
  // throw here.
  return Json{{"op", "status"}, {"level", level}, {"message", text}}.dump(
      -1, ' ', false, Json::error_handler_t::replace);
}

std::string frameTransformsMessage(const std::vector<ViewLink>& links) {
  // Starts as an array so that no links give [] and not null.
  Json transforms = Json::array();
  for (const ViewLink& link : links) {
    const vorn::TransformStampedMsg& t = link.transform;
    Json entry{{"timestamp", timeJson(t.header.stamp)},
               {"parent_frame_id", t.header.frame_id},
               {"child_frame_id", t.child_frame_id},
               {"translation",
                {{"x", t.transform.translation.x},
                 {"y", t.transform.translation.y},
                 {"z", t.transform.translation.z}}},
               {"rotation",
                {{"x", t.transform.rotation.x},
                 {"y", t.transform.rotation.y},
                 {"z", t.transform.rotation.z},
                 {"w", t.transform.rotation.w}}}};
    if (link.is_static) entry["static"] = true;
    transforms.push_back(std::move(entry));
  }
  // Frame names are whatever a sender chose: bytes that are not UTF-8 are replaced, not thrown.
  return Json{{"transforms", std::move(transforms)}}.dump(-1, ' ', false,
                                                          Json::error_handler_t::replace);
}

std::string messageDataFrame(uint32_t subscription, int64_t timestamp_ns,
                             std::string_view payload) {
  std::string frame;
  // The header takes 13 bytes: 1 of opcode, 4 of subscription id and 8 of timestamp. For
  // subscription 7 the frame begins 01 07 00 00 00.
  frame.reserve(13 + payload.size());
  putLittleEndian(frame, 1, 1);
  putLittleEndian(frame, subscription, 4);
  putLittleEndian(frame, static_cast<uint64_t>(timestamp_ns), 8);
  frame.append(payload);
  return frame;
}

std::string timeFrame(int64_t timestamp_ns) {
  std::string frame;
  // A time frame is 9 bytes long and names no subscription, so one is enough for a client with
  // several.
  putLittleEndian(frame, 2, 1);
  putLittleEndian(frame, static_cast<uint64_t>(timestamp_ns), 8);
  return frame;
}

}  // namespace vorn_tools
