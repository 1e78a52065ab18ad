/*
 * Prints each console_bridge message as one flushed line: `log` turns the level into a word, has
 * `oneLine` fold the text, and writes both to the stream chosen at construction.
 */
#include "log_output.h"

namespace vorn_tools {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

const char* levelName(console_bridge::LogLevel level) {
  switch (level) {
    case console_bridge::CONSOLE_BRIDGE_LOG_DEBUG:
      return "debug";
    case console_bridge::CONSOLE_BRIDGE_LOG_INFO:
      return "info";
    case console_bridge::CONSOLE_BRIDGE_LOG_WARN:
      return "warning";
    // Errors land here, as does a level with no case of its own.
    default:
      return "error";
  }
}

}  // namespace

std::string oneLine(const std::string& text) {
  std::string line;
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    std::size_t first = at;
    std::size_t last = end == std::string::npos ? text.size() : end;
    while (first < last && isBlank(text[first])) ++first;
    while (last > first && isBlank(text[last - 1])) --last;
    // A line of blanks alone adds nothing, so "a \n\n b" gives "a b" with a single space.
    if (first < last) line += (line.empty() ? "" : " ") + text.substr(first, last - first);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return line;
}

CommandLog::CommandLog(std::FILE* stream) : stream_(stream) {
  console_bridge::useOutputHandler(this);
}

CommandLog::~CommandLog() { console_bridge::restorePreviousOutputHandler(); }

void CommandLog::log(const std::string& text, console_bridge::LogLevel level,
                     const char* /*filename*/, int /*line*/) {
  std::fprintf(stream_, "vorn: %s: %s\n", levelName(level), oneLine(text).c_str());
  // A buffered stream could otherwise hold the line back until later output.
  std::fflush(stream_);
}

}  // namespace vorn_tools
