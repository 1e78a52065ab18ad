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
// Every operation is safe to call from several threads at once. One registry lock guards the
// frame tables and every history: insertions and `clear` hold it exclusively, lookups and
// queries share it, so lookups run in parallel with each other.
#ifndef VORN_BUFFER_CORE_H
#define VORN_BUFFER_CORE_H

#include <cstdint>
#include <map>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "vorn/time.h"
#include "vorn/time_cache.h"
#include "vorn/transform_msgs.h"
#include "vorn/transform_storage.h"

namespace vorn {

// startsWithSlash(s): true when `s` is non-empty and begins with '/'.
bool startsWithSlash(const std::string& frame_id);

// stripSlash(s): `s` without one leading '/'. Only the first character is ever removed, so
// stripSlash("//a") is "/a".
std::string stripSlash(const std::string& in);

// The frame registry, the per-frame histories and the lookups over them.
class BufferCore {
 public:
  // BufferCore(cache_time): an empty buffer whose time-varying histories keep `cache_time`
  // behind their newest entry. It holds frame 0 ("NO_PARENT") only.
  explicit BufferCore(Duration cache_time);

  // Destroys the histories the buffer still owns; notifies nobody.
  virtual ~BufferCore();

  // clear(): empties every time-varying history. Frames, their numbers, static transforms and
  // authorities survive, so a lookup afterwards fails for want of data, not of frames.
  void clear();

  // setTransform(transform, authority, is_static): stores a copy of `transform` with one leading
  // '/' stripped from both names. Never throws: a self transform, a missing name, a NaN value or
  // a rotation whose squared length is 0.01 or more away from 1 is logged at error level, one
  // message per failed check, and gives false with nothing registered. A history that refuses
  // the entry (too old, repeated stamp) logs at warning level and gives false. The first
  // insertion for a child decides the kind of its history: static when `is_static`, otherwise a
  // window of the buffer's cache time; later flags are ignored.
  bool setTransform(const TransformStampedMsg& transform, const std::string& authority,
                    bool is_static);

  // setUsingDedicatedThread(value): records the caller's threading model; nothing reads it.
  void setUsingDedicatedThread(bool value);

 protected:
  // Frame-table operations. None takes a lock: the caller holds the registry lock, or has the
  // buffer to itself.

  // getFrame(frame_number): a shared handle on the frame's history, empty when the frame has
  // none or the number is out of range.
  TimeCacheInterfacePtr getFrame(FrameNumber frame_number) const;

  // lookupFrameNumber(frame_id): the frame's number, 0 when the name is not registered. The name
  // is used exactly as passed.
  FrameNumber lookupFrameNumber(const std::string& frame_id) const;

  // lookupOrInsertFrameNumber(frame_id): the frame's number, registering the name first when it
  // is new.
  FrameNumber lookupOrInsertFrameNumber(const std::string& frame_id);

  // lookupFrameString(frame_number): the frame's name; throws `LookupException` for a number
  // outside the table.
  const std::string& lookupFrameString(FrameNumber frame_number) const;

  // allocateFrame(frame_number, is_static): gives a registered frame a new, empty history.
  TimeCacheInterfacePtr allocateFrame(FrameNumber frame_number, bool is_static);

  // validateFrameId(function_name, frame_id): the number of a name a lookup may use. Throws
  // `InvalidArgumentException` for an empty or slash-led name and `LookupException` for an
  // unknown one, each text naming `function_name`.
  FrameNumber validateFrameId(const char* function_name, const std::string& frame_id) const;

  // warnFrameId(function_name, frame_id): true, after a warning, for an empty or slash-led name;
  // false otherwise. It does not look the name up.
  bool warnFrameId(const char* function_name, const std::string& frame_id) const;

 private:
  // Entry n is the history of frame n as a child; empty for frame 0 and for frames seen only as
  // parents (the roots).
  std::vector<TimeCacheInterfacePtr> histories_;
  // Guards the four frame tables below it and the contents of every history.
  mutable std::shared_mutex registry_mutex_;
  std::unordered_map<std::string, FrameNumber> name_to_number_;
  std::vector<std::string> number_to_name_;
  // The authority of the last accepted insertion, per child frame.
  std::map<FrameNumber, std::string> authority_by_frame_;
  // The window handed to every new time-varying history.
  Duration cache_duration_;
  bool dedicated_thread_;
};

}  // namespace vorn

#endif  // VORN_BUFFER_CORE_H
