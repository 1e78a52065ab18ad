/*
 * Puts transform records onto DDS. Both public senders are thin fronts over a Writer, built for a
 * different topic kind: the time-varying sender packs a whole vector into one sample, the static
 * sender writes one sample per transform. Either way the vector is checked in full before the
 * first write, and the samples only borrow the strings of the records and of the writer while they
 * are being written.
 */
#include "vorn_dds/transform_sender.h"

#include <errno.h>
#include <unistd.h>

#include <utility>

#include "writer.h"

namespace vorn::dds {

// Joins the program's short name and its process id, such as "mapper-4211", so two processes of
// one program on a host stay distinguishable.
std::string defaultAuthority() {
  return std::string(program_invocation_short_name) + "-" + std::to_string(getpid());
}

namespace detail {

Writer::Writer(std::shared_ptr<Participant> participant, TopicKind kind, const std::string& prefix,
               std::string authority)
    : participant_(std::move(participant)),
      authority_(authority.empty() ? defaultAuthority() : std::move(authority)) {
  // The default name passes the same check as a given one, and a bad authority throws before a
  // topic or writer is made.
  checkAuthority(authority_);
  topic_ = createTopic(*participant_, kind, prefix);
  const Qos qos = topicQos(kind);
  writer_ =
      Entity(checked(dds_create_writer(participant_->handle(), topic_.get(), qos.get(), nullptr),
                     "creating a writer"));
}

// The borrowed pointers in a sample need to live only until dds_write returns.
void Writer::write(const void* sample) {
  checked(dds_write(writer_.get(), sample), "writing a sample");
}

void Writer::writeBatch(const std::vector<TransformStampedMsg>& transforms) {
  checkOutgoing(transforms);
  // An empty vector puts nothing on the wire instead of a batch of zero transforms.
  if (transforms.empty()) return;
  std::vector<vorn_wire_Transform> wire;
  wire.reserve(transforms.size());
  for (const TransformStampedMsg& transform : transforms) wire.push_back(toWire(transform));
  vorn_wire_TransformBatch sample;
  sample.authority = const_cast<char*>(authority_.c_str());
  sample.transforms._maximum = static_cast<uint32_t>(wire.size());
  sample.transforms._length = static_cast<uint32_t>(wire.size());
  sample.transforms._buffer = wire.data();
  // The sequence does not own its buffer: the vector above frees it, so DDS must not.
  sample.transforms._release = false;
  write(&sample);
}

void Writer::writeEach(const std::vector<TransformStampedMsg>& transforms) {
  // Checked before the loop, so a bad name in the last transform keeps the first from being sent
  // too.
  checkOutgoing(transforms);
  for (const TransformStampedMsg& transform : transforms) {
    const vorn_wire_StaticTransform sample = toStaticWire(transform, authority_);
    write(&sample);
  }
}

}  // namespace detail

TransformSender::TransformSender(Domain& domain, TransformSenderOptions options)
    : writer_(std::make_unique<detail::Writer>(domain.participant(), detail::TopicKind::kTransforms,
                                               options.prefix, std::move(options.authority))) {}

TransformSender::~TransformSender() = default;

void TransformSender::send(const TransformStampedMsg& transform) {
  writer_->writeBatch({transform});
}

void TransformSender::send(const std::vector<TransformStampedMsg>& transforms) {
  writer_->writeBatch(transforms);
}

const std::string& TransformSender::authority() const { return writer_->authority(); }

bool TransformSender::waitForReceivers(std::size_t count, std::chrono::nanoseconds timeout) const {
  return writer_->waitForReaders(count, timeout);
}

StaticTransformSender::StaticTransformSender(Domain& domain, StaticTransformSenderOptions options)
    : writer_(std::make_unique<detail::Writer>(domain.participant(), detail::TopicKind::kStatic,
                                               options.prefix, std::move(options.authority))) {}

StaticTransformSender::~StaticTransformSender() = default;

void StaticTransformSender::send(const TransformStampedMsg& transform) {
  writer_->writeEach({transform});
}

void StaticTransformSender::send(const std::vector<TransformStampedMsg>& transforms) {
  writer_->writeEach(transforms);
}

const std::string& StaticTransformSender::authority() const { return writer_->authority(); }

bool StaticTransformSender::waitForReceivers(std::size_t count,
                                             std::chrono::nanoseconds timeout) const {
  return writer_->waitForReaders(count, timeout);
}

}  // namespace vorn::dds
