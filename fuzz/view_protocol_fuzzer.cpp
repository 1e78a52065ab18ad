// Client messages as `vorn view` parses them: any bytes either give a request or are refused
// with a ClientMessageError, whose text the server sends back in a status message; nothing else
// escapes. A request keeps the promises of the protocol: a seek within the 32-bit seconds and
// below a second of nanoseconds. Whatever bytes a client or a sender's frame names hold, the
// server's own messages are written without throwing, as valid JSON.
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "view_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string reply;
  try {
    const vorn_tools::ClientRequest request = vorn_tools::parseClientMessage(text);
    if (request.op == vorn_tools::ClientRequest::Op::Seek)
      vorn_fuzz::check(request.seek_ns >= 0 && request.seek_ns < (int64_t{1} << 32) * 1000000000,
                       "a seek outside the stamps a Time holds");
    vorn_fuzz::check(
        request.op == vorn_tools::ClientRequest::Op::Subscribe || request.subscriptions.empty(),
        "subscriptions on a request that is no subscribe");
    reply = vorn_tools::statusMessage(0, "served");
  } catch (const vorn_tools::ClientMessageError& refused) {
    reply = vorn_tools::statusMessage(2, refused.what());
  }
  vorn_fuzz::check(nlohmann::json::accept(reply), "a status message is not JSON");

  vorn_tools::ViewLink link;
  link.transform.header.seq = 0;
  link.transform.header.frame_id = text;
  link.transform.child_frame_id = text.substr(0, size / 2);
  link.transform.transform = {{0.0, -0.0, 1e308}, {0.0, 0.0, 0.0, 1.0}};
  vorn_fuzz::check(nlohmann::json::accept(vorn_tools::frameTransformsMessage({link})),
                   "a message of transforms is not JSON");
  return 0;
}
