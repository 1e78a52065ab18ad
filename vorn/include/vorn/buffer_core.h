// The transform buffer: named frames, their histories, insertion and lookup.
//
// A `BufferCore` gives every frame name a compact frame number and keeps, per child frame, one
// history of how that frame sits in its parent over time. `setTransform` validates and stores a
// stamped transform; `lookupTransform` climbs the frame tree from both frames to their common
// ancestor, reads every link at the requested time and composes the answer; `canTransform`
// only says whether that lookup would succeed.
//
// Frame numbers are dense, handed out from 1 in order of first appearance and never reused;
// 0 is the reserved frame "NO_PARENT", meaning no frame at all. A frame keeps its number, and a
// history keeps its kind (static or time-varying), for the buffer's life; `clear` only empties
// the time-varying histories. A zero time asks for the latest time at which every link of the
// chain has data.
//
//   vorn::BufferCore buffer(vorn::Duration(10.0));
//   buffer.setTransform(world_to_robot, "my_authority", false);
//   buffer.setTransform(robot_to_sensor, "my_authority", false);
//   vorn::TransformStampedMsg sensor_in_world =
//       buffer.lookupTransform("world", "sensor", vorn::Time());
//
// A caller that needs a transform the buffer cannot give yet registers a callback once and files
// requests; after every accepted insertion the buffer re-tests the waiting requests and calls
// back each that became answerable (`Available`) or fell out of the window (`Failed`). Change
// listeners are called after every accepted insertion. There are no timers and no threads of the
// buffer's own: everything runs on the caller's thread.
//
// Every operation is safe to call from several threads at once, and lookups never wait.
// `lookupTransform`, `canTransform`, the walk and the queries built on it (`_chainAsVector`,
// `_getParent`, `_frameExists`, `_getFrameStrings`, `allFramesAsString`) take no lock and never
// spin: they read the frame table and the histories as insertions publish them, while insertions
// and `clear` serialise among themselves on one mutex and never wait for a reader.
//
// What a lookup sees while insertions run: each history it reads is in a state that some serial
// order of the insertions into that history produced, never a mixture, because an insertion
// publishes a history's new state with one atomic store (an atomic range over entries written
// before it, or a new block); the frame table likewise shows a frame once its name is in place.
// Different histories may be read at different moments, so a lookup over several links may
// combine one link before an insertion with another after its own; each link's answer is still
// one its writer stored, and a lookup that began after an insertion returned sees it. A zero-time
// lookup resolves the latest common time and then reads each link at that time, so it answers
// with data stamped as it says, or fails with a documented exception if the data left meanwhile;
// where every link's newest entry carries that time, the entries read to find it are the answer.
//
// How memory a lookup may still read is reclaimed: whatever an insertion or `clear` replaces (a
// history's full block, a grown frame directory or name index, a static entry, a history that
// `allocateFrame` replaced) goes to an epoch-based reclamation. Every lookup announces the epoch
// it began in on a word of its own thread; a replaced part is freed once every lookup that might
// have seen it has ended. A preempted lookup delays only that freeing, never an insertion.
//
// Why it is free of data races: every location a lookup reads is either an atomic (published
// pointers and ranges, history handles, the frame count and name slots, all sequentially
// consistent) or was written before the atomic store that made it reachable and is never
// written again while reachable (entry slots, frame names, directory slots). ThreadSanitizer runs
// the stress test, which reparents, clears and creates frames during lookups.
//
// The other locks, always taken in the order requests, callbacks, insertion: the requests lock
// guards the waiting requests and the connecting of listeners, the callbacks lock the request
// callbacks, the insertion lock the writers of frames and histories and the reports (which read
// the authorities insertions write). Request callbacks run on the inserting thread holding the
// requests and callbacks locks, so they may look up and report but must not insert, file,
// cancel, register or connect on the same buffer. Listeners run with no lock of the buffer held
// and may call anything.
#ifndef VORN_BUFFER_CORE_H
#define VORN_BUFFER_CORE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// Only the two arities used here: the whole of <boost/function.hpp> spells out every arity and
// costs a quarter of a second more in every unit that includes this header.
#include <boost/function/function0.hpp>
#include <boost/function/function5.hpp>

