/*
 * Publishes transforms over DDS, time-varying ones as batches and static ones singly. Both senders
 * own a detail::Writer and pass their calls on to it, after turning geometry_msgs records into
 * TransformStampedMsg. The Writer checks the whole vector, then converts to the wire form and
 * writes: writeBatch packs the vector into one numbered sample, writeEach makes a sample of each
 * transform. Because the checks come first, a vector with one bad member sends nothing. The number
 * of the last batch is the state that sends share, kept under a mutex.
 */
#include "vorn_dds/transform_sender.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <utility>

#include "vorn_geometry_msgs/conversions.h"
#include "writer.h"

namespace vorn::dds {

// Process 4242 of a program called talker gets "talker-4242": the pid tells two running copies of
// one program apart, while senders of one process get the same name.
std::string defaultAuthority() {
  return std::string(program_invocation_short_name) + "-" + std::to_string(getpid());
}

namespace {

// records(messages): the message records as the buffer's, every field kept.
std::vector<TransformStampedMsg> records(
    const std::vector<geometry_msgs::TransformStamped>& messages) {
  std::vector<TransformStampedMsg> converted;
  converted.reserve(messages.size());
  for (const geometry_msgs::TransformStamped& message : messages) {
    converted.push_back(convertToTransformStampedMsg(message));
  }
  return converted;
}

}  // namespace

namespace detail {

Writer::Writer(std::shared_ptr<Participant> participant, TopicKind kind, const std::string& prefix,
               std::string authority, const Delivery& delivery)
    : participant_(std::move(participant)),
      authority_(authority.empty() ? defaultAuthority() : std::move(authority)) {
  // Comes after the default is filled in, so that name is held to the bounds too; copyName later
  // copies the name without looking at its length.
  checkAuthority(authority_);
  topic_ = createTopic(*participant_, kind, prefix);
  const Qos qos = writerQos(kind, delivery);
  writer_ =
      Entity(checked(dds_create_writer(participant_->handle(), topic_.get(), qos.get(), nullptr),
                     "creating a writer"));
}

void Writer::write(const void* sample) {
  checked(dds_write(writer_.get(), sample), "writing a sample");
}

bool Writer::waitForAcknowledgements(std::chrono::nanoseconds timeout) const {
  // A negative timeout becomes 0, so -5 ns asks for the state as it is now.
  const dds_return_t result = dds_wait_for_acks(
      writer_.get(), static_cast<dds_duration_t>(std::max<int64_t>(0, timeout.count())));
  // Running out of time is an answer, not an error, so it is sorted out before checked sees the
  // result.
  if (result == DDS_RETCODE_TIMEOUT) return false;
  checked(result, "waiting for acknowledgements");
  return true;
}

void Writer::writeBatch(const std::vector<TransformStampedMsg>& transforms) {
  checkOutgoing(transforms);
  // An empty vector uses up no sample number, so it leaves no gap in the numbering.
  if (transforms.empty()) return;
  std::vector<vorn_wire_Transform> wire(transforms.size());
  for (std::size_t i = 0; i < transforms.size(); ++i) toWire(transforms[i], wire[i]);
  vorn_wire_TransformBatch sample;
  sample.version = vorn_wire_WIRE_VERSION;
  copyName(authority_, sample.authority);
  sample.transforms._maximum = static_cast<uint32_t>(wire.size());
  sample.transforms._length = static_cast<uint32_t>(wire.size());
  // The sequence only borrows wire's memory: _release is false so that DDS leaves the buffer
  // alone, and wire must live until write returns.
  sample.transforms._buffer = wire.data();
  sample.transforms._release = false;
  // Taken after the conversion, so threads hold each other up only while numbering and writing.
  std::lock_guard<std::mutex> lock(numbering_);
  sample.sample_number = last_sample_number_ + 1;
  write(&sample);
  // Moves on only once write has returned; if it throws, the next sample takes the same number.
  // The first is 1.
  last_sample_number_ = sample.sample_number;
}

void Writer::writeEach(const std::vector<TransformStampedMsg>& transforms) {
  checkOutgoing(transforms);
  vorn_wire_StaticTransform sample;
  for (const TransformStampedMsg& transform : transforms) {
    toStaticWire(transform, authority_, sample);
    write(&sample);
  }
}

}  // namespace detail

TransformSender::TransformSender(Domain& domain, TransformSenderOptions options)
    : writer_(std::make_unique<detail::Writer>(
          domain.participant(), detail::TopicKind::kTransforms, options.prefix,
          std::move(options.authority), detail::Delivery{options.depth, options.best_effort})) {}

TransformSender::~TransformSender() = default;

void TransformSender::send(const TransformStampedMsg& transform) {
  writer_->writeBatch({transform});
}

void TransformSender::send(const std::vector<TransformStampedMsg>& transforms) {
  writer_->writeBatch(transforms);
}

void TransformSender::send(const geometry_msgs::TransformStamped& transform) {
  writer_->writeBatch({convertToTransformStampedMsg(transform)});
}

void TransformSender::send(const std::vector<geometry_msgs::TransformStamped>& transforms) {
  writer_->writeBatch(records(transforms));
}

const std::string& TransformSender::authority() const { return writer_->authority(); }

bool TransformSender::waitForReceivers(std::size_t count, std::chrono::nanoseconds timeout) const {
  return writer_->waitForReaders(count, timeout);
}

bool TransformSender::waitForAcknowledgements(std::chrono::nanoseconds timeout) const {
  return writer_->waitForAcknowledgements(timeout);
}

// No Delivery is passed, as qosOf ignores it for the static topic.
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

void StaticTransformSender::send(const geometry_msgs::TransformStamped& transform) {
  writer_->writeEach({convertToTransformStampedMsg(transform)});
}

void StaticTransformSender::send(const std::vector<geometry_msgs::TransformStamped>& transforms) {
  writer_->writeEach(records(transforms));
}

const std::string& StaticTransformSender::authority() const { return writer_->authority(); }

bool StaticTransformSender::waitForReceivers(std::size_t count,
                                             std::chrono::nanoseconds timeout) const {
  return writer_->waitForReaders(count, timeout);
}

}  // namespace vorn::dds
