// The receiving end: every transform sent on the domain, inserted into a buffer.
//
// A `TransformReceiver` subscribes to both topics (time-varying and static, with the prefix of its
// options) and hands every received transform to `BufferCore::setTransform` with the sender's
// authority, static ones as static, so `allFramesAsYAML` names who sends each link. The buffer
// stays the one judge of what is stored.
//
// By default the receiver runs threads of its own, and tells the buffer so
// (`setUsingDedicatedThread`): one sleeps on a DDS waitset until data arrives or the receiver is
// destroyed and takes the samples, and inserts a sample that arrives alone itself; samples that
// arrive faster than they can be inserted one after the other it hands, a few at a time and in
// order, to the second, which inserts them while the first takes the next ones. With
// `own_thread = false` nothing runs until the caller calls `poll`. Either way, the buffer's
// request callbacks and change listeners, and `on_batch`, run on a receiving thread, one call at
// a time, and each sender's samples are inserted and observed in the order it sent them.
//
// What a receiver does with bad input, whoever sent it:
//   - a transform the buffer refuses costs the other transforms of its sample nothing; the
//     buffer logs the refusal with the sender's authority, and the receiver passes later
//     transforms with the same input fault (self link, missing or reserved name, NaN, rotation
//     not of unit length) from the same authority no further, so a faulty sender is named once
//     per fault instead of once per sample. Refusals only the history can judge (old or
//     repeated stamps) are logged by the buffer each time, at warning level.
//   - a sample breaking the bounds of vorn_dds/limits.h is skipped whole, with one error line
//     per authority and fault.
//   - an exception from a request callback, a change listener or `on_batch` is logged at error
//     level and reception goes on.
//
//   vorn::BufferCore buffer(vorn::Duration(10.0));
//   vorn::dds::Domain domain;
//   vorn::dds::TransformReceiver receiver(buffer, domain);
//   // ... later, any thread:
//   buffer.lookupTransform("map", "lidar", vorn::Time());
#ifndef VORN_DDS_TRANSFORM_RECEIVER_H
#define VORN_DDS_TRANSFORM_RECEIVER_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "vorn/buffer_core.h"
#include "vorn/transform_msgs.h"
#include "vorn_dds/domain.h"
#include "vorn_dds/vorn_dds_export.h"

namespace vorn {
class Buffer;  // vorn_geometry_msgs/buffer.h
}  // namespace vorn

namespace vorn::dds {

// One received sample, as `on_batch` sees it.
struct ReceivedBatch {
  std::string authority;  // the sender's authority
  bool is_static;         // from the static topic (then it holds exactly one transform)
  // Wall clock when the sample was taken from the reader: nanoseconds since the Unix epoch.
  int64_t receive_time_ns;
  // Every transform of the sample as sent, including those the buffer refused.
  std::vector<TransformStampedMsg> transforms;
  // The sender's number of this sample, 1 for its first; 0 for a static sample, which carries
  // none (a static link replaces its earlier versions, so there is nothing to miss).
  std::uint64_t sample_number = 0;
};

// What a receiver heard from one sender: one `TransformSender` or `StaticTransformSender`, told
// apart from others of the same authority.
struct SenderStats {
  std::string authority;  // the sender's authority
  // Samples received (and of this receiver's wire version), and the transforms they carried.
  std::uint64_t samples;
  std::uint64_t transforms;
  // Samples never received: numbers missing between the first sample received and the last,
  // whether lost on the network, dropped by the sender for a receiver too far behind, or
  // dropped by this receiver's own history when it fell `depth` samples behind. Samples sent
  // before the sender was discovered do not count. Always 0 for a static sender.
  std::uint64_t gaps;
  // Wall clock when its last sample was taken: nanoseconds since the Unix epoch.
  std::int64_t last_receive_time_ns;
  bool is_static;                    // a sender of static links
  std::uint64_t last_sample_number;  // the highest number received; 0 for a static sender
};

// How a `TransformReceiver` listens.
struct TransformReceiverOptions {
  // Put before the topic names; must match the senders' prefix (see topicName).
  std::string prefix;
  // Receive on threads of the receiver's own; when false the caller drives it with `poll`.
  bool own_thread = true;
  // Called on the receiving thread for every sample accepted for processing, after its transforms
  // were offered to the buffer. An exception from it is logged at error level and reception goes
  // on. Empty: no call.
  std::function<void(const ReceivedBatch&)> on_batch;
  // The time-varying samples held for this receiver before it takes them, at least 1: when the
  // receiver falls this far behind, the oldest are dropped (and counted as gaps) rather than
  // making a sender wait. A receiver with threads of its own holds, beyond them, at most six
  // chunks of samples taken and not yet inserted, each of at most 64 samples and about 4,096
  // transforms (or one sample, when that is larger).
  uint32_t depth = 100;
  // Hear senders made with `best_effort` too, and ask no sender to send a lost sample again.
  bool best_effort = false;
};

namespace detail {
class Reception;
}  // namespace detail

// The most senders a receiver remembers for `senders()`, so that senders coming and going for
// ever cost a bounded amount of memory.
inline constexpr std::size_t kMaxRememberedSenders = 1024;

// Inserts every transform of the domain's transform topics into one buffer.
class VORN_DDS_EXPORT TransformReceiver {
 public:
  // TransformReceiver(buffer, domain, options): readers on both prefixed topics and, unless
  // `options.own_thread` is false, the reception thread. `buffer` must outlive the receiver.
  // Throws `std::invalid_argument` for a malformed prefix, `std::runtime_error` when DDS refuses
  // a reader.
  TransformReceiver(BufferCore& buffer, Domain& domain, TransformReceiverOptions options = {});