#include "vorn/exceptions.h"
#include "vorn/time.h"
#include "vorn/time_cache.h"
#include "vorn/transform_accum.h"
#include "vorn/transform_faults.h"
#include "vorn/transform_msgs.h"
#include "vorn/transform_storage.h"
#include "vorn/vorn_export.h"

// The listeners' connection handle, declared only: the signal library costs more to compile than
// the whole of this header, and only callers of `_addTransformsChangedListener` need it, who
// include <boost/signals2/connection.hpp> themselves.
namespace boost {
namespace signals2 {
class connection;
}  // namespace signals2
}  // namespace boost

namespace vorn {

namespace detail {
class FrameTable;
}  // namespace detail

// startsWithSlash(s): true when `s` is non-empty and begins with '/'.
VORN_EXPORT bool startsWithSlash(const std::string& frame_id);

// stripSlash(s): `s` without one leading '/'. Only the first character is ever removed, so
// stripSlash("//a") is "/a".
VORN_EXPORT std::string stripSlash(const std::string& in);

// How a waiting request ended: its transform can now be looked up, or its time has fallen out of
// the buffer.
enum TransformableResult {
  Available = 0,
  Failed = 1,
};

// RequestCallback(request_handle, target_frame, source_frame, time, result): called once for a
// request that ended, with the names and time it was filed with.
using RequestCallback = boost::function<void(uint64_t, const std::string&, const std::string&, Time,
                                             TransformableResult)>;

// The frame registry, the per-frame histories, the lookups over them and the requests waiting
// for them.
class VORN_EXPORT BufferCore {
 public:
  // One waiting request. A side whose frame was unknown at filing keeps its name and number 0
  // until a pass over the requests finds the name registered.
  struct TransformableRequest {
    Time time;                  // zero asks for the latest common data
    uint64_t handle;            // returned to the filer
    uint32_t callback_handle;   // the registered callback to notify
    FrameNumber target_number;  // 0 while the target frame is unknown
    FrameNumber source_number;  // 0 while the source frame is unknown
    std::string target_name;    // only while target_number is 0
    std::string source_name;    // only while source_number is 0
  };

  // Matches the requests of one callback.
  struct RemoveRequestByCallback {
    // A predicate for the requests filed with callback `handle`.
    explicit RemoveRequestByCallback(uint32_t handle) : callback_handle(handle) {}
    // True when `request` was filed with that callback.
    bool operator()(const TransformableRequest& request) const {
      return request.callback_handle == callback_handle;
    }
    uint32_t callback_handle;  // the callback whose requests match
  };

  // Matches one request by its handle.
  struct RemoveRequestByID {
    // A predicate for the request with handle `handle`.
    explicit RemoveRequestByID(uint64_t handle) : request_handle(handle) {}
    // True when `request` has that handle, compared over all 64 bits.
    bool operator()(const TransformableRequest& request) const {
      return request.handle == request_handle;
    }
    uint64_t request_handle;  // the handle that matches
  };

  // A climb of more than this many links is taken for a loop in the frame graph.
  static constexpr uint32_t MAX_WALK_DEPTH = 1000;

  // The two immediate answers of `addTransformableRequest`, which are never issued as handles:
  // the transform can be looked up now, or the time asked for is already too old.
  static constexpr uint64_t REQUEST_AVAILABLE_NOW = 0;
  static constexpr uint64_t REQUEST_TOO_OLD = 0xFFFFFFFFFFFFFFFFull;

  // BufferCore(cache_time): an empty buffer whose time-varying histories keep `cache_time`
  // behind their newest entry. It holds frame 0 ("NO_PARENT") only.
  explicit BufferCore(Duration cache_time);

  // Destroys the histories the buffer still owns; notifies nobody: requests still waiting are
  // dropped without a callback. Destroy a buffer only after every other thread using it has
  // returned from it.
  virtual ~BufferCore();

  // clear(): empties every time-varying history. Frames, their numbers, static transforms and
  // authorities survive, so a lookup afterwards fails for want of data, not of frames.
  void clear();

