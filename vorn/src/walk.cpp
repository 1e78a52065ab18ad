// The walk over the frame tree and what is built on it: both lookups, the zero-time climb that
// finds the latest common time (and, where the links agree, the answer itself), canTransform and
// its explanations, and the chain of frames a lookup passes.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <vector>

#include <console_bridge/console.h>
#include <boost/container/small_vector.hpp>

#include "epoch.h"
#include "frame_history.h"
#include "frame_table.h"
#include "order_key.h"
#include "vorn/buffer_core.h"
#include "vorn/exceptions.h"
#include "vorn/quaternion.h"
#include "vorn/transform.h"
#include "vorn/vector3.h"

namespace vorn {

namespace {

// The texts of a name that no query may use, shared by the throwing and the warning check.
std::string emptyFrameIdText(const char* function_name) {
  return std::string("Invalid argument passed to ") + function_name +
         " in vorn frame_ids cannot be empty";
}

std::string slashFrameIdText(const char* function_name, const std::string& frame_id) {
  return "Invalid argument \"" + frame_id + "\" passed to " + function_name +
         " in vorn frame_ids cannot start with a '/' like: ";
}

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

// validateFrameId inside a read section. Always inlined, and the slash tested in place rather than
// through the exported startsWithSlash: a lookup checks two names, and a call would cost a third
// of the check.
__attribute__((always_inline)) inline FrameNumber checkedFrameNumber(
    const detail::FrameTable& frames, const char* function_name, const std::string& frame_id) {
  const FrameNumber number = frame_id.empty() || frame_id[0] == '/' ? 0 : frames.find(frame_id);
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
  // Compared inline: names of one length, as a robot's often are, would otherwise cost a call.
  if (detail::sameName(target_frame, source_frame)) {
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
  // A zero time goes straight to the climb that finds the latest common time, which answers
  // whenever every link's newest entry carries it; only otherwise does the walk read each link at
  // that time.
  Time walk_time = time;
  bool composed = false;
  int code = time.isZero() ? latestCommonTime(target_number, source_number, walk_time, &error_msg,
                                              &accum, &composed)
                           : Success;
  if (code == Success && !composed) {
    code = walkToTopParent(accum, walk_time, target_number, source_number, &error_msg, nullptr);
  }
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
    // Counted before the early end below, so that the step beyond the limit is a loop even when
    // it reaches the target.
    if (climbedIntoLoop(depth, error_msg)) return LookupFailure;
    // Reaching the target ends the walk: the target's own link would only enter both sides.
    if (parent == target_frame) {
      if (frame_chain) frame_chain->push_back(parent);
      accum.finalize(TargetIsAncestor, time);
      return Success;
    }
    top_parent = frame;
    frame = parent;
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
  // that moved on since). `walk_links` is the longest climb that walk would make: beyond the
  // depth limit it is a loop, which the walk itself reports. Inlined at each way out: called, it
  // saved and restored most of the climb's registers.
  const auto answer = [&](const NewestStamps& counted, WalkEnding ending, size_t walk_links)
      __attribute__((always_inline)) {
    time = counted.common();
    // The links counted are among those read, so their stamps agree too.
    if (!copying || walk_links > MAX_WALK_DEPTH) return Success;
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
      return answer(read_so_far, TargetIsAncestor, depth + 1);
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
    if (frame == source_frame) return answer(stamps, SourceIsAncestor, depth + 1);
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
  // The walk's target climb goes on from the common parent along the source side's links to
  // the top.
  return answer(stamps, ThroughCommonAncestor,
                depth + static_cast<size_t>(source_links.end() - shared));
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

bool BufferCore::isTooOldNoLock(FrameNumber target_frame, FrameNumber source_frame,
                                Time time) const {
  Time latest;
  if (getLatestCommonTime(target_frame, source_frame, latest, nullptr) != Success) return false;
  return !latest.isZero() && time + cache_duration_ < latest;
}

int TestBufferCore::_walkToTopParent(BufferCore& buffer, Time time, FrameNumber target_frame,
                                     FrameNumber source_frame, std::string* error_msg,
                                     std::vector<FrameNumber>* frame_chain) const {
  TransformAccum accum;
  return buffer.walkToTopParent(accum, time, target_frame, source_frame, error_msg, frame_chain);
}

}  // namespace vorn
