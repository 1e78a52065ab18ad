// A receiver's count of what each sender sent it: samples, transforms, the samples it never
// received (from the gaps in each sender's sample numbers), and when it last heard of each.
//
// Senders are told apart by their DDS writer, not their authority, since two senders of one
// process share the default authority and number their samples each from 1. The book remembers
// at most kMaxRememberedSenders writers: past that, the one heard least recently is forgotten,
// so a stream of ever new writers costs bounded memory.
#ifndef VORN_DDS_SRC_SENDER_BOOK_H
#define VORN_DDS_SRC_SENDER_BOOK_H

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "vorn_dds/transform_receiver.h"

namespace vorn::dds::detail {

// Where a taken sample came from, and when it was taken.
struct Arrival {
  int64_t receive_time_ns;
  uint64_t writer;  // the writer's instance handle on this reader's participant
};

// Thread-safe: the receiving thread notes, any thread reads.
class SenderBook {
 public:
  // note(writer, batch): one more sample of `writer`, received at the batch's receive time; a
  // time-varying one counts the numbers it skipped past the writer's last as gaps.
  void note(uint64_t writer, const ReceivedBatch& batch);

  // senders(): a copy of every remembered writer's counts.
  std::vector<SenderStats> senders() const;

 private:
  // Forgets the writer heard least recently; with the lock held.
  void forgetOldest();

  mutable std::mutex mutex_;
  std::unordered_map<uint64_t, SenderStats> writers_;
};

}  // namespace vorn::dds::detail

#endif  // VORN_DDS_SRC_SENDER_BOOK_H
