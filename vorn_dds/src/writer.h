// The writer both senders are made of: a topic, a DDS writer on it, and the authority.
#ifndef VORN_DDS_SRC_WRITER_H
#define VORN_DDS_SRC_WRITER_H

#include <memory>
#include <string>
#include <vector>

#include "entity.h"
#include "vorn/transform_msgs.h"
#include "wire.h"

namespace vorn::dds::detail {

class Writer {
 public:
  Writer(std::shared_ptr<Participant> participant, TopicKind kind, const std::string& prefix,
         std::string authority);

  // One sample holding every transform (time-varying topic).
  void writeBatch(const std::vector<TransformStampedMsg>& transforms);
  // One sample per transform, each an instance keyed by its child (static topic).
  void writeEach(const std::vector<TransformStampedMsg>& transforms);

  const std::string& authority() const { return authority_; }

  bool waitForReaders(std::size_t count, std::chrono::nanoseconds timeout) const {
    return waitForMatches(*participant_, {writer_.get()}, true, count, timeout);
  }

 private:
  void write(const void* sample);

  // Declared in the order they are made; destroyed the other way round.
  std::shared_ptr<Participant> participant_;
  std::string authority_;
  Entity topic_;
  Entity writer_;
};

}  // namespace vorn::dds::detail

#endif  // VORN_DDS_SRC_WRITER_H
