// What a receiver does with one taken sample: check that it can read it, count it for its
// sender, offer its transforms to the buffer, tell the observer. The reception thread, `poll` and
// the fuzz target all go through here.
#ifndef VORN_DDS_SRC_INTAKE_H
#define VORN_DDS_SRC_INTAKE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sender_book.h"
#include "vorn/buffer_core.h"
#include "vorn_dds/transform_receiver.h"
#include "vorn_transforms.h"

namespace vorn::dds::detail {

// Remembers which (authority, fault) pairs were already reported, so each is reported once. The
// memory is bounded: once it holds kCapacity pairs it starts afresh, so a stream of ever new
// authorities costs at most one report per pair and kCapacity pairs of memory.
class ReportedFaults {
 public:
  static constexpr std::size_t kCapacity = 4096;

  // seen(authority, fault): whether the pair was remembered.
  bool seen(const std::string& authority, const std::string& fault) const;
  // remember(authority, fault): from now on the pair is seen.
  void remember(const std::string& authority, const std::string& fault);
  // first(authority, fault): true the first time the pair is seen, remembering it.
  bool first(const std::string& authority, const std::string& fault);

 private:
  std::set<std::pair<std::string, std::string>> seen_;
};

// What the intake keeps of one writer's last sample: its record, reused so that the samples of a
// steady sender cost no allocation, and beside each of its transforms the frame numbers the
// buffer gave that transform's names, so that a link whose names did not change since the last
// sample reaches the buffer resolved. A number stands for a name, not for a writer, so a record
// handed from one writer to another stays right: only its names decide.
struct SenderLinks {
  uint64_t writer = 0;
  uint64_t last_use = 0;  // the intake's count of samples when this writer's last arrived
  ReceivedBatch batch{};
  std::vector<BufferCore::LinkNumbers> numbers;  // one per transform of `batch`
};

// Not thread-safe, but for `book()`: one caller at a time.
class Intake {
 public:
  // The writers whose links the intake remembers: a few senders sending into one receiver in
  // turn each find their own names again. Past that, the writer heard least recently hands its
  // record to the next, so memory stays bounded by this many of the largest samples.
  static constexpr std::size_t kRememberedLinks = 8;

  Intake(BufferCore& buffer, std::function<void(const ReceivedBatch&)> on_batch);

  // take(sample, arrival): counts the sample for its sender, offers its transforms to the
  // buffer, then calls `on_batch`.
  void take(const vorn_wire_TransformBatch& sample, const Arrival& arrival);
  void take(const vorn_wire_StaticTransform& sample, const Arrival& arrival);

  // book(): what each sender sent; safe from any thread.
  const SenderBook& book() const { return book_; }

 private:
  // False, after one error line per authority and fault, for a sample this receiver cannot read.
  bool readable(const char* authority, const std::string& fault);
  // False, after one error line per authority, for a stamp that names no time (see isTime): the
  // transform is dropped before the buffer or `on_batch` sees it, so that no recording holds it.
  bool stamped(const char* authority, const vorn_wire_Stamp& stamp);
  // reuseLinks(authority, is_static, arrival, sample_number, size): the links of the sample in
  // hand, `size` of them, their records and numbers still those of the writer's last sample (or
  // of another writer's), for the caller to overwrite.
  SenderLinks& reuseLinks(const char* authority, bool is_static, const Arrival& arrival,
                          uint64_t sample_number, std::size_t size);
  // read(wire, links, at): the wire transform into the record at `at`, forgetting the numbers
  // there when its names changed.
  template <typename Wire>
  void read(const Wire& wire, SenderLinks& links, std::size_t at);
  void offer(SenderLinks& links, const Arrival& arrival);
  // insert(links): the batch's transforms into the buffer in one call.
  void insert(SenderLinks& links);
  void observe(const ReceivedBatch& batch);

  BufferCore& buffer_;
  std::function<void(const ReceivedBatch&)> on_batch_;
  ReportedFaults reported_;
  SenderBook book_;
  std::vector<SenderLinks> links_;
  uint64_t samples_ = 0;
};

// wallClockNanoseconds(): now, in nanoseconds since the Unix epoch.
int64_t wallClockNanoseconds();

}  // namespace vorn::dds::detail

#endif  // VORN_DDS_SRC_INTAKE_H