  // setTransform(transform, authority, is_static): stores a copy of `transform` with one leading
  // '/' stripped from both names. Bad input never throws: a self transform, a missing name, the
  // reserved name "NO_PARENT", a NaN value or a rotation whose squared length is 0.01 or more
  // away from 1 is logged at error level, one message per failed check, and gives false with
  // nothing registered. An accepted rotation is stored divided by its length, so that lookups
  // compose and invert rotations (A to B is then the inverse of B to A); one whose squared length
  // is exactly 1 is stored bit for bit. A history that refuses the entry (too old, repeated stamp)
  // logs at warning level and gives false. The first insertion for a child decides the kind of its
  // history: static when `is_static`, otherwise a window of the buffer's cache time; later flags
  // are ignored. An accepted transform then runs `testTransformableRequests`; an exception from a
  // request callback or a change listener reaches the caller, with the transform stored and every
  // lock released.
  bool setTransform(const TransformStampedMsg& transform, const std::string& authority,
                    bool is_static);

  // setTransforms(transforms, authority, is_static): inserts a batch from one sender as
  // `setTransform` inserts each of its members, in order: every member is checked, logged,
  // stored or refused exactly as alone, and a refused member changes nothing for the others.
  // The batch takes the insertion lock once (not at all when every member fails the input
  // checks), and the waiting requests and change listeners run once after it, for every frame it
  // changed, and not at all when it changed none. Returns how many members were accepted. An
  // exception from a request callback or a change listener reaches the caller with every accepted
  // member stored and every lock released.
  std::size_t setTransforms(const std::vector<TransformStampedMsg>& transforms,
                            const std::string& authority, bool is_static);
  // setTransforms(transforms, count, authority, is_static): the same for the `count` transforms
  // at `transforms`.
  std::size_t setTransforms(const TransformStampedMsg* transforms, std::size_t count,
                            const std::string& authority, bool is_static);
  // setTransforms(transforms, count, authority, is_static, reports): the same, except that a
  // member failing the input checks is logged only when `reports(faults)`, called with what it
  // fails, returns true; it is refused either way. For a caller that names each fault of a sender
  // once, such as a receiver, which would otherwise classify every member a second time to know
  // what the buffer will log. `reports` runs under the insertion lock and must not throw or call
  // the buffer; an empty one logs every refusal.
  std::size_t setTransforms(const TransformStampedMsg* transforms, std::size_t count,
                            const std::string& authority, bool is_static,
                            const std::function<bool(TransformFaults)>& reports);

  // The frame numbers of one link's two names, which a caller inserting the same links sample
  // after sample keeps beside its records, so that the buffer looks each name up and checks it
  // once rather than once per transform. Both 0 means not known yet. Numbers stay valid for the
  // buffer's life, since frames are never removed or renumbered.
  struct LinkNumbers {
    FrameNumber parent = 0;  // the parent's number, 0 while unknown
    FrameNumber child = 0;   // the child's number, 0 while unknown
  };

  // setTransforms(transforms, count, authority, is_static, reports, links): the same, with
  // `links[i]` remembering the numbers of `transforms[i]`'s names. Where it holds none, the member
  // is checked and stored as above, and once its names pass the input checks their numbers are
  // written there (even when the history then refuses the entry). Where it holds numbers, they
  // must be the ones this buffer wrote for exactly the same two names: the names are then neither
  // looked up nor checked again, since the checks on names would give what they gave then, while
  // the values are checked as always; numbers this buffer never handed out count as none. A caller
  // resets a link to `LinkNumbers{}` whenever one of its names changes. What is stored, refused,
  // logged and called back is exactly what the form above does.
  std::size_t setTransforms(const TransformStampedMsg* transforms, std::size_t count,
                            const std::string& authority, bool is_static,
                            const std::function<bool(TransformFaults)>& reports,
                            LinkNumbers* links);

  // lookupTransform(target_frame, source_frame, time): the transform mapping coordinates of
  // `source_frame` into `target_frame` at `time`, stamped with the time actually used (the
  // latest common time when `time` is zero), with `target_frame` in the header, `source_frame`
  // as child and `seq` 0. Equal names give the identity without any check. Throws
  // `InvalidArgumentException` for an empty or slash-led name, `LookupException` for an unknown
  // name or a loop, `ConnectivityException` for frames of different trees and
  // `ExtrapolationException` when a needed link has no data at the time. The walk reads the links
  // before it knows whether the trees meet, so a link of either climb without data at the time
  // gives `ExtrapolationException` even for frames of different trees.
  TransformStampedMsg lookupTransform(const std::string& target_frame,
                                      const std::string& source_frame, const Time& time) const;

