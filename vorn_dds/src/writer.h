// The writer both senders are made of: a topic, a DDS writer on it, the authority, and the number
// of the last sample of the time-varying topic.
#ifndef VORN_DDS_SRC_WRITER_H
#define VORN_DDS_SRC_WRITER_H

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "entity.h"
#include "vorn/transform_msgs.h"
#include "wire.h"

namespace vorn::dds::detail {

class Writer {
 public:
  Writer(std::shared_ptr<Participant> participant, TopicKind kind, const std::string& prefix,
         std::string authority, const Delivery& delivery = {});

  // One sample holding every transform, numbered one above the last (time-varying topic).
  void writeBatch(const std::vector<TransformStampedMsg>& transforms);
  // One sample per transform, each an instance keyed by its child (static topic).
  void writeEach(const std::vector<TransformStampedMsg>& transforms);

  const std::string& authority() const { return authority_; }

  bool waitForReaders(std::size_t count, std::chrono::nanoseconds timeout) const {
    return waitForMatches(*participant_, {writer_.get()}, true, count, timeout);
  }

  // waitForAcknowledgements(timeout): whether every matched reader acknowledged every sample
  // within `timeout`.
  bool waitForAcknowledgements(std::chrono::nanoseconds timeout) const;

 private:
  void write(const void* sample);

  // Declared in the order they are made; destroyed the other way round.
  std::shared_ptr<Participant> participant_;
  std::string authority_;
  Entity topic_;
  Entity writer_;
  // Numbers are given and written under one lock, so that they reach the wire in order however
  // many threads send.
  std::mutex numbering_;
  uint64_t last_sample_number_ = 0;
};

}  // namespace vorn::dds::detail

#endif  // VORN_DDS_SRC_WRITER_H
