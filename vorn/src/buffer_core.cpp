// The transform buffer. The file follows the road of one transform: construction, insertion and
// the frame tables it fills; then the chain walk and the lookups built on it.
#include "vorn/buffer_core.h"

#include <cmath>
#include <mutex>

#include <console_bridge/console.h>

#include "vorn/exceptions.h"
#include "vorn/scalar.h"

namespace vorn {

namespace {

// The name of frame 0, which stands for no frame at all.
constexpr char kNoParent[] = "NO_PARENT";

// The texts of a name that no query may use, shared by the throwing and the warning check.
std::string emptyFrameIdText(const char* function_name) {
  return std::string("Invalid argument passed to ") + function_name +
         " in vorn frame_ids cannot be empty";
}

std::string slashFrameIdText(const char* function_name, const std::string& frame_id) {
  return "Invalid argument \"" + frame_id + "\" passed to " + function_name +
         " in vorn frame_ids cannot start with a '/' like: ";
}

}  // namespace

bool startsWithSlash(const std::string& frame_id) {
  return !frame_id.empty() && frame_id[0] == '/';
}

std::string stripSlash(const std::string& in) { return startsWithSlash(in) ? in.substr(1) : in; }

BufferCore::BufferCore(Duration cache_time)
    : cache_duration_(cache_time), dedicated_thread_(false) {
  name_to_number_[kNoParent] = 0;
  histories_.emplace_back();
  number_to_name_.emplace_back(kNoParent);
}

BufferCore::~BufferCore() = default;

void BufferCore::clear() {
  std::unique_lock<std::shared_mutex> lock(registry_mutex_);
  for (size_t i = 1; i < histories_.size(); ++i) {
    if (histories_[i]) histories_[i]->clearList();
  }
}

void BufferCore::setUsingDedicatedThread(bool value) { dedicated_thread_ = value; }

bool BufferCore::setTransform(const TransformStampedMsg& transform_in, const std::string& authority,
                              bool is_static) {
  TransformStampedMsg stripped = transform_in;
  stripped.header.frame_id = stripSlash(stripped.header.frame_id);
  stripped.child_frame_id = stripSlash(stripped.child_frame_id);
  const std::string& parent = stripped.header.frame_id;
  const std::string& child = stripped.child_frame_id;
  const Vector3Msg& t = stripped.transform.translation;
  const QuaternionMsg& r = stripped.transform.rotation;

  // Every check runs, so one bad record may log several reasons.
  bool rejected = false;
  if (child == parent) {
    CONSOLE_BRIDGE_logError(
        "VELK_SELF_TRANSFORM: Ignoring transform from authority \"%s\" with frame_id and "
        "child_frame_id  \"%s\" because they are the same",
        authority.c_str(), child.c_str());
    rejected = true;
  }
  if (child.empty()) {
    CONSOLE_BRIDGE_logError(
        "VELK_NO_CHILD_FRAME_ID: Ignoring transform from authority \"%s\" because child_frame_id "
        "not set ",
        authority.c_str());
    rejected = true;
  }
  if (parent.empty()) {
    CONSOLE_BRIDGE_logError(
        "VELK_NO_FRAME_ID: Ignoring transform with child_frame_id \"%s\"  from authority \"%s\" "
        "because frame_id not set",
        child.c_str(), authority.c_str());
    rejected = true;
  }
  if (std::isnan(t.x) || std::isnan(t.y) || std::isnan(t.z) || std::isnan(r.x) || std::isnan(r.y) ||
      std::isnan(r.z) || std::isnan(r.w)) {
    CONSOLE_BRIDGE_logError(
        "VELK_NAN_INPUT: Ignoring transform for child_frame_id \"%s\" from authority \"%s\" "
        "because of a nan value in the transform (%f %f %f) (%f %f %f %f)",
        child.c_str(), authority.c_str(), t.x, t.y, t.z, r.x, r.y, r.z, r.w);
    rejected = true;
  }
  // Written so that a NaN rotation fails here as well.
  const double length2 = ((r.w * r.w + r.x * r.x) + r.y * r.y) + r.z * r.z;
  if (!(QUATERNION_NORMALIZATION_TOLERANCE > std::fabs(length2 - 1.0))) {
    CONSOLE_BRIDGE_logError(
        "VELK_DENORMALIZED_QUATERNION: Ignoring transform for child_frame_id \"%s\" from "
        "authority \"%s\" because of an invalid quaternion in the transform (%f %f %f %f)",
        child.c_str(), authority.c_str(), r.x, r.y, r.z, r.w);
    rejected = true;
  }
  if (rejected) return false;

  std::unique_lock<std::shared_mutex> lock(registry_mutex_);
  const FrameNumber child_number = lookupOrInsertFrameNumber(child);
  TimeCacheInterfacePtr history = getFrame(child_number);
  if (!history) history = allocateFrame(child_number, is_static);
  // Numbered after the child, so a first transform between two new frames numbers the child
  // lower.
  const FrameNumber parent_number = lookupOrInsertFrameNumber(parent);

  std::string refusal;
  if (!history->insertData(TransformStorage(stripped, parent_number, child_number), &refusal)) {
    // The history's text escapes its percent signs because it becomes part of the format.
    const std::string format =
        refusal + " for frame %s (parent %s) at time %lf according to authority %s";
    CONSOLE_BRIDGE_logWarn(format.c_str(), child.c_str(), parent.c_str(),
                           stripped.header.stamp.toSec(), authority.c_str());
    return false;
  }
  authority_by_frame_[child_number] = authority;
  return true;
}

FrameNumber BufferCore::lookupOrInsertFrameNumber(const std::string& frame_id) {
  const auto found = name_to_number_.find(frame_id);
  if (found != name_to_number_.end()) return found->second;
  const FrameNumber number = static_cast<FrameNumber>(histories_.size());
  histories_.emplace_back();
  name_to_number_.emplace(frame_id, number);
  number_to_name_.push_back(frame_id);
  return number;
}

TimeCacheInterfacePtr BufferCore::allocateFrame(FrameNumber frame_number, bool is_static) {
  // Built from the concrete type, so the handle's deleter destroys the history as what it is.
  if (is_static) {
    histories_[frame_number] = TimeCacheInterfacePtr(new StaticCache());
  } else {
    histories_[frame_number] = TimeCacheInterfacePtr(new TimeCache(cache_duration_));
  }
  return histories_[frame_number];
}

TimeCacheInterfacePtr BufferCore::getFrame(FrameNumber frame_number) const {
  if (frame_number >= histories_.size()) return TimeCacheInterfacePtr();
  return histories_[frame_number];
}

FrameNumber BufferCore::lookupFrameNumber(const std::string& frame_id) const {
  const auto found = name_to_number_.find(frame_id);
  return found == name_to_number_.end() ? 0 : found->second;
}

const std::string& BufferCore::lookupFrameString(FrameNumber frame_number) const {
  if (frame_number >= number_to_name_.size()) {
    throw LookupException("Reverse lookup of frame id " + std::to_string(frame_number) +
                          " failed!");
  }
  return number_to_name_[frame_number];
}

FrameNumber BufferCore::validateFrameId(const char* function_name,
                                        const std::string& frame_id) const {
  if (frame_id.empty()) throw InvalidArgumentException(emptyFrameIdText(function_name));
  if (startsWithSlash(frame_id)) {
    throw InvalidArgumentException(slashFrameIdText(function_name, frame_id));
  }
  const FrameNumber number = lookupFrameNumber(frame_id);
  if (number == 0) {
    throw LookupException("\"" + frame_id + "\" passed to " + function_name + " does not exist. ");
  }
  return number;
}

bool BufferCore::warnFrameId(const char* function_name, const std::string& frame_id) const {
  if (frame_id.empty()) {
    CONSOLE_BRIDGE_logWarn("%s", emptyFrameIdText(function_name).c_str());
    return true;
  }
  if (startsWithSlash(frame_id)) {
    CONSOLE_BRIDGE_logWarn("%s", slashFrameIdText(function_name, frame_id).c_str());
    return true;
  }
  return false;
}

}  // namespace vorn
