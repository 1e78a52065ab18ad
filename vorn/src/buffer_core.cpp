// The transform buffer. The file follows the road of one transform: construction, insertion and
// the frame tables it fills; then the chain walk and the lookups built on it; then the reports and
// the requests waiting for transforms.
#include "vorn/buffer_core.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <type_traits>

#include <console_bridge/console.h>
#include <boost/container/small_vector.hpp>
#include <boost/make_shared.hpp>
#include <boost/signals2/connection.hpp>
#include <set>

#include "epoch.h"
#include "frame_table.h"
#include "handle_table.h"
#include "order_key.h"
#include "vorn/exceptions.h"
#include "vorn/quaternion.h"
#include "vorn/scalar.h"
#include "vorn/transform.h"
#include "vorn/vector3.h"

namespace vorn {

namespace {

// The name of frame 0, which stands for no frame at all.
constexpr char kNoParent[] = "NO_PARENT";

// Whether `name` is frame 0's: the size decides for nearly every name, without a library call.
bool isReservedName(const std::string& name) {
  return std::string_view(name) == std::string_view(kNoParent);
}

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

namespace {

// `name` without one leading '/': itself when it has none, else the stripped copy in `storage`.
const std::string& withoutSlash(const std::string& name, std::string& storage) {
  if (!startsWithSlash(name)) return name;
  storage = name.substr(1);
  return storage;
}

}  // namespace

namespace {

// One connected change listener. The buffer keeps it in its list and hands out a connection to
// it; disconnecting, through the connection or through the buffer, clears `connected_`, and every
// invocation from then on skips it. A connection that outlives the buffer finds nothing to
// disconnect.
class ListenerBody final : public boost::signals2::detail::connection_body_base {
 public:
  explicit ListenerBody(boost::function<void()> callback) : callback_(std::move(callback)) {}

  bool connected() const override { return connected_.load(std::memory_order_acquire); }
  void lock() override { mutex_.lock(); }
  void unlock() override { mutex_.unlock(); }

  // Calls the listener unless it has been disconnected.
  void call() const {
    if (connected()) callback_();
  }

 protected:
  // Runs once, under the body's lock, when the connection is disconnected.
  boost::shared_ptr<void> release_slot() const override {
    connected_.store(false, std::memory_order_release);
    return {};
  }

 private:
  const boost::function<void()> callback_;
  mutable std::atomic<bool> connected_{true};
  std::mutex mutex_;
};

}  // namespace

// The change listeners in connection order. The list is replaced, never changed in place, so an
// insertion firing the listeners walks the list it copied while another thread connects; with
// nothing connected the handle is empty and firing costs one test.
struct BufferCore::Listeners {
  using List = std::vector<boost::shared_ptr<ListenerBody>>;

  // A copy of the list with `added` appended (when given) and the disconnected left out.
  boost::shared_ptr<const List> rebuilt(const boost::shared_ptr<ListenerBody>& added) const {
    auto kept = boost::make_shared<List>();
    if (list) {
      for (const auto& body : *list) {
        if (body->connected()) kept->push_back(body);
      }
    }
    if (added) kept->push_back(added);
    if (kept->empty()) return {};
    return kept;
  }

  // Sets the list, and the count an insertion reads without the lock.
  void set(boost::shared_ptr<const List> next) {
    list = std::move(next);
    connected.store(list ? list->size() : 0);
  }

