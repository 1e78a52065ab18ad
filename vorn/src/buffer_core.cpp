// The transform buffer's construction, its frame registry and the insertion of transforms: the
// input checks, storing into the child's history, the batch form, and the pass over the waiting
// requests that an insertion may wake. The walk and the lookups live in walk.cpp, the reports in
// reports.cpp and the waiting requests in requests.cpp.
#include "vorn/buffer_core.h"

#include <cmath>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <console_bridge/console.h>
#include <boost/container/small_vector.hpp>

#include "change_listeners.h"
#include "epoch.h"
#include "frame_history.h"
#include "frame_table.h"
#include "insertion_prefetch.h"
#include "request_book.h"
#include "vorn/exceptions.h"
#include "vorn/transform_faults.h"

namespace vorn {

namespace {

// The name of frame 0, which stands for no frame at all.
constexpr char kNoParent[] = "NO_PARENT";

// Whether `name` is frame 0's: the size decides for nearly every name, without a library call.
bool isReservedName(const std::string& name) {
  return std::string_view(name) == std::string_view(kNoParent);
}

}  // namespace

bool startsWithSlash(const std::string& frame_id) {
  return !frame_id.empty() && frame_id[0] == '/';
}

std::string stripSlash(const std::string& in) { return startsWithSlash(in) ? in.substr(1) : in; }

namespace {

// `name` without one leading '/': itself when it has none, else the stripped copy in `storage`.
const std::string& withoutSlash(const std::string& name, std::string& storage) {
  if (!startsWithSlash(name)) return name;
  storage = name.substr(1);
  return storage;
}

}  // namespace

BufferCore::BufferCore(Duration cache_time)
    : frames_(std::make_unique<detail::FrameTable>(kNoParent)),
      cache_duration_(cache_time),
      callback_counter_(0),
      requests_(std::make_unique<RequestBook>(*frames_)),
      request_counter_(0),
      listeners_(std::make_unique<Listeners>()),
      dedicated_thread_(false) {}

BufferCore::~BufferCore() = default;

void BufferCore::clear() {
  std::lock_guard<std::mutex> lock(insertion_mutex_);
  for (FrameNumber n = 1; n < frames_->size(); ++n) {
    TimeCacheInterface* history = frames_->frame(n).history.load();
    if (history) history->clearList();
  }
}

void BufferCore::setUsingDedicatedThread(bool value) { dedicated_thread_ = value; }

namespace {

// The checks on the names of a transform, whose names with one leading slash stripped are
// `parent` and `child`, added to `faults`: what a link's numbers stand for once they are known.
void addNameFaults(const std::string& parent, const std::string& child, TransformFaults& faults) {
  if (detail::sameName(child, parent)) faults.add(TransformFault::kSelfTransform);
  if (child.empty()) faults.add(TransformFault::kNoChildFrameId);
  if (parent.empty()) faults.add(TransformFault::kNoFrameId);
  // Frame 0 stands for "no frame": a transform into or out of it could never be looked up, and a
  // history for it would make every root look like a child.
  if (isReservedName(child) || isReservedName(parent)) {
    faults.add(TransformFault::kReservedFrameId);
  }
}

// The checks on the values of `transform`, added to `faults`: what every member is checked for,
// whether its names are known or not.
void addValueFaults(const TransformStampedMsg& transform, TransformFaults& faults) {
  const Vector3Msg& t = transform.transform.translation;
  const QuaternionMsg& r = transform.transform.rotation;
  if (std::isnan(t.x) || std::isnan(t.y) || std::isnan(t.z) || std::isnan(r.x) || std::isnan(r.y) ||
      std::isnan(r.z) || std::isnan(r.w)) {
    faults.add(TransformFault::kNanInput);
  }
  // Written so that a NaN rotation fails here as well.
  const double length2 = ((r.w * r.w + r.x * r.x) + r.y * r.y) + r.z * r.z;
  if (!(QUATERNION_NORMALIZATION_TOLERANCE > std::fabs(length2 - 1.0))) {
    faults.add(TransformFault::kDenormalizedQuaternion);
  }
}

// The faults of `transform`, whose names with one leading slash stripped are `parent` and
// `child`: the classification behind inputFaults, for the buffer, which has the stripped names
// at hand. The set orders its faults by check, whichever is added first.
TransformFaults faultsOf(const TransformStampedMsg& transform, const std::string& parent,
                         const std::string& child) {
  TransformFaults faults;
  addNameFaults(parent, child, faults);
  addValueFaults(transform, faults);
  return faults;
}

// Logs the refusal of `transform` for `fault` at error level.
void logInputFault(TransformFault fault, const TransformStampedMsg& transform,
                   const std::string& child, const std::string& authority) {
  const Vector3Msg& t = transform.transform.translation;
  const QuaternionMsg& r = transform.transform.rotation;
  switch (fault) {
    case TransformFault::kSelfTransform:
      CONSOLE_BRIDGE_logError(
          "VELK_SELF_TRANSFORM: Ignoring transform from authority \"%s\" with frame_id and "
          "child_frame_id  \"%s\" because they are the same",
          authority.c_str(), child.c_str());
      return;
    case TransformFault::kNoChildFrameId:
      CONSOLE_BRIDGE_logError(
          "VELK_NO_CHILD_FRAME_ID: Ignoring transform from authority \"%s\" because "
          "child_frame_id not set ",
          authority.c_str());
      return;
    case TransformFault::kNoFrameId:
      CONSOLE_BRIDGE_logError(
          "VELK_NO_FRAME_ID: Ignoring transform with child_frame_id \"%s\"  from authority "
          "\"%s\" because frame_id not set",
          child.c_str(), authority.c_str());
      return;
    case TransformFault::kNanInput:
      CONSOLE_BRIDGE_logError(
          "VELK_NAN_INPUT: Ignoring transform for child_frame_id \"%s\" from authority \"%s\" "
          "because of a nan value in the transform (%f %f %f) (%f %f %f %f)",
          child.c_str(), authority.c_str(), t.x, t.y, t.z, r.x, r.y, r.z, r.w);
      return;
    case TransformFault::kDenormalizedQuaternion:
      CONSOLE_BRIDGE_logError(
          "VELK_DENORMALIZED_QUATERNION: Ignoring transform for child_frame_id \"%s\" from "
          "authority \"%s\" because of an invalid quaternion in the transform (%f %f %f %f)",
          child.c_str(), authority.c_str(), r.x, r.y, r.z, r.w);
      return;
    case TransformFault::kReservedFrameId:
      CONSOLE_BRIDGE_logError(
          "VELK_RESERVED_FRAME_ID: Ignoring transform for child_frame_id \"%s\" from authority "
          "\"%s\" because \"%s\" names no frame",
          child.c_str(), authority.c_str(), kNoParent);
      return;
  }
}

// Whether the refusal of a member failing `faults` is logged: it fails a check at least, and
// `reports`, when given, asks for it.
bool logsRefusal(TransformFaults faults, const std::function<bool(TransformFaults)>& reports) {
  return !faults.empty() && (!reports || reports(faults));
}

// Logs the refusal of `transform` for each of `faults`, at error level; `child` is its stripped
// child name.
void logInputFaults(TransformFaults faults, const TransformStampedMsg& transform,
                    const std::string& child, const std::string& authority) {
  for (const TransformFault fault : faults) logInputFault(fault, transform, child, authority);
}

}  // namespace

TransformFaults inputFaults(const TransformStampedMsg& transform) {
  std::string stripped_parent;
  std::string stripped_child;
  return faultsOf(transform, withoutSlash(transform.header.frame_id, stripped_parent),
                  withoutSlash(transform.child_frame_id, stripped_child));
}

const char* transformFaultName(TransformFault fault) {
  switch (fault) {
    case TransformFault::kSelfTransform:
      return "self transform";
    case TransformFault::kNoChildFrameId:
      return "no child frame";
    case TransformFault::kNoFrameId:
      return "no parent frame";
    case TransformFault::kNanInput:
      return "NaN value";
    case TransformFault::kDenormalizedQuaternion:
      return "rotation not of unit length";
    case TransformFault::kReservedFrameId:
      return "reserved frame name";
  }
  return "unknown fault";
}

bool BufferCore::setTransform(const TransformStampedMsg& transform, const std::string& authority,
                              bool is_static) {
  return setTransforms(&transform, 1, authority, is_static) == 1;
}

std::size_t BufferCore::setTransforms(const std::vector<TransformStampedMsg>& transforms,
                                      const std::string& authority, bool is_static) {
  return setTransforms(transforms.data(), transforms.size(), authority, is_static);
}

std::size_t BufferCore::setTransforms(const TransformStampedMsg* transforms, std::size_t count,
                                      const std::string& authority, bool is_static) {
  return setTransforms(transforms, count, authority, is_static, {});
}

std::size_t BufferCore::setTransforms(const TransformStampedMsg* transforms, std::size_t count,
                                      const std::string& authority, bool is_static,
                                      const std::function<bool(TransformFaults)>& reports) {
  return setTransforms(transforms, count, authority, is_static, reports, nullptr);
}

std::size_t BufferCore::setTransforms(const TransformStampedMsg* transforms, std::size_t count,
                                      const std::string& authority, bool is_static,
                                      const std::function<bool(TransformFaults)>& reports,
                                      LinkNumbers* links) {
  // The children of the accepted transforms; a single insertion keeps it inline.
  boost::container::small_vector<FrameNumber, 1> changed;
  changed.reserve(count);
  bool wakes = false;
  {
    // Taken at the first transform that passes the input checks and held to the end, so a batch
    // costs one acquisition and one refused entirely costs none.
    std::unique_lock<std::mutex> lock(insertion_mutex_, std::defer_lock);
    // Numbers the caller holds count only when this buffer could have handed them out: a frame
    // never leaves the table, so a number below its size names the frame it named then.
    const auto known = [this](const LinkNumbers& link) {
      const FrameNumber frames = frames_->size();
      return link.parent != 0 && link.child != 0 && link.parent != link.child &&
             link.parent < frames && link.child < frames;
    };
    // The members of one sender's batch mostly share a few parents: the number of the last stored
    // member's parent serves the next member named with the same parent, for a comparison of
    // names instead of a hash and a probe.
    const std::string* last_parent_name = nullptr;
    FrameNumber last_parent = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const TransformStampedMsg& transform = transforms[i];
      LinkNumbers numbers;
      if (links && known(links[i])) {
        // Names the buffer checked and numbered before: only the values are checked again.
        TransformFaults faults;
        addValueFaults(transform, faults);
        if (logsRefusal(faults, reports)) {
          std::string stripped_child;
          logInputFaults(faults, transform, withoutSlash(transform.child_frame_id, stripped_child),
                         authority);
        }
        if (!faults.empty()) continue;
        numbers = links[i];
        if (!lock.owns_lock()) lock.lock();
        // The memory of the insertions ahead is asked for while this one runs.
        detail::prefetchInsertions(*frames_, links, i, count);
      } else {
        // Only the names change, and only a slash-led one is copied; the entry takes its numbers
        // straight from the caller's record.
        std::string stripped_parent;
        std::string stripped_child;
        const std::string& parent = withoutSlash(transform.header.frame_id, stripped_parent);
        const std::string& child = withoutSlash(transform.child_frame_id, stripped_child);
        const TransformFaults faults = faultsOf(transform, parent, child);
        if (logsRefusal(faults, reports)) logInputFaults(faults, transform, child, authority);
        if (!faults.empty()) continue;
        if (!lock.owns_lock()) lock.lock();
        if (last_parent_name && *last_parent_name == transform.header.frame_id) {
          numbers.parent = last_parent;
        }
        resolveNoLock(parent, child, numbers);
        last_parent_name = &transform.header.frame_id;
        last_parent = numbers.parent;
        if (links) links[i] = numbers;
      }
      const FrameNumber child_number = storeNoLock(transform, numbers, authority, is_static);
      if (child_number != 0) changed.push_back(child_number);
    }
    // After the entries are stored, and while the lock keeps the frame table still.
    wakes = !changed.empty() && awaitsInsertions(changed.data(), changed.size());
  }
  // Outside the registry lock: the callbacks woken here may look transforms up.
  if (wakes) passOverRequests(changed.data(), changed.size());
  return changed.size();
}