  // TransformReceiver(buffer, domain, options): the same into the application buffer's core, so
  // that its waiting lookups wake as transforms arrive. `buffer` must outlive the receiver.
  TransformReceiver(Buffer& buffer, Domain& domain, TransformReceiverOptions options = {});

  // Stops the reception threads within 100 ms, plus the time of the one sample each may be
  // inserting or taking: they insert what had already arrived for at most 50 ms more, and drop
  // what is still queued then (the samples the readers hold, up to `depth` time-varying ones and
  // the static links not yet taken, and those taken and not yet inserted). Must not run on a
  // receiving thread (isReceivingThread): from one of the receiver's own callbacks it would wait
  // for itself.
  ~TransformReceiver();
  TransformReceiver(const TransformReceiver&) = delete;
  TransformReceiver& operator=(const TransformReceiver&) = delete;

  // poll(timeout): waits at most `timeout` for data, then inserts what has been received, until
  // nothing is left or `timeout` has passed since the call (looked at between samples; one
  // sample per topic at least), and returns the number of samples it handled (0 when none
  // arrived in time); samples received and not handled yet are left for the next call;
  // a sample that only tells that a sender left is not counted. Only for a receiver made
  // with `own_thread = false`, else it throws `std::logic_error`, as it does when called from one
  // of the receiver's own callbacks (it would wait for itself). Calls from several threads are
  // served one at a time.
  std::size_t poll(std::chrono::nanoseconds timeout);

  // waitForSenders(count, timeout): waits at most `timeout` until at least `count` senders of
  // either kind (in any process) have been discovered; true when they have. Discovery is mutual
  // but not simultaneous: a sender that sees this receiver may still send before the receiver
  // sees it, and samples of the time-varying topic sent then are not received.
  bool waitForSenders(std::size_t count, std::chrono::nanoseconds timeout) const;

  // senders(): what was heard from each sender so far, in no particular order. The receiver
  // remembers the kMaxRememberedSenders senders heard most recently; a sender heard again after
  // being forgotten starts afresh.
  std::vector<SenderStats> senders() const;

  // isReceivingThread(): whether the calling thread is one that inserts and runs the callbacks:
  // either of the receiver's own threads, or a thread inside `poll`. From it, neither `poll` nor
  // the destructor may be called.
  bool isReceivingThread() const;

 private:
  std::unique_ptr<detail::Reception> reception_;
};

}  // namespace vorn::dds

#endif  // VORN_DDS_TRANSFORM_RECEIVER_H
