/*
 * Turns one taken wire sample into a reused per-writer record and passes it on. Each `take`
 * overload first refuses a sample with a fault, then claims the writer's record through
 * `reuseLinks`, fills it with `read` and ends in `offer`, which counts the batch, inserts it into
 * the buffer and calls the observer, in that order. Error lines about unreadable samples, bad
 * stamps and refused transforms share one memory of reported faults, so a repeating sender does
 * not flood the log.
 */
#include "intake.h"

#include <console_bridge/console.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "vorn/transform_faults.h"
#include "wire.h"

namespace vorn::dds::detail {

namespace {

// A received authority goes into log lines cut to this many bytes, whatever its size.
constexpr std::size_t kLoggedAuthorityLength = 80;

std::string loggedAuthority(const char* authority) {
  if (authority == nullptr) return "(none)";
  // Reading one byte past the limit tells a long authority from one that just fits: 80 bytes stay
  // whole, while 200 bytes are read as 81 and the last becomes "...", giving 83.
  std::string text(authority, strnlen(authority, kLoggedAuthorityLength + 1));
  if (text.size() > kLoggedAuthorityLength) text.replace(kLoggedAuthorityLength, 1, "...");
  return text;
}

}  // namespace

bool ReportedFaults::seen(const std::string& authority, const std::string& fault) const {
  return seen_.count({authority, fault}) != 0;
}

void ReportedFaults::remember(const std::string& authority, const std::string& fault) {
  // Clearing comes before the insert, so the newest pair survives; pairs reported earlier can then
  // be reported once more.
  if (seen_.size() >= kCapacity) seen_.clear();
  seen_.emplace(authority, fault);
}

bool ReportedFaults::first(const std::string& authority, const std::string& fault) {
  if (seen(authority, fault)) return false;
  remember(authority, fault);
  return true;
}

int64_t wallClockNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Intake::Intake(BufferCore& buffer, std::function<void(const ReceivedBatch&)> on_batch)
    : buffer_(buffer), on_batch_(std::move(on_batch)) {}

bool Intake::readable(const char* authority, const std::string& fault) {
  if (fault.empty()) return true;
  const std::string who = loggedAuthority(authority);
  // The key holds the shortened authority, so long authorities that agree in their first 80 bytes
  // share one report. The prefix keeps these keys apart from those for stamps.
  if (reported_.first(who, "unreadable: " + fault)) {
    CONSOLE_BRIDGE_logError(
        "vorn_dds: skipping samples from authority \"%s\" of %s (reported once)", who.c_str(),
        fault.c_str());
  }
  return false;
}

bool Intake::stamped(const char* authority, const vorn_wire_Stamp& stamp) {
  if (isTime(stamp)) return true;
  const std::string who = loggedAuthority(authority);
  if (reported_.first(who, "stamp: not a time")) {
    CONSOLE_BRIDGE_logError(
        "vorn_dds: dropping transforms from authority \"%s\" stamped with 1000000000 "
        "nanoseconds or more, which name no time (reported once)",
        who.c_str());
  }
  return false;
}

void Intake::take(const vorn_wire_TransformBatch& sample, const Arrival& arrival) {
  if (!readable(sample.authority, incomingFault(sample))) return;
  SenderLinks& links =
      reuseLinks(sample.authority, false, arrival, sample.sample_number, sample.transforms._length);
  std::size_t kept = 0;
  for (uint32_t i = 0; i < sample.transforms._length; ++i) {
    const vorn_wire_Transform& transform = sample.transforms._buffer[i];
    // `kept` advances only for a good stamp, which closes the holes: of three transforms with a
    // bad second one, the first goes to slot 0, the third to slot 1, and both vectors shrink to 2.
    if (stamped(sample.authority, transform.stamp)) read(transform, links, kept++);
  }
  links.batch.transforms.resize(kept);
  links.numbers.resize(kept);
  // A batch left with no transforms still goes on: it is counted and observed, and only the
  // insertion is skipped.
  offer(links, arrival);
}

void Intake::take(const vorn_wire_StaticTransform& sample, const Arrival& arrival) {
  if (!readable(sample.authority, incomingFault(sample))) return;
  // Unlike a batch, a static sample with a bad stamp ends here, uncounted and unobserved.
  if (!stamped(sample.authority, sample.stamp)) return;
  SenderLinks& links = reuseLinks(sample.authority, true, arrival, 0, 1);
  read(sample, links, 0);
  offer(links, arrival);
}

SenderLinks& Intake::reuseLinks(const char* authority, bool is_static, const Arrival& arrival,
                                uint64_t sample_number, std::size_t size) {
  ++samples_;
  auto found = std::find_if(links_.begin(), links_.end(),
                            [&](const SenderLinks& l) { return l.writer == arrival.writer; });
  if (found == links_.end()) {
    if (links_.size() < kRememberedLinks) {
      // Growing the vector may move every record, so a reference returned earlier does not outlive
      // the next call.
      found = links_.emplace(links_.end());
    } else {
      found = std::min_element(links_.begin(), links_.end(), [](const auto& a, const auto& b) {
        return a.last_use < b.last_use;
      });
    }
    found->writer = arrival.writer;
  }
  SenderLinks& links = *found;
  links.last_use = samples_;
  // Assigned rather than rebuilt, so that the names keep the memory of the last sample.
  ReceivedBatch& batch = links.batch;
  // A `std::string` cannot be assigned from a null pointer, so `authority` must not be null here.
  batch.authority = authority;
  batch.is_static = is_static;
  batch.receive_time_ns = arrival.receive_time_ns;
  batch.sample_number = sample_number;
  batch.transforms.resize(size);
  links.numbers.resize(size);
  return links;
}

template <typename Wire>
void Intake::read(const Wire& wire, SenderLinks& links, std::size_t at) {
  if (!fromWire(wire, links.batch.transforms[at])) links.numbers[at] = {};
}

void Intake::offer(SenderLinks& links, const Arrival& arrival) {
  // Counting first means a sample stays counted even if a callback throws during insertion.
  book_.note(arrival.writer, links.batch);
  insert(links);
  observe(links.batch);
}

void Intake::insert(SenderLinks& links) {
  const ReceivedBatch& batch = links.batch;
  if (batch.transforms.empty()) return;
  // The buffer refuses every transform that fails one of its input checks and logs only the
  // first of each fault of an authority, so that a sender that keeps sending it is named once
  // instead of once per sample. The buffer classifies each transform, and only once, and looks
  // up only the names that changed since the writer's last sample.
  const auto reports = [&](TransformFaults faults) {
    return reported_.first(batch.authority, transformFaultName(faults.first()));
  };
  // Exceptions stop here, so the observer still gets the batch and the calling thread carries on.
  try {
    buffer_.setTransforms(batch.transforms.data(), batch.transforms.size(), batch.authority,
                          batch.is_static, reports, links.numbers.data());
  } catch (const std::exception& error) {
    CONSOLE_BRIDGE_logError(
        "vorn_dds: a request callback or change listener threw while inserting %zu transforms "
        "from authority \"%s\": %s",
        batch.transforms.size(), batch.authority.c_str(), error.what());
  } catch (...) {
    CONSOLE_BRIDGE_logError(
        "vorn_dds: a request callback or change listener threw while inserting %zu transforms "
        "from authority \"%s\"",
        batch.transforms.size(), batch.authority.c_str());
  }
}

// The batch includes transforms the buffer refused. It is a record the next sample may overwrite,
// so an observer must copy whatever it keeps.
void Intake::observe(const ReceivedBatch& batch) {
  if (!on_batch_) return;
  try {
    on_batch_(batch);
  } catch (const std::exception& error) {
    CONSOLE_BRIDGE_logError("vorn_dds: on_batch threw for a sample from authority \"%s\": %s",
                            batch.authority.c_str(), error.what());
  } catch (...) {
    CONSOLE_BRIDGE_logError("vorn_dds: on_batch threw for a sample from authority \"%s\"",
                            batch.authority.c_str());
  }
}

}  // namespace vorn::dds::detail