void BufferCore::resolveNoLock(const std::string& parent, const std::string& child,
                               LinkNumbers& numbers) {
  numbers.child = frames_->findOrAdd(child);
  // Numbered after the child, so a first transform between two new frames numbers the child
  // lower.
  if (numbers.parent == 0) numbers.parent = frames_->findOrAdd(parent);
}

FrameNumber BufferCore::storeNoLock(const TransformStampedMsg& transform_in, LinkNumbers numbers,
                                    const std::string& authority, bool is_static) {
  // Stored normalised: lookups compose, invert and blend it as a rotation, which a quaternion
  // off unit length, however slightly, is not.
  TransformStorage entry(transform_in, numbers.parent, numbers.child);
  entry.rotation = entry.rotation.normalized();

  detail::FrameEntry& child_frame = frames_->mutableFrame(numbers.child);
  // A plain pointer: inserting into a known frame touches no reference count. A child seen for
  // the first time gets its history here, as does one a caller's numbers name that has been a
  // parent only.
  TimeCacheInterface* history = child_frame.history.load();
  if (!history) history = allocateFrame(numbers.child, is_static).get();

  std::string refusal;
  if (!history->insertData(entry, &refusal)) {
    // The history's text escapes its percent signs because it becomes part of the format.
    const std::string format =
        refusal + " for frame %s (parent %s) at time %lf according to authority %s";
    CONSOLE_BRIDGE_logWarn(format.c_str(), child_frame.name.c_str(),
                           frames_->frame(numbers.parent).name.c_str(),
                           transform_in.header.stamp.toSec(), authority.c_str());
    return 0;
  }
  // Written only when it changes: lookups read the neighbouring frames on the same cache lines.
  if (!child_frame.has_authority || !detail::sameName(child_frame.authority, authority)) {
    child_frame.authority = authority;
    child_frame.has_authority = true;
  }
  return numbers.child;
}

