#include "intake.h"

#include <console_bridge/console.h>

#include <chrono>
#include <cmath>
#include <exception>
#include <string_view>
#include <utility>

#include "wire.h"

namespace vorn::dds::detail {

namespace {

// A received authority goes into log lines cut to this many bytes, whatever its size.
constexpr std::size_t kLoggedAuthorityLength = 80;

std::string loggedAuthority(const char* authority) {
  if (authority == nullptr) return "(none)";
  std::string text(authority, strnlen(authority, kLoggedAuthorityLength + 1));
  if (text.size() > kLoggedAuthorityLength) text.replace(kLoggedAuthorityLength, 1, "...");
  return text;
}

}  // namespace

bool ReportedFaults::seen(const std::string& authority, const std::string& fault) const {
  return seen_.count({authority, fault}) != 0;
}

void ReportedFaults::remember(const std::string& authority, const std::string& fault) {
  if (seen_.size() >= kCapacity) seen_.clear();
  seen_.emplace(authority, fault);
}

bool ReportedFaults::first(const std::string& authority, const std::string& fault) {
  if (seen(authority, fault)) return false;
  remember(authority, fault);
  return true;
}

const char* inputFault(const TransformStampedMsg& transform) {
  // The same checks, in the same order, as the buffer's: these decide only whether a refusal
  // was already reported, the buffer still judges every transform it is given. Names are looked
  // at in place, one leading slash skipped as the buffer strips it.
  const auto stripped = [](const std::string& name) {
    return startsWithSlash(name) ? std::string_view(name).substr(1) : std::string_view(name);
  };
  const std::string_view parent = stripped(transform.header.frame_id);
  const std::string_view child = stripped(transform.child_frame_id);
  const Vector3Msg& t = transform.transform.translation;
  const QuaternionMsg& r = transform.transform.rotation;
  if (child == parent) return "self transform";
  if (child.empty()) return "no child frame";
  if (parent.empty()) return "no parent frame";
  if (std::isnan(t.x) || std::isnan(t.y) || std::isnan(t.z) || std::isnan(r.x) || std::isnan(r.y) ||
      std::isnan(r.z) || std::isnan(r.w)) {
    return "NaN value";
  }
  const double length2 = ((r.w * r.w + r.x * r.x) + r.y * r.y) + r.z * r.z;
  if (!(QUATERNION_NORMALIZATION_TOLERANCE > std::fabs(length2 - 1.0))) {
    return "rotation not of unit length";
  }
  if (child == "NO_PARENT" || parent == "NO_PARENT") return "reserved frame name";
  return nullptr;
}

int64_t wallClockNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

Intake::Intake(BufferCore& buffer, std::function<void(const ReceivedBatch&)> on_batch)
    : buffer_(buffer), on_batch_(std::move(on_batch)) {}

bool Intake::keepsBounds(const char* authority, const std::string& fault) {
  if (fault.empty()) return true;
  const std::string who = loggedAuthority(authority);
  if (reported_.first(who, "bounds: " + fault)) {
    CONSOLE_BRIDGE_logError(
        "vorn_dds: skipping samples from authority \"%s\" that hold %s (reported once)",
        who.c_str(), fault.c_str());
  }
  return false;
}

void Intake::take(const vorn_wire_TransformBatch& sample, int64_t receive_time_ns) {
  if (!keepsBounds(sample.authority, incomingFault(sample))) return;
  ReceivedBatch batch{sample.authority, false, receive_time_ns, {}};
  batch.transforms.reserve(sample.transforms._length);
  for (uint32_t i = 0; i < sample.transforms._length; ++i) {
    batch.transforms.push_back(fromWire(sample.transforms._buffer[i]));
  }
  offer(batch);
}

void Intake::take(const vorn_wire_StaticTransform& sample, int64_t receive_time_ns) {
  if (!keepsBounds(sample.authority, incomingFault(sample))) return;
  offer(ReceivedBatch{sample.authority, true, receive_time_ns, {fromWire(sample)}});
}

void Intake::offer(const ReceivedBatch& batch) {
  // A fault this authority's transforms were already refused for is not handed on: the buffer
  // would refuse it again and log it again, once per sample of a sender that keeps sending it.
  // The rest goes to the buffer in as few calls as those held back allow, one for a clean batch.
  const std::vector<TransformStampedMsg>& transforms = batch.transforms;
  std::size_t run_begin = 0;
  for (std::size_t i = 0; i < transforms.size(); ++i) {
    const char* fault = inputFault(transforms[i]);
    if (fault == nullptr) continue;
    // The buffer refuses every transform that fails one of its input checks (inputFault runs the
    // same ones) and logs it, so the first of each fault goes on and is reported from now on.
    if (reported_.first(batch.authority, fault)) continue;
    insert(batch, run_begin, i);
    run_begin = i + 1;
  }
  insert(batch, run_begin, transforms.size());
  observe(batch);
}

void Intake::insert(const ReceivedBatch& batch, std::size_t begin, std::size_t end) {
  if (begin == end) return;
  try {
    buffer_.setTransforms(batch.transforms.data() + begin, end - begin, batch.authority,
                          batch.is_static);
  } catch (const std::exception& error) {
    CONSOLE_BRIDGE_logError(
        "vorn_dds: a request callback or change listener threw while inserting %zu transforms "
        "from authority \"%s\": %s",
        end - begin, batch.authority.c_str(), error.what());
  } catch (...) {
    CONSOLE_BRIDGE_logError(
        "vorn_dds: a request callback or change listener threw while inserting %zu transforms "
        "from authority \"%s\"",
        end - begin, batch.authority.c_str());
  }
}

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
