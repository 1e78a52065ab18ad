/*
 * Shows how far counted work has come, as a bar on a terminal or as lines elsewhere. `advance`
 * calls `show` only when the count reaches `next_check_`; `show` then decides by clock and stream
 * whether to `draw`. `finish`, also run by the destructor, acts once and draws only if something
 * was shown before.
 */
#include "progress.h"

#include <unistd.h>

#include <algorithm>

namespace vorn_tools {

namespace {
constexpr int kBarWidth = 30;
constexpr auto kRedrawInterval = std::chrono::milliseconds(100);
constexpr auto kQuietStart = std::chrono::milliseconds(500);
}  // namespace

Progress::Progress(std::string what, uint64_t total, std::string unit, std::FILE* stream)
    : what_(std::move(what)),
      unit_(std::move(unit)),
      stream_(stream),
      total_(total),
      terminal_(isatty(fileno(stream)) == 1),
      start_(std::chrono::steady_clock::now()),
      last_draw_(start_ - kRedrawInterval) {
  // Checking the clock on every item would cost more than most items; a check every
  // thousandth of the work is often enough for a smooth bar.
  next_check_ = std::max<uint64_t>(1, total_ / 1000);
  // Counting as finished keeps `show` and `draw` from dividing by a total of 0.
  if (total_ == 0) finished_ = true;
}

Progress::~Progress() { finish(); }

void Progress::finish() {
  if (finished_) return;
  finished_ = true;
  done_ = total_;
  if (shown_) draw(true);
}

void Progress::show() {
  // Moved on before the early returns, so a skipped drawing also waits for the next step: with a
  // total of 5000, the check at 5 sets 10.
  next_check_ = done_ + std::max<uint64_t>(1, total_ / 1000);
  if (finished_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - start_ < kQuietStart) return;
  if (terminal_) {
    if (now - last_draw_ < kRedrawInterval) return;
    last_draw_ = now;
    draw(false);
    return;
  }
  const int tenths = static_cast<int>(std::min<uint64_t>(done_, total_) * 10 / total_);
  // 370 of 1000 gives 3, written once. The tenth tenth is left to `finish`.
  if (tenths > tenths_shown_ && tenths < 10) {
    tenths_shown_ = tenths;
    draw(false);
  }
}

void Progress::draw(bool final) {
  shown_ = true;
  const uint64_t done = std::min(done_, total_);
  const int percent = static_cast<int>(done * 100 / total_);
  if (terminal_) {
    // 45 of 100 fills 13 of the 30 places. `done` is capped at the total, so the padding cannot
    // become negative.
    const int filled = static_cast<int>(done * kBarWidth / total_);
    std::fprintf(stream_, "\r%s [%s%s] %3d%% %llu/%llu %s%s", what_.c_str(),
                 std::string(filled, '#').c_str(), std::string(kBarWidth - filled, ' ').c_str(),
                 percent, static_cast<unsigned long long>(done),
                 static_cast<unsigned long long>(total_), unit_.c_str(), final ? "\n" : "");
  } else {
    std::fprintf(stream_, "%s: %d%% (%llu of %llu %s)\n", what_.c_str(), percent,
                 static_cast<unsigned long long>(done), static_cast<unsigned long long>(total_),
                 unit_.c_str());
  }
  std::fflush(stream_);
}

}  // namespace vorn_tools
