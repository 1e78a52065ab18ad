// Progress of long work on the error stream.
//
// A `Progress` counts work done out of a known total. Work that ends within half a second shows
// nothing. Longer work, on a terminal, redraws one bar in place at most ten times a second; when
// the error stream is not a terminal (a log, a pipe) it writes a plain line at every tenth of the
// way instead, so that a log shows the work advancing without a flood of carriage returns.
// `finish` shows the final count, if anything was shown before.
//
//   vorn_tools::Progress progress("import", lines.size(), "lines");
//   for (...) { ...; progress.advance(1); }
//   progress.finish();
#ifndef VORN_TOOLS_PROGRESS_H
#define VORN_TOOLS_PROGRESS_H

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace vorn_tools {

// Work counted against a total, shown on stderr.
class Progress {
 public:
  // Progress(what, total, unit): the work named `what`, `total` items of `unit` (e.g. "lines").
  // A total of 0 shows nothing.
  Progress(std::string what, uint64_t total, std::string unit, std::FILE* stream = stderr);
  // Finishes the display if `finish` was not called.
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // advance(items): counts `items` more done; cheap enough to call once per item.
  void advance(uint64_t items) {
    done_ += items;
    if (done_ >= next_check_) show();
  }

  // finish(): shows the final count and ends the line.
  void finish();

 private:
  void show();
  void draw(bool final);

  std::string what_;
  std::string unit_;
  std::FILE* stream_;
  uint64_t total_;
  uint64_t done_ = 0;
  uint64_t next_check_ = 0;
  bool terminal_;
  bool finished_ = false;
  bool shown_ = false;
  int tenths_shown_ = 0;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_;
};

}  // namespace vorn_tools

#endif  // VORN_TOOLS_PROGRESS_H