  // lookupTransform(target_frame, target_time, source_frame, source_time, fixed_frame): the
  // source frame at `source_time` expressed in the target frame at `target_time`, through
  // `fixed_frame`, which is taken not to move between the two times. Stamped with the time of
  // the fixed-to-target half. The two halves are separate lookups, so an insertion between them
  // is seen by the second. Same exceptions as the simple form.
  TransformStampedMsg lookupTransform(const std::string& target_frame, const Time& target_time,
                                      const std::string& source_frame, const Time& source_time,
                                      const std::string& fixed_frame) const;

  // canTransform(target_frame, source_frame, time, error_msg): whether the matching
  // lookupTransform would succeed. Never throws. An empty or slash-led name is logged at warning
  // level; unknown names append their texts to `*error_msg`; a failed walk writes its
  // explanation there. Equal names give true without any check.
  bool canTransform(const std::string& target_frame, const std::string& source_frame,
                    const Time& time, std::string* error_msg = nullptr) const;

  // canTransform(target_frame, target_time, source_frame, source_time, fixed_frame, error_msg):
  // the same question for the fixed-frame lookup; there is no shortcut for equal names.
  bool canTransform(const std::string& target_frame, const Time& target_time,
                    const std::string& source_frame, const Time& source_time,
                    const std::string& fixed_frame, std::string* error_msg = nullptr) const;

  // allFramesAsString(): one line "Frame <child> exists with parent <parent>." per frame that has
  // a history, in frame-number order, naming the parent of its newest data ("NO_PARENT" when
  // the history is empty). Root frames get no line; a new buffer gives "".
  std::string allFramesAsString() const;

  // Frame-graph reports. Each holds off insertions for its whole run, so it describes one
  // consistent state. Frames are visited in number order; a frame whose history cannot answer
  // (a time-varying one emptied by `clear`) is left out of both reports' entries. Numbers are
  // written in fixed notation with three decimals. `current_time`, the caller's now in seconds,
  // only adds ages when it is greater than 0.

  // allFramesAsYAML(current_time): per child frame, its name line followed by the indented
  // lines parent, broadcaster, rate (entries per second of the window, a one-entry or static
  // history counting as 10000), most_recent_transform, oldest_transform, transform_delay (only
  // with a current time) and buffer_length. A buffer that never stored a transform gives "{}".
  std::string allFramesAsYAML(double current_time) const;
  std::string allFramesAsYAML() const;

  // _allFramesAsDot(current_time): the frame graph in the DOT language, one labelled edge from
  // each parent to its child. Every root, and every frame whose history cannot answer, gets a
  // legend cluster linked to it by an invisible edge; roots only with a current time, which the
  // legend then records. A buffer that never stored a transform gives a graph whose only
  // statement is "no velk data recieved".
  std::string _allFramesAsDot(double current_time) const;
  std::string _allFramesAsDot() const;

  // _chainAsVector(target_frame, target_time, source_frame, source_time, fixed_frame, output):
  // the frames the fixed-frame lookup passes: from the source up over the common ancestor to
  // the fixed frame at `source_time`, then on to the target at `target_time`, joined at the
  // fixed frame only, so a frame may appear twice. Names are not validated: three unknown names
  // give an empty chain. Throws `LookupException`, `ConnectivityException` or
  // `ExtrapolationException` for a failed walk, with `output` left empty.
  void _chainAsVector(const std::string& target_frame, Time target_time,
                      const std::string& source_frame, Time source_time,
                      const std::string& fixed_frame, std::vector<std::string>& output) const;

  // _frameExists(frame_id): whether the name is registered exactly as passed; "NO_PARENT"
  // always is.
  bool _frameExists(const std::string& frame_id) const;

  // _getParent(frame_id, time, parent): sets `parent` to the name of the frame's parent at
  // `time` and gives true; false, with `parent` untouched, for a frame without a history (unknown,
  // root or "NO_PARENT") or whose history cannot answer at `time`.
  bool _getParent(const std::string& frame_id, Time time, std::string& parent) const;

  // _getFrameStrings(names): replaces `names` by every registered name but "NO_PARENT", in
  // number order, roots included.
  void _getFrameStrings(std::vector<std::string>& names) const;

