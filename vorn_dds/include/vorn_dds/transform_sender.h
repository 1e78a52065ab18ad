// Senders of transforms: the time-varying topic and the static one.
//
// A `TransformSender` writes every `send` as one sample of the topic `vorn_transforms` (with the
// prefix of its options before it), numbered 1, 2, 3, ... so that receivers count what they
// missed: reliable and volatile, so a receiver hears what is sent while it listens, in order, and
// nothing from before it joined. A sender never waits for its receivers: it keeps its last
// `depth` samples for those that have not acknowledged them, and a receiver that lags further
// (stopped, slow, or on a bad link) loses the oldest samples, never the newest, and sees the
// loss as gaps in the sample numbers (`TransformReceiver::senders`). A `StaticTransformSender`
// writes each link as its own instance of `vorn_transforms_static`, keyed by the child frame's
// name, with a history of one per key and transient-local durability: a receiver that starts late
// receives the last version of every link the sender still offers, and sending a child again
// replaces that one link alone.
//
// Both refuse input that breaks the bounds of vorn_dds/limits.h (too many transforms, a name too
// long or holding a NUL byte) with `std::invalid_argument` before anything is written. What the
// buffer would refuse (NaN, an empty name, a self link, old data) is sent as given and refused by
// the receiving buffer, which logs why. Each sender may be used from several threads.
//
// Both take the buffer's records (`vorn::TransformStampedMsg`) and the message records of
// application code (`geometry_msgs::TransformStamped`, stamped with `robot::Time`), converted
// field by field and exactly.
//
//   vorn::dds::Domain domain;
//   vorn::dds::TransformSender sender(domain);
//   sender.send(odom_to_base);                         // one sample
//   sender.send({odom_to_base, base_to_arm});          // both in one sample
//
//   vorn::dds::StaticTransformSender fixed(domain);
//   fixed.send(base_to_lidar);                         // late receivers get it too
#ifndef VORN_DDS_TRANSFORM_SENDER_H
#define VORN_DDS_TRANSFORM_SENDER_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <geometry_msgs/transform_stamped.h>

#include "vorn/transform_msgs.h"
#include "vorn_dds/domain.h"
#include "vorn_dds/vorn_dds_export.h"

namespace vorn::dds {

namespace detail {
class Writer;
}  // namespace detail

// defaultAuthority(): the authority a sender uses when its options name none: the process's
// name and id, as "<name>-<pid>" ("odometry-4211").
VORN_DDS_EXPORT std::string defaultAuthority();

// How a `TransformSender` publishes.
struct TransformSenderOptions {
  // Put before the topic name, to keep several trees on one domain apart (see topicName).
  std::string prefix;
  // Who sends, recorded by the receiving buffer with every link; empty means defaultAuthority().
  std::string authority;
  // The samples kept for receivers that have not acknowledged them yet, at least 1. With one
  // receiver stopped, the sender holds this many samples and no more.
  uint32_t depth = 100;
  // Send each sample once, never again when it is lost: for links whose newest sample is all
  // that matters. Only receivers made with `best_effort` hear such a sender; a reliable
  // receiver does not match it.
  bool best_effort = false;
};

// How a `StaticTransformSender` publishes.
struct StaticTransformSenderOptions {
  // Put before the topic name, to keep several trees on one domain apart (see topicName).
  std::string prefix;
  // Who sends, recorded by the receiving buffer with every link; empty means defaultAuthority().
  std::string authority;
};

// Writes time-varying transforms to the domain, one batch per sample.
class VORN_DDS_EXPORT TransformSender {
 public:
  // TransformSender(domain, options): a writer on the prefixed `vorn_transforms` topic. Throws
  // `std::invalid_argument` for a malformed prefix or an authority longer than
  // kMaxAuthorityLength, `std::runtime_error` when DDS refuses the writer.
  explicit TransformSender(Domain& domain, TransformSenderOptions options = {});
  // Stops offering the topic; samples already written stay delivered to the readers that have
  // them.
  ~TransformSender();
  TransformSender(const TransformSender&) = delete;
  TransformSender& operator=(const TransformSender&) = delete;

  // send(transform): writes one sample holding `transform`, without waiting for any receiver.
  // Throws `std::invalid_argument` for a name beyond the bounds, `std::runtime_error` when DDS
  // cannot write (its domain is gone, or it is out of memory).
  void send(const TransformStampedMsg& transform);

  // send(transforms): writes one sample holding all of `transforms`, so that a receiver inserts
  // them together; nothing for an empty vector. Throws `std::invalid_argument`, writing nothing,
  // for more than kMaxTransformsPerBatch transforms or any name beyond the bounds.
  void send(const std::vector<TransformStampedMsg>& transforms);

  // send(transform): the same for a message record.
  void send(const geometry_msgs::TransformStamped& transform);
  // send(transforms): the same for a vector of message records.
  void send(const std::vector<geometry_msgs::TransformStamped>& transforms);

  // authority(): the authority every sample carries.
  const std::string& authority() const;

  // waitForReceivers(count, timeout): waits at most `timeout` until at least `count` receivers
  // (in any process) have been discovered; true when they have. A sample sent before a receiver
  // is discovered does not reach it (the static topic's samples excepted).
  bool waitForReceivers(std::size_t count, std::chrono::nanoseconds timeout) const;

  // waitForAcknowledgements(timeout): waits at most `timeout` until every receiver discovered
  // has acknowledged every sample sent so far, as a program about to exit may want; true when
  // they have. The only call of a sender that waits for receivers; `send` never does. A
  // best-effort sender has nothing acknowledged and returns true at once.
  bool waitForAcknowledgements(std::chrono::nanoseconds timeout) const;

 private:
  std::unique_ptr<detail::Writer> writer_;
};

// Writes static transforms to the domain, each child frame an instance of its own.
class VORN_DDS_EXPORT StaticTransformSender {
 public:
  // StaticTransformSender(domain, options): a writer on the prefixed `vorn_transforms_static`
  // topic. Throws like `TransformSender`'s constructor.
  explicit StaticTransformSender(Domain& domain, StaticTransformSenderOptions options = {});
  // Stops offering the links: receivers that have them keep them, later receivers no longer get
  // them.
  ~StaticTransformSender();
  StaticTransformSender(const StaticTransformSender&) = delete;
  StaticTransformSender& operator=(const StaticTransformSender&) = delete;

  // send(transform): offers `transform` as the link of its child frame, replacing the version
  // this sender offered before. Throws like `TransformSender::send`.
  void send(const TransformStampedMsg& transform);

  // send(transforms): offers every link of `transforms`, one instance per child; a child named
  // twice ends with its last version. All are checked before any is written.
  void send(const std::vector<TransformStampedMsg>& transforms);

  // send(transform): the same for a message record.
  void send(const geometry_msgs::TransformStamped& transform);
  // send(transforms): the same for a vector of message records.
  void send(const std::vector<geometry_msgs::TransformStamped>& transforms);

  // authority(): the authority every sample carries.
  const std::string& authority() const;

  // waitForReceivers(count, timeout): waits at most `timeout` until at least `count` receivers
  // (in any process) have been discovered; true when they have. A sample sent before a receiver
  // is discovered does not reach it (the static topic's samples excepted).
  bool waitForReceivers(std::size_t count, std::chrono::nanoseconds timeout) const;

 private:
  std::unique_ptr<detail::Writer> writer_;
};

}  // namespace vorn::dds

#endif  // VORN_DDS_TRANSFORM_SENDER_H
