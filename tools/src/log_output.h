// Library log messages as the command shows them.
//
// The libraries report what they refuse or cannot do through console_bridge, whose default
// handler prints the C++ source file and line of every message: noise to a user of the command.
// While a `CommandLog` lives, every message is instead one line on stderr, "vorn: LEVEL: TEXT"
// (LEVEL one of debug, info, warning, error), its text joined onto that line. The handler in use
// before is restored when it ends.
//
//   int main() {
//     vorn_tools::CommandLog log;   // first, so that it outlives everything that may log
//     ...
//   }
#ifndef VORN_TOOLS_LOG_OUTPUT_H
#define VORN_TOOLS_LOG_OUTPUT_H

#include <cstdio>
#include <string>

#include <console_bridge/console.h>

namespace vorn_tools {

// oneLine(text): `text` on one line: each line break, with the blanks around it, becomes one
// space, and blanks at either end are dropped.
std::string oneLine(const std::string& text);

// The command's console_bridge output handler, installed for the object's lifetime.
class CommandLog : public console_bridge::OutputHandler {
 public:
  explicit CommandLog(std::FILE* stream = stderr);
  ~CommandLog() override;
  CommandLog(const CommandLog&) = delete;
  CommandLog& operator=(const CommandLog&) = delete;

  // log(text, level, filename, line): writes "vorn: LEVEL: TEXT"; the source place is dropped.
  void log(const std::string& text, console_bridge::LogLevel level, const char* filename,
           int line) override;

 private:
  std::FILE* stream_;
};

}  // namespace vorn_tools

#endif  // VORN_TOOLS_LOG_OUTPUT_H
