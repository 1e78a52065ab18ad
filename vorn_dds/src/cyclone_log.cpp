/*
 * Takes each line Cyclone logs, strips its header and trailing blanks, and passes it to
 * console_bridge at a matching level. Lines reporting a failed deserialization branch off first:
 * the writer's id is cut from the text and looked up in a process-wide record, so a repeat ends
 * there silently.
 */
#include "cyclone_log.h"

#include <console_bridge/console.h>
#include <dds/dds.h>

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "intake.h"

namespace vorn::dds::detail {

namespace {

// firstRefusalOf(writer): true the first time `writer` is named, in bounded memory.
bool firstRefusalOf(const std::string& writer) {
  static std::mutex mutex;
  // Shared by every thread that logs, hence the mutex. The fault text is constant, so the writer
  // alone decides what counts as a repeat.
  static ReportedFaults reported;
  std::lock_guard<std::mutex> lock(mutex);
  return reported.first(writer, "refused on arrival");
}

void forward(void*, const dds_log_data_t* data) {
  std::string_view text(data->message, data->size);
  if (data->hdrsize <= text.size()) text.remove_prefix(data->hdrsize);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  // The trimmed view need not end in a NUL, so it is printed through "%.*s", which takes its
  // length as an int.
  const int length = static_cast<int>(text.size());
  // "data(application, vendor 1.16): 110911e:c9b603fe:78d93877:103 #2: deserialization
  // vorn_transforms/vorn_wire::TransformBatch failed (for reasons unknown)"
  if (text.find("deserialization") != std::string_view::npos &&
      text.find("failed") != std::string_view::npos) {
    // From the sample line above this cuts "110911e:c9b603fe:78d93877:103". If either mark is
    // absent the writer becomes "unknown", and all such lines share one report.
    const std::size_t begin = text.find("): ");
    const std::size_t end = begin == std::string_view::npos ? begin : text.find(" #", begin);
    const std::string writer = end == std::string_view::npos
                                   ? std::string("unknown")
                                   : std::string(text.substr(begin + 3, end - begin - 3));
    if (firstRefusalOf(writer)) {
      CONSOLE_BRIDGE_logError(
          "vorn_dds: DDS refused samples of writer %s on arrival, which break the bounds of the "
          "wire types or are damaged; each counts as a gap of its sender (reported once per "
          "writer): %.*s",
          writer.c_str(), length, text.data());
    }
    return;
  }
  if ((data->priority & (DDS_LC_FATAL | DDS_LC_ERROR)) != 0) {
    CONSOLE_BRIDGE_logError("cyclonedds: %.*s", length, text.data());
  } else if ((data->priority & DDS_LC_WARNING) != 0) {
    CONSOLE_BRIDGE_logWarn("cyclonedds: %.*s", length, text.data());
  } else {
    CONSOLE_BRIDGE_logInform("cyclonedds: %.*s", length, text.data());
  }
}

}  // namespace

void routeCycloneLog() {
  static std::once_flag once;
  std::call_once(once, [] { dds_set_log_sink(&forward, nullptr); });
}

}  // namespace vorn::dds::detail