  // Transformable requests and change listeners.

  // addTransformableCallback(callback): registers `callback` and returns its handle, counting up
  // from 1 and skipping handles still in use after the counter wraps.
  uint32_t addTransformableCallback(const RequestCallback& callback);

  // removeTransformableCallback(handle): forgets the callback and drops its waiting requests
  // without calling anyone. An unknown handle changes nothing.
  void removeTransformableCallback(uint32_t handle);

  // addTransformableRequest(callback_handle, target_frame, source_frame, time): asks to be told
  // when the transform from `source_frame` into `target_frame` at `time` can be looked up. Gives
  // `REQUEST_AVAILABLE_NOW` (0) when it can be now (or the names are equal), `REQUEST_TOO_OLD`
  // (0xFFFFFFFFFFFFFFFF) when `time` is already too old (more than the cache time before the latest
  // common data of the two frames), and otherwise the handle of the new waiting request, counting
  // up from 1. Names are matched exactly, with no slash stripped, and need not be registered yet;
  // the callback handle is not checked, and a request for a missing callback ends silently.
  // Filing is atomic with respect to insertions: one on another thread is either seen by the
  // answer or ends the new request in its own pass over the requests, so a request is never left
  // waiting for data that has already arrived.
  uint64_t addTransformableRequest(uint32_t callback_handle, const std::string& target_frame,
                                   const std::string& source_frame, Time time);

  // cancelTransformableRequest(handle): drops the waiting request, if any, without calling back.
  void cancelTransformableRequest(uint64_t handle);

  // testTransformableRequests(): re-tests every waiting request, calls back each that ended, too
  // old first and then available, and fires the change listeners. A request that ended is
  // replaced in the list by the last one, which is tested next, so requests ending in one pass
  // are called back in list order as it is rewritten: filed first, second and third, they are
  // called back first, third, second. A callback that throws leaves its request waiting and the
  // rest untested, and no listener is fired. The caller holds no lock of the buffer.
  void testTransformableRequests();

  // _addTransformsChangedListener(callback): connects a listener, called with no lock of the
  // buffer held after every accepted insertion, after the callers of requests and in the order
  // listeners were connected. The caller includes <boost/signals2/connection.hpp> to receive the
  // connection.
  boost::signals2::connection _addTransformsChangedListener(boost::function<void()> callback);

  // _removeTransformsChangedListener(c): disconnects the listener.
  void _removeTransformsChangedListener(boost::signals2::connection c);

  // setUsingDedicatedThread(value): records the caller's threading model; nothing reads it.
  void setUsingDedicatedThread(bool value);

  // Frame-table operations, for the buffer's own operations and for tools layered on the
  // buffer. None takes a lock. The readers among them may run beside insertions, as lookups do;
  // the two that write the frame tables need the buffer to themselves (no insertion or `clear`
  // runs meanwhile; lookups may).

  // getFrame(frame_number): a shared handle on the frame's history, empty when the frame has
  // none or the number is out of range. The handle keeps the history alive.
  TimeCacheInterfacePtr getFrame(FrameNumber frame_number) const;

  // lookupFrameNumber(frame_id): the frame's number, 0 when the name is not registered. The name
  // is used exactly as passed.
  FrameNumber lookupFrameNumber(const std::string& frame_id) const;

  // lookupOrInsertFrameNumber(frame_id): the frame's number, registering the name first when it
  // is new. Writes the frame tables: the caller has the buffer to itself.
  FrameNumber lookupOrInsertFrameNumber(const std::string& frame_id);

  // lookupFrameString(frame_number): the frame's name; throws `LookupException` for a number
  // outside the table. The name stays in place for the buffer's life.
  const std::string& lookupFrameString(FrameNumber frame_number) const;

  // allocateFrame(frame_number, is_static): gives a registered frame a new, empty history,
  // replacing any it had. Writes the frame tables: the caller has the buffer to itself. A
  // lookup still reading the replaced history keeps it until it is done.
  TimeCacheInterfacePtr allocateFrame(FrameNumber frame_number, bool is_static);

  // validateFrameId(function_name, frame_id): the number of a name a lookup may use. Throws
  // `InvalidArgumentException` for an empty or slash-led name and `LookupException` for an
  // unknown one, each text naming `function_name`.
  FrameNumber validateFrameId(const char* function_name, const std::string& frame_id) const;

