#include "sender_book.h"

#include <algorithm>

namespace vorn::dds::detail {

void SenderBook::note(uint64_t writer, const ReceivedBatch& batch) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = writers_.find(writer);
  if (found == writers_.end()) {
    if (writers_.size() >= kMaxRememberedSenders) forgetOldest();
    // The first sample heard starts the count: what the writer sent before it was discovered
    // was never meant for this receiver.
    SenderStats fresh{batch.authority, 0, 0, 0, 0, batch.is_static, 0};
    if (!batch.is_static && batch.sample_number > 0) {
      fresh.last_sample_number = batch.sample_number - 1;
    }
    found = writers_.emplace(writer, std::move(fresh)).first;
  }
  SenderStats& stats = found->second;
  ++stats.samples;
  stats.transforms += batch.transforms.size();
  stats.last_receive_time_ns = batch.receive_time_ns;
  // One writer's samples arrive in order; a number at or below the last (which only a writer
  // of another implementation would send) counts as received and leaves the count of gaps.
  if (!batch.is_static && batch.sample_number > stats.last_sample_number) {
    stats.gaps += batch.sample_number - stats.last_sample_number - 1;
    stats.last_sample_number = batch.sample_number;
  }
}

std::vector<SenderStats> SenderBook::senders() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<SenderStats> all;
  all.reserve(writers_.size());
  for (const auto& entry : writers_) all.push_back(entry.second);
  return all;
}

void SenderBook::forgetOldest() {
  const auto oldest = std::min_element(writers_.begin(), writers_.end(), [](auto& a, auto& b) {
    return a.second.last_receive_time_ns < b.second.last_receive_time_ns;
  });
  writers_.erase(oldest);
}

}  // namespace vorn::dds::detail