FrameNumber BufferCore::lookupOrInsertFrameNumber(const std::string& frame_id) {
  return frames_->findOrAdd(frame_id);
}

TimeCacheInterfacePtr BufferCore::allocateFrame(FrameNumber frame_number, bool is_static) {
  // Built from the concrete type, so the handle's deleter destroys the history as what it is.
  const TimeCacheInterfacePtr history = is_static
                                            ? TimeCacheInterfacePtr(new StaticCache())
                                            : TimeCacheInterfacePtr(new TimeCache(cache_duration_));
  detail::FrameEntry& frame = frames_->mutableFrame(frame_number);
  frame.history.store(history.get(), is_static);
  // A history replaced here may still be read by lookups that began before; its handle goes to
  // the reclamation, which drops it once they are done.
  const TimeCacheInterfacePtr replaced = boost::atomic_exchange(&frame.owner, history);
  if (replaced) {
    detail::retire(new TimeCacheInterfacePtr(replaced),
                   [](void* handle) { delete static_cast<TimeCacheInterfacePtr*>(handle); });
  }
  return history;
}

TimeCacheInterfacePtr BufferCore::getFrame(FrameNumber frame_number) const {
  detail::ReadSection reading;
  if (frame_number >= frames_->size()) return TimeCacheInterfacePtr();
  return boost::atomic_load(&frames_->frame(frame_number).owner);
}