  // warnFrameId(function_name, frame_id): true, after a warning, for an empty or slash-led name;
  // false otherwise. It does not look the name up, so it needs no lock.
  bool warnFrameId(const char* function_name, const std::string& frame_id) const;

  // Chain walk over frame numbers, for the buffer's own operations and for tools layered on the
  // buffer. None takes a lock, and each may run beside insertions.

  // canTransformNoLock(target, source, time, error_msg): whether a walk between two frame
  // numbers succeeds. False when either is 0, true when they are equal.
  bool canTransformNoLock(FrameNumber target_frame, FrameNumber source_frame, const Time& time,
                          std::string* error_msg) const;

  // canTransformInternal: canTransformNoLock, kept for callers of either name.
  bool canTransformInternal(FrameNumber target_frame, FrameNumber source_frame, const Time& time,
                            std::string* error_msg) const;

  // walkToTopParent(accum, time, target, source, error_msg, frame_chain): climbs from the source
  // and from the target towards their common ancestor, feeding every link to `accum`, and
  // resolves a zero time to the latest common time first. Returns a `TransformErrorCode`. When
  // `frame_chain` is given it receives the frames passed, from the source over the common
  // ancestor to the target. Texts are written only when `error_msg` is given. The walk is
  // defined in the buffer's source unit and instantiated there for `TransformAccum` and
  // `CanTransformAccum` only; other accumulator types do not link.
  template <typename F>
  int walkToTopParent(F& accum, Time time, FrameNumber target_frame, FrameNumber source_frame,
                      std::string* error_msg, std::vector<FrameNumber>* frame_chain) const;
  // walkToTopParent without a frame chain.
  template <typename F>
  int walkToTopParent(F& accum, Time time, FrameNumber target_frame, FrameNumber source_frame,
                      std::string* error_msg) const;

  // getLatestCommonTime(target, source, time, error_msg): sets `time` to the latest stamp at
  // which every link between the two frames has data, zero when none limits it (static links
  // only). Returns a `TransformErrorCode`: `LookupFailure` without text when a number is 0 and
  // with the loop report for a loop, `ConnectivityFailure` when the frames are not connected.
  int getLatestCommonTime(FrameNumber target_frame, FrameNumber source_frame, Time& time,
                          std::string* error_msg) const;

  // latestCommonTime(target, source, time, error_msg, aligned, composed): getLatestCommonTime.
  // When `aligned` is given, the climb copies each link's newest entry whole, and where every
  // copied stamp (static links aside) is the same, composes exactly those copies into `*aligned`,
  // finalised at that stamp, and sets `*composed`.
  int latestCommonTime(FrameNumber target_frame, FrameNumber source_frame, Time& time,
                       std::string* error_msg, TransformAccum* aligned, bool* composed) const;

  // createConnectivityErrorString(source, target, out): replaces `*out`, when given, by the
  // explanation that the two frames lie in different trees, naming the target first.
  void createConnectivityErrorString(FrameNumber source_frame, FrameNumber target_frame,
                                     std::string* out) const;

  // allFramesAsStringNoLock: allFramesAsString, for the walk's loop report; it takes no lock
  // either.
  std::string allFramesAsStringNoLock() const;

 private:
  // frameHistory(frame_number): the frame's history, null when it has none or the number is out
  // of range. The walk reaches every link through it, touching no reference count; the caller
  // is inside a read section (see the source), which keeps the history alive.
  const TimeCacheInterface* frameHistory(FrameNumber frame_number) const;

  // passOverRequests(inserted_frames, count): testTransformableRequests, limited after insertions
  // into the `count` frames at `inserted_frames` to the requests they can concern, those whose
  // names they (or a
  // refused insertion since the last pass) registered and those a throwing callback left
  // untested; a null frame tests every request.
  void passOverRequests(const FrameNumber* inserted_frames, std::size_t count);
  // awaitsInsertions(inserted_frames, count): whether insertions just stored into the `count`
  // frames at `inserted_frames` must pass over the requests: a listener is connected, or a
  // request waits that they can concern. Read without the requests lock, by the inserting thread
  // while it holds the insertion lock (see the source for why no request is missed).
  bool awaitsInsertions(const FrameNumber* inserted_frames, std::size_t count) const;