  boost::shared_ptr<const List> list;  // guarded by requests_mutex_
  std::atomic<size_t> connected{0};    // the length of `list`
};

BufferCore::BufferCore(Duration cache_time)
    : cache_duration_(cache_time),
      callback_counter_(0),
      requests_(std::make_unique<RequestBook>()),
      request_counter_(0),
      listeners_(std::make_unique<Listeners>()),
      dedicated_thread_(false) {
  frames_ = std::make_unique<detail::FrameTable>(kNoParent);
}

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

// Whether `transform` passes the input checks, logging at error level one message per failed
// check (every check runs, so one bad record may log several reasons). `parent` and `child` are
// its names with one leading slash stripped.
bool passesInputChecks(const TransformStampedMsg& transform_in, const std::string& parent,
                       const std::string& child, const std::string& authority) {
  const Vector3Msg& t = transform_in.transform.translation;
  const QuaternionMsg& r = transform_in.transform.rotation;
  bool rejected = false;
  if (detail::sameName(child, parent)) {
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
  // Frame 0 stands for "no frame": a transform into or out of it could never be looked up, and a
  // history for it would make every root look like a child.
  if (isReservedName(child) || isReservedName(parent)) {
    CONSOLE_BRIDGE_logError(
        "VELK_RESERVED_FRAME_ID: Ignoring transform for child_frame_id \"%s\" from authority "
        "\"%s\" because \"%s\" names no frame",
        child.c_str(), authority.c_str(), kNoParent);
    rejected = true;
  }
  return !rejected;
}

}  // namespace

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
  // The children of the accepted transforms; a single insertion keeps it inline.
  boost::container::small_vector<FrameNumber, 1> changed;
  bool wakes = false;
  {
    // Taken at the first transform that passes the input checks and held to the end, so a batch
    // costs one acquisition and one refused entirely costs none.
    std::unique_lock<std::mutex> lock(insertion_mutex_, std::defer_lock);
    for (std::size_t i = 0; i < count; ++i) {
      const TransformStampedMsg& transform = transforms[i];
      // Only the names change, and only a slash-led one is copied; the entry takes its numbers
      // straight from the caller's record.
      std::string stripped_parent;
      std::string stripped_child;
      const std::string& parent = withoutSlash(transform.header.frame_id, stripped_parent);
      const std::string& child = withoutSlash(transform.child_frame_id, stripped_child);
      if (!passesInputChecks(transform, parent, child, authority)) continue;
      if (!lock.owns_lock()) lock.lock();
      const FrameNumber child_number = storeNoLock(transform, parent, child, authority, is_static);
      if (child_number != 0) changed.push_back(child_number);
    }
    // After the entries are stored, and while the lock keeps the frame table still.
    wakes = !changed.empty() && awaitsInsertions(changed.data(), changed.size());
  }
  // Outside the registry lock: the callbacks woken here may look transforms up.
  if (wakes) passOverRequests(changed.data(), changed.size());
  return changed.size();
}

FrameNumber BufferCore::storeNoLock(const TransformStampedMsg& transform_in,
                                    const std::string& parent, const std::string& child,
                                    const std::string& authority, bool is_static) {
  // Stored normalised: lookups compose, invert and blend it as a rotation, which a quaternion
  // off unit length, however slightly, is not. Built first, so the root and the divisions run
  // while the names are resolved.
  TransformStorage entry(transform_in, 0, 0);
  entry.rotation = entry.rotation.normalized();

  entry.child_frame_id = frames_->findOrAdd(child);
  detail::FrameEntry& child_frame = frames_->mutableFrame(entry.child_frame_id);
  // A plain pointer: registering the parent below may grow the table that holds the handle,
  // but not move the history it points to, and inserting into a known frame touches no
  // reference count.
  TimeCacheInterface* history = child_frame.history.load();
  if (!history) history = allocateFrame(entry.child_frame_id, is_static).get();
  // Numbered after the child, so a first transform between two new frames numbers the child
  // lower.
  entry.frame_id = frames_->findOrAdd(parent);

  std::string refusal;
  if (!history->insertData(entry, &refusal)) {
    // The history's text escapes its percent signs because it becomes part of the format.
    const std::string format =
        refusal + " for frame %s (parent %s) at time %lf according to authority %s";
    CONSOLE_BRIDGE_logWarn(format.c_str(), child.c_str(), parent.c_str(),
                           transform_in.header.stamp.toSec(), authority.c_str());
    return 0;
  }
  // Written only when it changes: lookups read the neighbouring frames on the same cache lines.
  if (!child_frame.has_authority || !detail::sameName(child_frame.authority, authority)) {
    child_frame.authority = authority;
    child_frame.has_authority = true;
  }
  return entry.child_frame_id;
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

inline const TimeCacheInterface* BufferCore::frameHistory(FrameNumber frame_number) const {
  return frame_number < frames_->size() ? frames_->frame(frame_number).history.load() : nullptr;
}

namespace {

// Turns a failed walk into its exception, carrying the walk's text.
[[noreturn]] void throwWalkFailure(int code, const std::string& error_msg) {
  switch (code) {
    case LookupFailure:
      throw LookupException(error_msg);
    case ConnectivityFailure:
      throw ConnectivityException(error_msg);
    case ExtrapolationFailure:
      throw ExtrapolationException(error_msg);
  }
  // Walks produce no other code.
  CONSOLE_BRIDGE_logError("Unknown error code: %d", code);
  std::abort();
}

// The newest stamps of the links a zero-time lookup passes, as order keys. A zero stamp (an empty
// or static history) limits nothing.
struct NewestStamps {
  void add(Time stamp) {
    const uint64_t key = detail::orderKey(stamp);
    if (key == 0) return;
    earliest = std::min(earliest, key);
    latest = std::max(latest, key);
  }
  // The latest common time; zero, the latest data of every link, when no stamp limits it.
  Time common() const { return earliest == UINT64_MAX ? Time() : detail::stampOf(earliest); }
  // Whether every limiting stamp is the same one.
  bool agree() const { return earliest == UINT64_MAX || earliest == latest; }

  uint64_t earliest = UINT64_MAX;
  uint64_t latest = 0;
};

// The exception for a name validateFrameId refuses: empty, slash-led or unknown. Out of line, so
// that the check itself stays small enough to inline into every lookup.
[[noreturn]] __attribute__((noinline)) void throwRefusedFrameId(const char* function_name,
                                                                const std::string& frame_id) {
  if (frame_id.empty()) throw InvalidArgumentException(emptyFrameIdText(function_name));
  if (startsWithSlash(frame_id)) {
    throw InvalidArgumentException(slashFrameIdText(function_name, frame_id));
  }
  throw LookupException("\"" + frame_id + "\" passed to " + function_name + " does not exist. ");
}

// validateFrameId inside a read section. Always inlined: a lookup checks two names, and the call
// would cost a third of the check.
__attribute__((always_inline)) inline FrameNumber checkedFrameNumber(
    const detail::FrameTable& frames, const char* function_name, const std::string& frame_id) {
  const FrameNumber number =
      frame_id.empty() || startsWithSlash(frame_id) ? 0 : frames.find(frame_id);
  if (number == 0) throwRefusedFrameId(function_name, frame_id);
  return number;
}

// The answer of a lookup, built in place: its names are copied once, into fresh strings.
TransformStampedMsg lookupResult(const Quaternion& rotation, const Vector3& translation, Time stamp,
                                 const std::string& target_frame, const std::string& source_frame) {
  return TransformStampedMsg{
      HeaderMsg{0, stamp, target_frame}, source_frame,
      TransformMsg{{translation.x(), translation.y(), translation.z()},
                   {rotation.x(), rotation.y(), rotation.z(), rotation.w()}}};
}

}  // namespace

TransformStampedMsg BufferCore::lookupTransform(const std::string& target_frame,
                                                const std::string& source_frame,
                                                const Time& time) const {
  detail::ReadSection reading;
  if (target_frame == source_frame) {
    Time stamp = time;
    if (time.isZero()) {
      const TimeCacheInterface* history = frameHistory(lookupFrameNumber(target_frame));
      if (history) stamp = history->getLatestTimestamp();
    }
    return lookupResult(Quaternion(0, 0, 0, 1), Vector3(0, 0, 0), stamp, target_frame,
                        source_frame);
  }

  const FrameNumber target_number =
      checkedFrameNumber(*frames_, "lookupTransform argument target_frame", target_frame);
  const FrameNumber source_number =
      checkedFrameNumber(*frames_, "lookupTransform argument source_frame", source_frame);

  std::string error_msg;
  TransformAccum accum;
  const int code = walkToTopParent(accum, time, target_number, source_number, &error_msg, nullptr);
  if (code != Success) throwWalkFailure(code, error_msg);
  return lookupResult(accum.result_rotation, accum.result_translation, accum.time, target_frame,
                      source_frame);
}

TransformStampedMsg BufferCore::lookupTransform(const std::string& target_frame,
                                                const Time& target_time,
                                                const std::string& source_frame,
                                                const Time& source_time,
                                                const std::string& fixed_frame) const {
  {
    detail::ReadSection reading;
    validateFrameId("lookupTransform argument target_frame", target_frame);
    validateFrameId("lookupTransform argument source_frame", source_frame);
    validateFrameId("lookupTransform argument fixed_frame", fixed_frame);
  }
  const TransformStampedMsg source_in_fixed =
      lookupTransform(fixed_frame, source_frame, source_time);
  const TransformStampedMsg fixed_in_target =
      lookupTransform(target_frame, fixed_frame, target_time);

  Transform first;
  Transform second;
  transformMsgToVORN(source_in_fixed.transform, first);
  transformMsgToVORN(fixed_in_target.transform, second);
  TransformStampedMsg result;
  result.header.seq = 0;
  transformVORNToMsg(second * first, result, fixed_in_target.header.stamp, target_frame,
                     source_frame);
  return result;
}

FrameNumber BufferCore::validateFrameId(const char* function_name,
                                        const std::string& frame_id) const {
  detail::ReadSection reading;
  return checkedFrameNumber(*frames_, function_name, frame_id);
}

template <typename F>
int BufferCore::walkToTopParent(F& accum, Time time, FrameNumber target_frame,
                                FrameNumber source_frame, std::string* error_msg) const {
  return walkToTopParent(accum, time, target_frame, source_frame, error_msg, nullptr);
}

template <typename F>
int BufferCore::walkToTopParent(F& accum, Time time, FrameNumber target_frame,
                                FrameNumber source_frame, std::string* error_msg,
                                std::vector<FrameNumber>* frame_chain) const {
  detail::ReadSection reading;
  if (frame_chain) frame_chain->clear();

  if (source_frame == target_frame) {
    accum.finalize(SameFrame, time);
    return Success;
  }

  // A zero time asks for the latest common time. Where every link's newest entry carries that
  // stamp, the climb that found it has composed those entries already; otherwise the walk reads
  // each link at that time (an entry at exactly that stamp is found without a search).
  if (time.isZero()) {
    TransformAccum* aligned = nullptr;
    if constexpr (std::is_same<F, TransformAccum>::value) {
      if (!frame_chain) aligned = &accum;
    }
    bool composed = false;
    const int code =
        latestCommonTime(target_frame, source_frame, time, error_msg, aligned, &composed);
    if (code != Success || composed) return code;
  }

  // Climb from the source until the target, a root or a link without data at `time`. Such a
  // link's text is kept aside: it only matters if the target climb does not meet this one.
  FrameNumber frame = source_frame;
  FrameNumber top_parent = frame;
  uint32_t depth = 0;
  std::string extrapolation_msg;
  bool extrapolation_might_have_occurred = false;
  while (frame != 0) {
    const TimeCacheInterface* history = frameHistory(frame);
    if (frame_chain) frame_chain->push_back(frame);
    if (!history) {
      top_parent = frame;
      break;
    }
    const FrameNumber parent =
        accum.gather(*history, time, error_msg ? &extrapolation_msg : nullptr);
    if (parent == 0) {
      top_parent = frame;
      extrapolation_might_have_occurred = true;
      break;
    }
    accum.accum(true);
    // Reaching the target ends the walk: the target's own link would only enter both sides.
    if (parent == target_frame) {
      if (frame_chain) frame_chain->push_back(parent);
      accum.finalize(TargetIsAncestor, time);
      return Success;
    }
    top_parent = frame;
    frame = parent;
    if (climbedIntoLoop(depth, error_msg)) return LookupFailure;
  }

  // Climb from the target until the top of the source climb, or the source itself.
  frame = target_frame;
  depth = 0;
  std::vector<FrameNumber> target_chain;
  while (frame != top_parent) {
    const TimeCacheInterface* history = frameHistory(frame);
    if (frame_chain) target_chain.push_back(frame);
    if (!history) break;
    const FrameNumber parent = accum.gather(*history, time, error_msg);
    if (parent == 0) {
      if (error_msg) {
        *error_msg = extrapolationReportNoLock(*error_msg, source_frame, target_frame);
      }
      return ExtrapolationFailure;
    }
    if (frame == source_frame) {
      accum.finalize(SourceIsAncestor, time);
      if (frame_chain) frame_chain->assign(target_chain.rbegin(), target_chain.rend());
      return Success;
    }
    accum.accum(false);
    frame = parent;
    if (climbedIntoLoop(depth, error_msg)) return LookupFailure;
  }

  if (frame != top_parent) {
    if (extrapolation_might_have_occurred) {
      if (error_msg) {
        *error_msg = extrapolationReportNoLock(extrapolation_msg, source_frame, target_frame);
      }
      return ExtrapolationFailure;
    }
    createConnectivityErrorString(source_frame, target_frame, error_msg);
    return ConnectivityFailure;
  }

  accum.finalize(ThroughCommonAncestor, time);

  if (frame_chain) {
    // Both lists end at the top frame. Drop their shared upper part, keeping the lowest shared
    // frame once, then run down the target side.
    target_chain.push_back(top_parent);
    std::vector<FrameNumber>& source_chain = *frame_chain;
    int n = static_cast<int>(source_chain.size()) - 1;
    int m = static_cast<int>(target_chain.size()) - 1;
    while (n >= 0 && m >= 0 && source_chain[n] == target_chain[m]) {
      --n;
      --m;
    }
    if (n >= 0) source_chain.erase(source_chain.begin() + n + 2, source_chain.end());
    for (; m >= 0; --m) source_chain.push_back(target_chain[m]);
  }
  return Success;
}

// The walk is compiled here once per accumulator, with both of its forms.
template int BufferCore::walkToTopParent(TransformAccum&, Time, FrameNumber, FrameNumber,
                                         std::string*, std::vector<FrameNumber>*) const;
template int BufferCore::walkToTopParent(TransformAccum&, Time, FrameNumber, FrameNumber,
                                         std::string*) const;
template int BufferCore::walkToTopParent(CanTransformAccum&, Time, FrameNumber, FrameNumber,
                                         std::string*, std::vector<FrameNumber>*) const;
template int BufferCore::walkToTopParent(CanTransformAccum&, Time, FrameNumber, FrameNumber,
                                         std::string*) const;

int BufferCore::getLatestCommonTime(FrameNumber target_frame, FrameNumber source_frame, Time& time,
                                    std::string* error_msg) const {
  return latestCommonTime(target_frame, source_frame, time, error_msg, nullptr, nullptr);
}

int BufferCore::latestCommonTime(FrameNumber target_frame, FrameNumber source_frame, Time& time,
                                 std::string* error_msg, TransformAccum* aligned,
                                 bool* composed) const {
  detail::ReadSection reading;
  if (source_frame == 0 || target_frame == 0) return LookupFailure;

  if (source_frame == target_frame) {
    const TimeCacheInterface* history = frameHistory(source_frame);
    time = history ? history->getLatestTimestamp() : Time();
    return Success;
  }

  // Each link's newest entry, read where its history holds it, and the time it limits the lookup
  // to. False for a frame without a link or a link without data. The composition goes on while
  // the caller wants it and every stamp read so far agrees.
  NewestStamps read_so_far;
  bool copying = aligned != nullptr;
  const TransformStorage* link = nullptr;
  Time link_stamp;
  const auto newest = [&](FrameNumber child) {
    if (child >= frames_->size()) return false;
    link = frames_->frame(child).history.newest(link_stamp);
    if (!link || link->frame_id == 0) return false;
    read_so_far.add(link_stamp);
    copying = copying && read_so_far.agree();
    return true;
  };

  // While copying, each side's composition so far: the start frame's pose in the frame its climb
  // has reached. Locals, so that they stay in registers through the climb.
  Quaternion source_rotation(0, 0, 0, 1);
  Vector3 source_translation(0, 0, 0);
  bool source_started = false;
  Quaternion target_rotation(0, 0, 0, 1);
  Vector3 target_translation(0, 0, 0);
  bool target_started = false;

  // The links of the source climb, kept where their histories hold them while the target climb
  // may still meet it, with the times they limit the lookup to. That side is composed only once it
  // is known how far up it is needed. Chains of ordinary depth fit inline, so a zero-time lookup
  // allocates nothing here.
  struct SourceLink {
    const TransformStorage* entry;
    Time stamp;
  };
  boost::container::small_vector<SourceLink, 16> source_links;
  // The parents of those links as a set of bits, one per frame number modulo 64: a parent of the
  // target climb whose bit is clear is none of them, so most steps skip the search of the links.
  uint64_t source_parents = 0;
  const auto parentBit = [](FrameNumber parent) { return uint64_t{1} << (parent % 64); };
  // composeSource(kept): the source side over its lowest `kept` kept links.
  const auto composeSource = [&](size_t kept) {
    if (!copying) return;
    for (size_t i = 0; i < kept; ++i) {
      TransformAccum::compose(*source_links[i].entry, source_rotation, source_translation,
                              source_started);
    }
  };

  // Every way out with an answer: the common time of the links counted. Where they all carry
  // that stamp, the entries composed on the way are the answer itself: each is the entry a walk
  // at that time would read, and no other moment's data entered (a second climb could read links
  // that moved on since). Inlined at each way out: called, it saved and restored most of the
  // climb's registers.
  const auto answer = [&](const NewestStamps& counted, WalkEnding ending)
      __attribute__((always_inline)) {
    time = counted.common();
    // The links counted are among those read, so their stamps agree too.
    if (!copying) return Success;
    aligned->source_to_top_rotation = source_rotation;
    aligned->source_to_top_translation = source_translation;
    aligned->target_to_top_rotation = target_rotation;
    aligned->target_to_top_translation = target_translation;
    aligned->finalize(ending, time);
    *composed = true;
    return Success;
  };

  // A target without a link of its own, a root such as a map frame, can be reached only by the
  // source climb; a climb that misses it leaves no other way, so its links need not be kept.
  const bool target_climbs = frameHistory(target_frame) != nullptr;

  // Climb from the source along each frame's newest parent, keeping every link for the target
  // climb. Until that starts, the stamps read are the ones counted.
  FrameNumber frame = source_frame;
  uint32_t depth = 0;
  while (frame != 0) {
    if (!newest(frame)) break;
    if (target_climbs) {
      source_links.push_back({link, link_stamp});
      source_parents |= parentBit(link->frame_id);
    } else if (copying) {
      TransformAccum::compose(*link, source_rotation, source_translation, source_started);
    }
    frame = link->frame_id;
    if (frame == target_frame) {
      composeSource(source_links.size());
      return answer(read_so_far, TargetIsAncestor);
    }
    if (climbedIntoLoop(depth, error_msg)) return LookupFailure;
  }
  if (!target_climbs) {
    createConnectivityErrorString(source_frame, target_frame, error_msg);
    return ConnectivityFailure;
  }

  // Climb from the target until it reaches the source or a parent the source climb passed.
  frame = target_frame;
  NewestStamps stamps;
  depth = 0;
  auto shared = source_links.end();
  while (true) {
    if (!newest(frame)) break;
    stamps.add(link_stamp);
    if (copying) {
      TransformAccum::compose(*link, target_rotation, target_translation, target_started);
    }
    const FrameNumber parent = link->frame_id;
    if (source_parents & parentBit(parent)) {
      shared =
          std::find_if(source_links.begin(), source_links.end(),
                       [parent](const SourceLink& kept) { return kept.entry->frame_id == parent; });
      if (shared != source_links.end()) break;
    }
    frame = parent;
    if (frame == source_frame) return answer(stamps, SourceIsAncestor);
    if (climbedIntoLoop(depth, error_msg)) return LookupFailure;
  }

  if (shared == source_links.end()) {
    createConnectivityErrorString(source_frame, target_frame, error_msg);
    return ConnectivityFailure;
  }

  // The source side counts, and composes, its links up to the common parent; those above it are
  // not needed.
  for (auto kept = source_links.begin(); kept <= shared; ++kept) stamps.add(kept->stamp);
  composeSource(static_cast<size_t>(shared - source_links.begin()) + 1);
  return answer(stamps, ThroughCommonAncestor);
}

void BufferCore::createConnectivityErrorString(FrameNumber source_frame, FrameNumber target_frame,
                                               std::string* out) const {
  if (!out) return;
  *out = "Could not find a connection between '" + lookupFrameString(target_frame) + "' and '" +
         lookupFrameString(source_frame) +
         "' because they are not part of the same tree.Velk has two or more unconnected trees.";
}

std::string BufferCore::extrapolationReportNoLock(const std::string& history_text,
                                                  FrameNumber source_frame,
                                                  FrameNumber target_frame) const {
  char report[1000];
  std::snprintf(report, sizeof(report),
                "%s, when looking up transform from frame [%s] to frame [%s]", history_text.c_str(),
                lookupFrameString(source_frame).c_str(), lookupFrameString(target_frame).c_str());
  return report;
}

bool BufferCore::climbedIntoLoop(uint32_t& depth, std::string* error_msg) const {
  if (++depth <= MAX_WALK_DEPTH) return false;
  if (error_msg) *error_msg = loopReportNoLock();
  return true;
}

std::string BufferCore::loopReportNoLock() const {
  return "The velk tree is invalid because it contains a loop.\n" + allFramesAsStringNoLock() +
         "\n";
}

namespace {

// Appends to `*error_msg`, when given, a text for each unknown name (null for a known one),
// separated by single blanks and after whatever the string already held.
void appendUnknownFrames(std::string* error_msg, const std::string* target,
                         const std::string* source, const std::string* fixed) {
  if (!error_msg) return;
  if (target) *error_msg += "canTransform: target_frame " + *target + " does not exist.";
  if (source) {
    if (target) *error_msg += " ";
    *error_msg += "canTransform: source_frame " + *source + " does not exist.";
  }
  if (fixed) {
    if (target || source) *error_msg += " ";
    *error_msg += "fixed_frame: " + *fixed + " does not exist.";
  }
}

}  // namespace

bool BufferCore::canTransform(const std::string& target_frame, const std::string& source_frame,
                              const Time& time, std::string* error_msg) const {
  if (target_frame == source_frame) return true;
  if (warnFrameId("canTransform argument target_frame", target_frame) ||
      warnFrameId("canTransform argument source_frame", source_frame)) {
    return false;
  }

  detail::ReadSection reading;
  const FrameNumber target_number = lookupFrameNumber(target_frame);
  const FrameNumber source_number = lookupFrameNumber(source_frame);
  if (target_number != 0 && source_number != 0) {
    return canTransformNoLock(target_number, source_number, time, error_msg);
  }
  appendUnknownFrames(error_msg, target_number == 0 ? &target_frame : nullptr,
                      source_number == 0 ? &source_frame : nullptr, nullptr);
  return false;
}

bool BufferCore::canTransform(const std::string& target_frame, const Time& target_time,
                              const std::string& source_frame, const Time& source_time,
                              const std::string& fixed_frame, std::string* error_msg) const {
  if (warnFrameId("canTransform argument target_frame", target_frame) ||
      warnFrameId("canTransform argument source_frame", source_frame) ||
      warnFrameId("canTransform argument fixed_frame", fixed_frame)) {
    return false;
  }

  detail::ReadSection reading;
  const FrameNumber target_number = lookupFrameNumber(target_frame);
  const FrameNumber source_number = lookupFrameNumber(source_frame);
  const FrameNumber fixed_number = lookupFrameNumber(fixed_frame);
  if (target_number != 0 && source_number != 0 && fixed_number != 0) {
    return canTransformNoLock(target_number, fixed_number, target_time, error_msg) &&
           canTransformNoLock(fixed_number, source_number, source_time, error_msg);
  }
  appendUnknownFrames(error_msg, target_number == 0 ? &target_frame : nullptr,
                      source_number == 0 ? &source_frame : nullptr,
                      fixed_number == 0 ? &fixed_frame : nullptr);
  return false;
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

bool BufferCore::canTransformNoLock(FrameNumber target_frame, FrameNumber source_frame,
                                    const Time& time, std::string* error_msg) const {
  if (target_frame == 0 || source_frame == 0) return false;
  if (target_frame == source_frame) return true;
  CanTransformAccum accum;
  return walkToTopParent(accum, time, target_frame, source_frame, error_msg) == Success;
}

bool BufferCore::canTransformInternal(FrameNumber target_frame, FrameNumber source_frame,
                                      const Time& time, std::string* error_msg) const {
  detail::ReadSection reading;
  return canTransformNoLock(target_frame, source_frame, time, error_msg);
}

std::string BufferCore::allFramesAsString() const {
  detail::ReadSection reading;
  return allFramesAsStringNoLock();
}

std::string BufferCore::allFramesAsStringNoLock() const {
  detail::ReadSection reading;
  std::string frames;
  TransformStorage newest;
  const FrameNumber count = frames_->size();
  for (FrameNumber n = 1; n < count; ++n) {
    const TimeCacheInterface* history = frameHistory(n);
    if (!history) continue;
    // An emptied history cannot name its parent, which shows as NO_PARENT.
    const FrameNumber parent = history->getData(Time(), newest) ? newest.frame_id : 0;
    frames += "Frame " + lookupFrameString(n) + " exists with parent " + lookupFrameString(parent) +
              ".\n";
  }
  return frames;
}

namespace {

// A number of the YAML and DOT reports: fixed notation, three decimals and a '.' whatever the
// global locale, written without building a stream.
struct Fixed3 {
  double value;
};

void appendPiece(std::string& out, const std::string& text) { out += text; }
void appendPiece(std::string& out, const char* text) { out += text; }
void appendPiece(std::string& out, Fixed3 number) {
  // Room for the longest fixed form of a double: 309 integer digits, sign, point and decimals.
  char text[320];
  const std::to_chars_result written =
      std::to_chars(text, text + sizeof(text), number.value, std::chars_format::fixed, 3);
  out.append(text, written.ptr);
}

// Appends every piece in turn, with no temporary strings between them.
template <typename... Pieces>
void appendAll(std::string& out, const Pieces&... pieces) {
  (appendPiece(out, pieces), ...);
}

// What both reports tell about one history, in seconds.
struct HistoryFigures {
  explicit HistoryFigures(const TimeCacheInterface& history) {
    const Time newest_stamp = history.getLatestTimestamp();
    const Time oldest_stamp = history.getOldestTimestamp();
    newest = newest_stamp.toSec();
    oldest = oldest_stamp.toSec();
    // A one-entry or static history spans no time; the floor keeps its rate finite.
    rate = static_cast<double>(history.getListLength()) / std::max(newest - oldest, 0.0001);
    length = secondsBetween(newest_stamp, oldest_stamp);
  }

  double newest;
  double oldest;
  double rate;
  double length;
};

// The DOT legend cluster, linked by an invisible edge to the frame it stands beside. It records
// the caller's time only when one was given.
void appendDotLegend(std::string& dot, const std::string& frame_name, double current_time) {
  dot +=
      "edge [style=invis];\n"
      " subgraph cluster_legend { style=bold; color=black; label =\"treelook Result\";\n";
  if (current_time > 0) {
    appendAll(dot, "\"Recorded at time: ", Fixed3{current_time}, "\"[ shape=plaintext ] ;\n ");
  }
  appendAll(dot, "}->\"", frame_name, "\";\n");
}

}  // namespace

const std::string& BufferCore::authorityNoLock(FrameNumber frame_number) const {
  static const std::string kNoAuthority = "no recorded authority";
  const detail::FrameEntry& frame = frames_->frame(frame_number);
  return frame.has_authority ? frame.authority : kNoAuthority;
}

std::string BufferCore::allFramesAsYAML(double current_time) const {
  // With insertions held off: the authorities are theirs to write.
  std::lock_guard<std::mutex> lock(insertion_mutex_);
  const FrameNumber count = frames_->size();
  if (count == 1) return "{}";
  std::string yaml;
  TransformStorage newest;
  for (FrameNumber n = 1; n < count; ++n) {
    const TimeCacheInterface* history = frameHistory(n);
    if (!history || !history->getData(Time(), newest)) continue;
    const HistoryFigures figures(*history);
    appendAll(yaml, lookupFrameString(n), ": \n  parent: '", lookupFrameString(newest.frame_id),
              "'\n  broadcaster: '", authorityNoLock(n), "'\n  rate: ", Fixed3{figures.rate},
              "\n  most_recent_transform: ", Fixed3{figures.newest},
              "\n  oldest_transform: ", Fixed3{figures.oldest}, "\n");
    if (current_time > 0) {
      appendAll(yaml, "  transform_delay: ", Fixed3{current_time - figures.newest}, "\n");
    }
    appendAll(yaml, "  buffer_length: ", Fixed3{figures.length}, "\n");
  }
  return yaml;
}

std::string BufferCore::allFramesAsYAML() const { return allFramesAsYAML(0.0); }

std::string BufferCore::_allFramesAsDot(double current_time) const {
  std::string dot = "digraph G {\n";
  std::lock_guard<std::mutex> lock(insertion_mutex_);
  const FrameNumber count = frames_->size();
  if (count == 1) dot += "\"no velk data recieved\"";

  TransformStorage newest;
  for (FrameNumber n = 1; n < count; ++n) {
    const TimeCacheInterface* history = frameHistory(n);
    if (!history || !history->getData(Time(), newest)) continue;
    const HistoryFigures figures(*history);
    appendAll(dot, "\"", lookupFrameString(newest.frame_id), "\" -> \"", lookupFrameString(n),
              "\"[label=\"Broadcaster: ", authorityNoLock(n),
              "\\nAverage rate: ", Fixed3{figures.rate},
              " Hz\\nMost recent transform: ", Fixed3{figures.newest}, " ");
    if (current_time > 0) {
      appendAll(dot, "( ", Fixed3{current_time - figures.newest}, " sec old)");
    }
    appendAll(dot, "\\nBuffer length: ", Fixed3{figures.length}, " sec\\n\"];\n");
  }

  // Roots, and frames whose history names no parent now, stand beside a legend.
  for (FrameNumber n = 1; n < count; ++n) {
    const TimeCacheInterface* history = frameHistory(n);
    if (!history) {
      if (current_time > 0) appendDotLegend(dot, lookupFrameString(n), current_time);
    } else if (!history->getData(Time(), newest) || newest.frame_id == 0) {
      appendDotLegend(dot, lookupFrameString(n), current_time);
    }
  }
  dot += "}";
  return dot;
}

std::string BufferCore::_allFramesAsDot() const { return _allFramesAsDot(0.0); }

void BufferCore::_chainAsVector(const std::string& target_frame, Time target_time,
                                const std::string& source_frame, Time source_time,
                                const std::string& fixed_frame,
                                std::vector<std::string>& output) const {
  output.clear();
  detail::ReadSection reading;
  TransformAccum accum;
  const FrameNumber source_number = lookupFrameNumber(source_frame);
  const FrameNumber fixed_number = lookupFrameNumber(fixed_frame);
  const FrameNumber target_number = lookupFrameNumber(target_frame);
  const auto walk = [&](Time time, FrameNumber target, FrameNumber source,
                        std::vector<FrameNumber>& chain) {
    std::string error_msg;
    const int code = walkToTopParent(accum, time, target, source, &error_msg, &chain);
    if (code != Success) throwWalkFailure(code, error_msg);
  };

  std::vector<FrameNumber> chain;
  walk(source_time, fixed_number, source_number, chain);
  std::vector<FrameNumber> fixed_to_target;
  walk(target_time, target_number, fixed_number, fixed_to_target);

  // The halves share only the fixed frame; frames they pass both stay twice.
  if (!chain.empty() && !fixed_to_target.empty() && chain.back() == fixed_to_target.front()) {
    chain.pop_back();
  }
  chain.insert(chain.end(), fixed_to_target.begin(), fixed_to_target.end());
  for (const FrameNumber frame : chain) output.push_back(lookupFrameString(frame));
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

bool BufferCore::isTooOldNoLock(FrameNumber target_frame, FrameNumber source_frame,
                                Time time) const {
  Time latest;
  if (getLatestCommonTime(target_frame, source_frame, latest, nullptr) != Success) return false;
  return !latest.isZero() && time + cache_duration_ < latest;
}

uint32_t BufferCore::addTransformableCallback(const RequestCallback& callback) {
  std::lock_guard<std::mutex> lock(callbacks_mutex_);
  // After the counter wraps, handles still in use are skipped.
  while (!callbacks_.try_emplace(++callback_counter_, callback).second) {
  }
  return callback_counter_;
}

// The waiting requests in list order, with the indexes that let an insertion re-test only the
// requests it can concern and let a cancel find its request at once.
//
// Which requests can an insertion into frame C concern? A request's answer, both whether it can
// be looked up and whether it is too old, is decided by the histories its walks read: from each
// of its frames up along the parent at its time and along the newest parent (the latest common
// time is found along those), and for a zero time also the parent at the latest common time.
// `watch` collects those frames. Whether C is among them is decided by the histories below C, not
// by C's own, so an insertion into a frame a request does not watch leaves both the answer and
// the watched frames as they were; one into a watched frame re-tests the request, which then
// watches afresh. Clearing only empties histories, so the frames watched before stay a superset.
// A side whose name is unknown waits in `by_name` until an insertion registers the name.
//
// Requests that watch the same frames, as all requests between the same two frames usually do,
// share one group, and `by_frame` lists groups, not requests: a request belongs to one group
// whatever the length of its chains.
//
// Laid out so that a cancel touches a few cache lines and never the allocator. A request keeps
// one slot from filing to its end (freed slots are reused); per slot, `places` holds where the
// request sits in `order` and in every index, which is all a cancel reads, and `requests` what it
// asks for, which filing and passes read. `order` lists the slots in list order. Every index is a
// vector per key, and whatever it lists records where it sits there, so leaving a vector is moving
// its last element into the gap and correcting that element's record. `table` finds the slot of a
// handle. The order within an index vector means nothing: a pass sorts what it takes from them by
// list position.
//
// A cancelled request leaves a hole in `order`, so the others keep their order; the holes are
// squeezed out once they outnumber the requests.
struct BufferCore::RequestBook {
  static constexpr uint32_t kNone = 0xFFFFFFFF;
  // The two sides of a request, as indexes of its per-side members.
  static constexpr int kTarget = 0;
  static constexpr int kSource = 1;

  using Slots = std::vector<uint32_t>;
  using Frames = boost::container::small_vector<FrameNumber, 8>;

  // Where a waiting request sits in `order` and in every index, and its callback: all that a
  // cancel reads of it, in half a cache line.
  struct alignas(32) Places {
    uint32_t callback_handle = 0;
    // The place in `order`; in a free slot, the next free slot.
    uint32_t order_at = kNone;
    uint32_t callback_at = kNone;          // in the callback's vector of `by_callback`
    uint32_t group = kNone;                // in `groups`
    uint32_t group_at = kNone;             // in the group's members
    uint32_t retry_at = kNone;             // in `retry`, kNone when not there
    uint32_t name_at[2] = {kNone, kNone};  // per side, in the name's vector of `by_name`
  };
  static_assert(sizeof(Places) == 32, "the places of two requests share a cache line");

  // What a waiting request asks for, which passes read.
  struct Request {
    uint64_t handle = 0;
    Time time;                       // zero asks for the latest common data
    FrameNumber number[2] = {0, 0};  // per side, 0 while its frame is unknown
    // Per side, the name it was filed with, kept while a side is unknown: exactly while one of
    // its `name_at` is set.
    std::unique_ptr<std::array<std::string, 2>> names;
  };

  // The requests that watch one set of frames.
  struct Group {
    Frames frames;  // ascending
    // Per frame, the group's place in that frame's vector of `by_frame`.
    boost::container::small_vector<uint32_t, 8> frame_at;
    Slots members;
  };

  // Files `filed`, whose members are all set, for callback `callback_handle`, last in list order,
  // indexed in the buffer's current state; the caller is in a read section.
  void add(const BufferCore& buffer, uint32_t callback_handle, Request&& filed) {
    frames = buffer.frames_.get();
    uint32_t slot = free_slot;
    if (slot == kNone) {
      slot = static_cast<uint32_t>(places.size());
      places.emplace_back();
      requests.push_back(std::move(filed));
    } else {
      free_slot = places[slot].order_at;
      places[slot] = Places();
      requests[slot] = std::move(filed);
    }
    places[slot].callback_handle = callback_handle;
    places[slot].order_at = static_cast<uint32_t>(order.size());
    order.push_back(slot);
    table.insert(requests[slot].handle, slot);
    index(buffer, slot);
  }

  // Enters the request in `slot` under its callback, its unknown names and the frames its answer
  // depends on in the buffer's current state; the caller is in a read section.
  void index(const BufferCore& buffer, uint32_t slot) {
    Places& entry = places[slot];
    const Request& request = requests[slot];
    entry.callback_at = append(by_callback[entry.callback_handle], slot);
    for (const int side : {kTarget, kSource}) {
      if (request.number[side] != 0) continue;
      entry.name_at[side] = append(by_name[(*request.names)[side]], slot * 2 + side);
    }
    Frames frames;
    watch(buffer, request, frames);
    join(slot, frames);
  }

  // Takes the request in `slot` out of every index but `retry`.
  void unindex(uint32_t slot) {
    Places& entry = places[slot];
    const auto filed = by_callback.find(entry.callback_handle);
    leaveList(filed->second, slot, &Places::callback_at);
    if (filed->second.empty()) by_callback.erase(filed);
    for (const int side : {kTarget, kSource}) {
      if (entry.name_at[side] == kNone) continue;
      const auto named = by_name.find((*requests[slot].names)[side]);
      const uint32_t moved_element = takeOut(named->second, entry.name_at[side]);
      if (moved_element != kNone)
        places[moved_element / 2].name_at[moved_element % 2] = entry.name_at[side];
      if (named->second.empty()) by_name.erase(named);
      entry.name_at[side] = kNone;
    }
    leave(slot);
  }

  // Moves the request in `slot` to the group of the frames `watch` finds for it now.
  void rewatch(const BufferCore& buffer, uint32_t slot) {
    Frames frames;
    watch(buffer, requests[slot], frames);
    if (groups[places[slot].group].frames == frames) return;
    leave(slot);
    join(slot, frames);
  }

  // Makes the request in `slot` a member of the group of `frames`, which are ascending.
  void join(uint32_t slot, const Frames& frames) {
    const auto found = group_of.find(frames);
    const uint32_t id = found != group_of.end() ? found->second : newGroup(frames);
    places[slot].group = id;
    places[slot].group_at = append(groups[id].members, slot);
  }

  // Takes the request in `slot` out of its group; a group left empty goes.
  void leave(uint32_t slot) {
    Places& entry = places[slot];
    Group& group = groups[entry.group];
    leaveList(group.members, slot, &Places::group_at);
    if (group.members.empty()) dropGroup(entry.group);
    entry.group = kNone;
  }

  uint32_t newGroup(const Frames& frames) {
    uint32_t id;
    if (free_groups.empty()) {
      id = static_cast<uint32_t>(groups.size());
      groups.emplace_back();
    } else {
      id = free_groups.back();
      free_groups.pop_back();
    }
    Group& group = groups[id];
    group.frames = frames;
    for (const FrameNumber frame : frames) {
      if (frame >= by_frame.size()) by_frame.resize(frame + 1);
      group.frame_at.push_back(append(by_frame[frame], id));
      if (by_frame[frame].size() == 1) markWatched(frame, true);
    }
    group_of.emplace(frames, id);
    return id;
  }

  // Takes the empty group `id` out of `by_frame` and `group_of` and frees its memory.
  void dropGroup(uint32_t id) {
    Group& group = groups[id];
    for (size_t i = 0; i < group.frames.size(); ++i) {
      const FrameNumber frame = group.frames[i];
      Slots& watchers = by_frame[frame];
      const uint32_t moved = takeOut(watchers, group.frame_at[i]);
      if (moved != kNone) {
        Group& other = groups[moved];
        const auto at = std::lower_bound(other.frames.begin(), other.frames.end(), frame);
        other.frame_at[static_cast<size_t>(at - other.frames.begin())] = group.frame_at[i];
      }
      // A frame nobody watches any longer holds no memory.
      if (watchers.empty()) {
        Slots().swap(watchers);
        markWatched(frame, false);
      }
    }
    while (!by_frame.empty() && by_frame.back().empty()) by_frame.pop_back();
    group_of.erase(group.frames);
    group = Group();
    free_groups.push_back(id);
  }

  // Shows insertions whether a request watches `frame`.
  void markWatched(FrameNumber frame, bool watching) {
    detail::ReadSection reading;
    frames->mutableFrame(frame).watched.store(watching);
  }

  // Shows insertions whether every one of them must pass over the requests: requests wait for
  // names to be registered, or were left to retry. Called before the book is left with the lock.
  void showWhatEveryInsertionWakes() { every_insertion.store(!by_name.empty() || !retry.empty()); }

  // Marks the book as testing while it lives: a filer or a pass between its first test and its
  // last index. An insertion that lands meanwhile passes over the requests, so it waits for the
  // lock and then finds whatever the test goes on to index, as if it had landed after it.
  class Testing {
   public:
    explicit Testing(RequestBook& book) : book_(book) { book_.testing.store(true); }
    ~Testing() {
      book_.showWhatEveryInsertionWakes();
      book_.testing.store(false);
    }
    Testing(const Testing&) = delete;
    Testing& operator=(const Testing&) = delete;

   private:
    RequestBook& book_;
  };

  // Marks the request in `slot` for the next pass, once.
  void addRetry(uint32_t slot) {
    if (places[slot].retry_at == kNone) places[slot].retry_at = append(retry, slot);
  }

  void clearRetry() {
    for (const uint32_t slot : retry) places[slot].retry_at = kNone;
    retry.clear();
  }

  // Ends the request in `slot`, whose handle is `handle`: out of every index, its slot free.
  // Reads what it asks for only when it has names. Its place in `order` is the caller's to fill.
  void release(uint32_t slot, uint64_t handle) {
    Places& entry = places[slot];
    const bool named = entry.name_at[kTarget] != kNone || entry.name_at[kSource] != kNone;
    unindex(slot);
    if (named) requests[slot].names.reset();
    if (entry.retry_at != kNone) leaveList(retry, slot, &Places::retry_at);
    table.erase(handle);
    entry.order_at = free_slot;
    free_slot = slot;
    --pending;
  }

  // Drops the request at list position `at`, whose handle is `handle`, leaving a hole so that the
  // others keep their order.
  void drop(size_t at, uint64_t handle) {
    release(order[at], handle);
    order[at] = kNone;
    ++holes;
    trimTail();
    if (holes > 64 && holes > order.size() / 2) squeeze();
  }

  // Drops the request at list position `at` by moving the last one into its place, as a pass
  // does. Gives the former position of the moved request, or `at` when nothing moved.
  size_t replaceByLast(size_t at) {
    release(order[at], requests[order[at]].handle);
    const size_t last = order.size() - 1;
    if (last != at) {
      order[at] = order[last];
      places[order[at]].order_at = static_cast<uint32_t>(at);
    }
    order.pop_back();
    trimTail();
    return last;
  }

  // Keeps the last position of `order` a request, never a hole.
  void trimTail() {
    while (!order.empty() && order.back() == kNone) {
      order.pop_back();
      --holes;
    }
  }

  void squeeze() {
    size_t kept = 0;
    for (size_t at = 0; at < order.size(); ++at) {
      const uint32_t slot = order[at];
      if (slot == kNone) continue;
      places[slot].order_at = static_cast<uint32_t>(kept);
      order[kept++] = slot;
    }
    order.resize(kept);
    holes = 0;
  }

  // Appends `element` to `list`; gives its place.
  static uint32_t append(Slots& list, uint32_t element) {
    list.push_back(element);
    return static_cast<uint32_t>(list.size() - 1);
  }

  // Takes the request in `slot` out of `list`, a list of slots whose places each request records
  // in its member `at`: the moved request's record follows it, and the taken one's is cleared.
  void leaveList(Slots& list, uint32_t slot, uint32_t Places::*at) {
    const uint32_t moved = takeOut(list, places[slot].*at);
    if (moved != kNone) places[moved].*at = places[slot].*at;
    places[slot].*at = kNone;
  }

  // Removes the element at `at` of `list` by moving the last element into its place; gives the
  // moved element, or kNone when the removed one was the last.
  static uint32_t takeOut(Slots& list, uint32_t at) {
    const uint32_t last = list.back();
    list.pop_back();
    if (at == list.size()) return kNone;
    list[at] = last;
    return last;
  }

  // Sets `watched` to the frames whose histories decide the answer of `request` (see above),
  // ascending.
  static void watch(const BufferCore& buffer, const Request& request, Frames& watched) {
    watched.clear();
    const FrameNumber target = request.number[kTarget];
    const FrameNumber source = request.number[kSource];
    Time common_time;
    if (request.time.isZero() && target != 0 && source != 0) {
      buffer.getLatestCommonTime(target, source, common_time, nullptr);
    }
    const Time at = request.time.isZero() ? common_time : request.time;
    Frames pending;
    if (target != 0) pending.push_back(target);
    if (source != 0) pending.push_back(source);
    const auto add = [&pending](FrameNumber frame) {
      if (frame != 0) pending.push_back(frame);
    };
    while (!pending.empty()) {
      const FrameNumber frame = pending.back();
      pending.pop_back();
      if (std::find(watched.begin(), watched.end(), frame) != watched.end()) continue;
      watched.push_back(frame);
      const TimeCacheInterface* history = buffer.frameHistory(frame);
      if (!history) continue;
      add(history->getLatestTimeAndParent().second);
      if (!at.isZero()) add(history->getParent(at));
    }
    std::sort(watched.begin(), watched.end());
  }

  // Per slot, apart so that cancels run over the places alone.
  std::vector<Places> places;
  std::vector<Request> requests;
  uint32_t free_slot = kNone;  // the first free slot, linked through their `order_at`
  Slots order;                 // slots in list order, kNone for a hole
  size_t holes = 0;
  detail::HandleTable table;  // handle -> slot
  std::vector<Group> groups;
  Slots free_groups;
  std::map<Frames, uint32_t> group_of;  // the group of each set of frames watched
  std::vector<Slots> by_frame;          // groups by frame number
  // Elements are slot * 2 + side.
  std::unordered_map<std::string, Slots> by_name;
  std::unordered_map<uint32_t, Slots> by_callback;
  // Requests a throwing callback left untested; the next pass of any insertion tests them.
  Slots retry;
  // Frames numbered below this have had their names matched against `by_name`.
  FrameNumber names_seen = 1;
  // Waiting requests and filers between their count and their answer; insertions read it
  // without the lock, and likewise the two flags below and each frame's `watched`.
  std::atomic<size_t> pending{0};
  // Whether a filer or a pass is testing (see `Testing`).
  std::atomic<bool> testing{false};
  // Whether every insertion must pass over the requests (see `showWhatEveryInsertionWakes`).
  std::atomic<bool> every_insertion{false};
  // The buffer's frames, whose `watched` the book keeps; known from the first filing on, before
  // any frame is watched.
  detail::FrameTable* frames = nullptr;
};

void BufferCore::removeTransformableCallback(uint32_t handle) {
  {
    std::lock_guard<std::mutex> lock(callbacks_mutex_);
    callbacks_.erase(handle);
  }
  std::lock_guard<std::mutex> lock(requests_mutex_);
  RequestBook& book = *requests_;
  const auto filed = book.by_callback.find(handle);
  if (filed == book.by_callback.end()) return;
  // A copy, because each drop edits the callback's vector and the last one erases it.
  const RequestBook::Slots slots = filed->second;
  for (const uint32_t slot : slots)
    book.drop(book.places[slot].order_at, book.requests[slot].handle);
}

uint64_t BufferCore::addTransformableRequest(uint32_t callback_handle,
                                             const std::string& target_frame,
                                             const std::string& source_frame, Time time) {
  if (target_frame == source_frame) return REQUEST_AVAILABLE_NOW;

  // Held from the test to the append, so that an insertion either lands before the test and is
  // seen by it, or runs its pass over the requests after the append and ends the request there.
  std::lock_guard<std::mutex> requests_lock(requests_mutex_);
  // Counted before the test, so that an insertion either sees this filer or stored its data
  // before the test below reads it.
  ++requests_->pending;
  struct Uncount {
    std::atomic<size_t>* pending;
    ~Uncount() {
      if (pending) --*pending;
    }
  } uncount{&requests_->pending};
  const RequestBook::Testing testing(*requests_);
  constexpr int kTarget = RequestBook::kTarget;
  constexpr int kSource = RequestBook::kSource;
  RequestBook::Request request;
  FrameNumber& target = request.number[kTarget];
  FrameNumber& source = request.number[kSource];
  {
    detail::ReadSection reading;
    target = lookupFrameNumber(target_frame);
    source = lookupFrameNumber(source_frame);
    if (target != 0 && source != 0) {
      if (canTransformNoLock(target, source, time, nullptr)) return REQUEST_AVAILABLE_NOW;
      if (isTooOldNoLock(target, source, time)) return REQUEST_TOO_OLD;
    }
  }
  if (request_filing_hook_) request_filing_hook_();
  request.time = time;

  request.handle = ++request_counter_;
  if (request.handle == REQUEST_AVAILABLE_NOW || request.handle == REQUEST_TOO_OLD)
    request.handle = 1;
  const uint64_t handle = request.handle;
  // Watched in the state of now: an insertion since the test above runs its pass after this
  // and finds the request under its frame if it can change the answer.
  detail::ReadSection reading;
  if (target == 0) target = lookupFrameNumber(target_frame);
  if (source == 0) source = lookupFrameNumber(source_frame);
  if (target == 0 || source == 0) {
    request.names = std::make_unique<std::array<std::string, 2>>();
    if (target == 0) (*request.names)[kTarget] = target_frame;
    if (source == 0) (*request.names)[kSource] = source_frame;
  }
  requests_->add(*this, callback_handle, std::move(request));
  uncount.pending = nullptr;  // it waits, and stays counted
  return handle;
}

void BufferCore::cancelTransformableRequest(uint64_t handle) {
  std::lock_guard<std::mutex> lock(requests_mutex_);
  RequestBook& book = *requests_;
  const uint32_t* slot = book.table.find(handle);
  if (slot) book.drop(book.places[*slot].order_at, handle);
}

void BufferCore::testTransformableRequests() { passOverRequests(nullptr, 0); }

// Decided without the requests lock, and still no request that the insertions can concern is
// missed. When `pending`, which a filer raises before its test, reads 0, nothing waits: the
// insertion stored its entries before reading it, so a filer counted later tests with them. With
// requests waiting, insertions can concern only those watching one of their frames (see the
// request book), those waiting for names (a new name may be theirs), those left to retry, and
// whatever a filer or a pass is testing at that moment. The book shows the first through each
// frame's `watched` and the next two through `every_insertion`, both written under its lock
// before `testing` is cleared. All of these are sequentially consistent and read after the
// entries were stored; so where a test missed the entries, the test began (with `testing` set)
// before these reads, and the insertion sees either `testing` still set or every flag the tester
// set before clearing it. Either way it passes over the requests: the pass waits for the lock and
// then finds the request where the tester indexed it.
bool BufferCore::awaitsInsertions(const FrameNumber* inserted_frames, std::size_t count) const {
  if (listeners_->connected.load() != 0) return true;
  const RequestBook& book = *requests_;
  if (book.pending.load() == 0) return false;
  if (book.testing.load() || book.every_insertion.load()) return true;
  for (std::size_t i = 0; i < count; ++i) {
    if (frames_->frame(inserted_frames[i]).watched.load()) return true;
  }
  return false;
}

void BufferCore::passOverRequests(const FrameNumber* inserted_frames, std::size_t count) {
  constexpr int kTarget = RequestBook::kTarget;
  constexpr int kSource = RequestBook::kSource;
  boost::shared_ptr<const Listeners::List> listeners;
  {
    std::lock_guard<std::mutex> requests_lock(requests_mutex_);
    RequestBook& book = *requests_;
    const RequestBook::Testing testing(book);
    // The positions to test, lowest first: every request, or those the insertion can concern.
    std::set<size_t> positions;
    const auto include = [&](uint32_t slot) { positions.insert(book.places[slot].order_at); };
    if (!inserted_frames) {
      for (size_t at = 0; at < book.order.size(); ++at) {
        if (book.order[at] != RequestBook::kNone) positions.insert(at);
      }
    } else if (!book.table.empty()) {
      for (std::size_t i = 0; i < count; ++i) {
        if (inserted_frames[i] >= book.by_frame.size()) continue;
        for (const uint32_t group : book.by_frame[inserted_frames[i]]) {
          for (const uint32_t slot : book.groups[group].members) include(slot);
        }
      }
      for (const uint32_t slot : book.retry) include(slot);
      // Names registered since the last pass, by this insertion or by a refused one. Reading the
      // count needs no read section; only reading the names does, and most passes have none.
      const FrameNumber registered = frames_->size();
      if (!book.by_name.empty() && book.names_seen < registered) {
        detail::ReadSection reading;
        for (; book.names_seen < registered; ++book.names_seen) {
          const auto named = book.by_name.find(lookupFrameString(book.names_seen));
          if (named == book.by_name.end()) continue;
          for (const uint32_t element : named->second) include(element / 2);
        }
      }
      book.names_seen = registered;
    }
    book.clearRetry();

    while (!positions.empty()) {
      const size_t position = *positions.begin();
      positions.erase(positions.begin());
      const uint32_t slot = book.order[position];
      RequestBook::Request& request = book.requests[slot];
      FrameNumber& target = request.number[kTarget];
      FrameNumber& source = request.number[kSource];
      bool ended = true;
      TransformableResult result = Available;
      {
        detail::ReadSection reading;
        if (target == 0 || source == 0) {
          // Resolved names leave the name index; the request is indexed afresh below.
          book.unindex(slot);
          if (target == 0) target = lookupFrameNumber((*request.names)[kTarget]);
          if (source == 0) source = lookupFrameNumber((*request.names)[kSource]);
          if (target != 0 && source != 0) request.names.reset();
          book.index(*this, slot);
        }
        // Too old is decided first: a zero-time request whose frames connect only with data
        // beyond the window has failed, though its newest data could be looked up.
        if (isTooOldNoLock(target, source, request.time)) {
          result = Failed;
        } else if (!canTransformNoLock(target, source, request.time, nullptr)) {
          ended = false;
          book.rewatch(*this, slot);
        }
      }
      if (!ended) continue;

      {
        std::lock_guard<std::mutex> callbacks_lock(callbacks_mutex_);
        const auto callback = callbacks_.find(book.places[slot].callback_handle);
        if (callback != callbacks_.end()) {
          // Copies, because the tables may grow once the registry lock is released, and the
          // callback may take that lock itself to look up.
          std::string target_name;
          std::string source_name;
          {
            detail::ReadSection reading;
            target_name = lookupFrameString(target);
            source_name = lookupFrameString(source);
          }
          try {
            callback->second(request.handle, target_name, source_name, request.time, result);
          } catch (...) {
            // The request stays, and it and the rest are tested by the next insertion's pass.
            book.addRetry(slot);
            for (const size_t untested : positions) book.addRetry(book.order[untested]);
            throw;
          }
        }
      }

      // The last request moves into the gap and, when this pass tests it, is tested next.
      const size_t moved_from = book.replaceByLast(position);
      if (moved_from != position && positions.erase(moved_from) != 0) positions.insert(position);
    }
    listeners = listeners_->list;
  }
  if (!listeners) return;
  bool saw_disconnected = false;
  for (const auto& body : *listeners) {
    body->call();
    saw_disconnected = saw_disconnected || !body->connected();
  }
  if (saw_disconnected) {
    std::lock_guard<std::mutex> requests_lock(requests_mutex_);
    listeners_->set(listeners_->rebuilt(nullptr));
  }
}

boost::signals2::connection BufferCore::_addTransformsChangedListener(
    boost::function<void()> callback) {
  const auto body = boost::make_shared<ListenerBody>(std::move(callback));
  std::lock_guard<std::mutex> lock(requests_mutex_);
  listeners_->set(listeners_->rebuilt(body));
  return boost::signals2::connection(boost::weak_ptr<ListenerBody>(body));
}

void BufferCore::_removeTransformsChangedListener(boost::signals2::connection c) {
  c.disconnect();
  std::lock_guard<std::mutex> lock(requests_mutex_);
  listeners_->set(listeners_->rebuilt(nullptr));
}

void TestBufferCore::_setRequestFilingHook(BufferCore& buffer, boost::function<void()> hook) const {
  buffer.request_filing_hook_ = std::move(hook);
}

int TestBufferCore::_walkToTopParent(BufferCore& buffer, Time time, FrameNumber target_frame,
                                     FrameNumber source_frame, std::string* error_msg,
                                     std::vector<FrameNumber>* frame_chain) const {
  TransformAccum accum;
  return buffer.walkToTopParent(accum, time, target_frame, source_frame, error_msg, frame_chain);
}

}  // namespace vorn