FrameNumber BufferCore::lookupFrameNumber(const std::string& frame_id) const {
  detail::ReadSection reading;
  return frames_->find(frame_id);
}

const std::string& BufferCore::lookupFrameString(FrameNumber frame_number) const {
  detail::ReadSection reading;
  if (frame_number >= frames_->size()) {
    throw LookupException("Reverse lookup of frame id " + std::to_string(frame_number) +
                          " failed!");
  }
  // Frames never move and their names never change, so the reference outlives any section.
  return frames_->frame(frame_number).name;
}

bool BufferCore::_frameExists(const std::string& frame_id) const {
  return isReservedName(frame_id) || lookupFrameNumber(frame_id) != 0;
}

bool BufferCore::_getParent(const std::string& frame_id, Time time, std::string& parent) const {
  detail::ReadSection reading;
  const TimeCacheInterface* history = frameHistory(lookupFrameNumber(frame_id));
  if (!history) return false;
  const FrameNumber parent_number = history->getParent(time);
  if (parent_number == 0) return false;
  parent = lookupFrameString(parent_number);
  return true;
}

void BufferCore::_getFrameStrings(std::vector<std::string>& names) const {
  detail::ReadSection reading;
  names.clear();
  const FrameNumber count = frames_->size();
  for (FrameNumber n = 1; n < count; ++n) names.push_back(lookupFrameString(n));
}

}  // namespace vorn