  // resolveNoLock(parent, child, numbers): the numbers of a transform's stripped names that
  // passed the input checks, under `insertion_mutex_`, registering them when new (the child
  // first, so that a first transform between two new frames numbers the child lower).
  // `numbers.parent` is kept when the caller already knows it.
  void resolveNoLock(const std::string& parent, const std::string& child, LinkNumbers& numbers);

  // storeNoLock(transform, numbers, authority, is_static): the insertion of a transform that
  // passed the input checks into the frames `numbers` (both registered), under
  // `insertion_mutex_`. The child's number, or 0 (logged at warning level) when its history
  // refuses the entry.
  FrameNumber storeNoLock(const TransformStampedMsg& transform, LinkNumbers numbers,
                          const std::string& authority, bool is_static);

  // climbedIntoLoop(depth, error_msg): counts one more link of a climb; true, with the loop
  // report written when `error_msg` is given, once the climb is too long to be anything but a
  // loop.
  bool climbedIntoLoop(uint32_t& depth, std::string* error_msg) const;

  // The texts of a walk that found a loop, and of a link that could not answer at the time.
  std::string loopReportNoLock() const;
  std::string extrapolationReportNoLock(const std::string& history_text, FrameNumber source_frame,
                                        FrameNumber target_frame) const;

  // authorityNoLock(frame_number): the authority of the frame's last accepted insertion, or
  // "no recorded authority".
  const std::string& authorityNoLock(FrameNumber frame_number) const;

  // isTooOldNoLock(target, source, time): whether a request for `time` lies more than the cache
  // time before the latest common data of the two frames; false while they are not connected.
  bool isTooOldNoLock(FrameNumber target_frame, FrameNumber source_frame, Time time) const;

  // Every frame by name and by number, with its history and authority; lookups read it without
  // a lock (see the opening comment).
  std::unique_ptr<detail::FrameTable> frames_;
  // Serialises whatever writes the frames or the histories (insertions, clear) and the reports,
  // which read the authorities insertions write.
  mutable std::mutex insertion_mutex_;
  // The window handed to every new time-varying history.
  Duration cache_duration_;
  // Registered request callbacks by handle, and the last handle issued; guarded by
  // callbacks_mutex_.
  std::unordered_map<uint32_t, RequestCallback> callbacks_;
  uint32_t callback_counter_;
  std::mutex callbacks_mutex_;
  // Waiting requests, indexed by the frames they depend on, and the last handle issued; guarded
  // by requests_mutex_, which is also held while a listener is connected or disconnected.
  struct RequestBook;
  std::unique_ptr<RequestBook> requests_;
  std::mutex requests_mutex_;
  uint64_t request_counter_;
  // The change listeners, defined in the buffer's source unit so that the header does not carry
  // the signal library to every includer.
  struct Listeners;
  std::unique_ptr<Listeners> listeners_;
  bool dedicated_thread_;
  // Runs, when set, inside addTransformableRequest between the availability test and the append,
  // with the requests lock held; set only through TestBufferCore, to hold a filer at that moment.
  boost::function<void()> request_filing_hook_;

  friend class TestBufferCore;
};

// Reaches into a buffer from a test: runs its chain walk to inspect the frame chain it passes,
// and holds a filer at a chosen moment to force an interleaving.
class VORN_EXPORT TestBufferCore {
 public:
  // _setRequestFilingHook(buffer, hook): `hook` runs inside every later addTransformableRequest
  // that is about to add a waiting request, after the availability test and before the append,
  // with the requests lock held. An empty hook removes it. Takes no lock: the caller has the
  // buffer to itself.
  void _setRequestFilingHook(BufferCore& buffer, boost::function<void()> hook) const;

  // _walkToTopParent(buffer, time, target, source, error_msg, frame_chain): the result of a walk
  // with a fresh composing accumulator. Takes no lock: the caller has the buffer to itself.
  int _walkToTopParent(BufferCore& buffer, Time time, FrameNumber target_frame,
                       FrameNumber source_frame, std::string* error_msg,
                       std::vector<FrameNumber>* frame_chain) const;
};

}  // namespace vorn

#endif  // VORN_BUFFER_CORE_H
