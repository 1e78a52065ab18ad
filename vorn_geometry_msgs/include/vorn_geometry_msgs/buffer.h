// The transform buffer for application code: message records and `robot` time in and out.
//
// A `vorn::Buffer` owns a `vorn::BufferCore` and speaks the types a robot program holds:
// `geometry_msgs::TransformStamped` goes in and comes back out, and every time is a
// `robot::Time` or `robot::Duration`, so no caller converts stamps at the boundary. Everything
// the core offers beyond that (reports, requests, listeners) is reached through `core()`.
//
// Waiting. Every lookup, feasibility query and `transform` takes an optional timeout. With a
// timeout greater than zero a call that cannot be answered yet files transformable requests with
// the core and blocks on them: it wakes the moment an insertion (on any thread) makes the
// transform available, or when the time is up, or when the buffer is destroyed, and then gives
// the core's own answer, with the core's explanation if it still fails. The timeout runs on the
// clock `robot::Time` uses: real time normally, the simulated clock once `robot::Time::setNow`
// switched to it (a simulated wait ends when the simulated clock reaches the deadline, counted
// from its first non-zero reading, as the time library's simulated sleeps count). A zero or
// negative timeout never waits. Names that can never be valid (empty, or led by '/') and
// requests already too old for the buffer's window end the wait at once.
//
//   vorn::Buffer buffer;                                  // 10 s of history per frame
//   buffer.setTransform(odom_to_base, "odometry");        // geometry_msgs::TransformStamped
//   geometry_msgs::PointStamped hit_in_map =
//       buffer.transform(hit_in_laser, "map", robot::Duration(0.1));   // waits up to 0.1 s
//
// `transform(in, target_frame)` looks the record's own frame and stamp up in `target_frame` and
// applies `vorn::doTransform`; the fixed-frame form moves the record to `target_time` through
// `fixed_frame`, which is taken not to move (the pattern for data stamped between two slow
// corrections of a map frame). Point clouds go through the same template once
// <vorn_sensor_msgs/do_transform.h> is included.
//
// A buffer may be shared by any number of threads, including threads waiting in it. Destroying
// it wakes every waiter, which then returns its current answer; the destructor returns once they
// have all left. Request callbacks of the core run on inserting threads, as the core describes;
// the buffer's own callback only records the result and wakes the waiter.
#ifndef VORN_GEOMETRY_MSGS_BUFFER_H
#define VORN_GEOMETRY_MSGS_BUFFER_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <geometry_msgs/transform_stamped.h>
#include <robot/duration.h>
#include <robot/time.h>

#include "vorn/buffer_core.h"
#include "vorn/transform_msgs.h"
#include "vorn_geometry_msgs/do_transform.h"
#include "vorn_geometry_msgs/vorn_geometry_msgs_export.h"

namespace vorn {

// A `BufferCore` behind the record and time types of application code, with waiting lookups.
class VORN_GEOMETRY_MSGS_EXPORT Buffer {
 public:
  // Buffer(cache_time): an empty buffer keeping `cache_time` of history per time-varying frame;
  // 10 seconds unless given.
  explicit Buffer(robot::Duration cache_time = robot::Duration(10, 0));

  // Wakes every waiting call and returns once they have left; drops their requests.
  ~Buffer();

  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  // setTransform(transform, authority, is_static): the core's `setTransform` on the record, with
  // its stamp converted exactly. False, with the reasons logged, when the core refuses it.
  bool setTransform(const geometry_msgs::TransformStamped& transform, const std::string& authority,
                    bool is_static = false);

  // lookupTransform(target_frame, source_frame, time, timeout): the transform mapping
  // `source_frame` coordinates into `target_frame` at `time` (zero: the latest common time),
  // after waiting up to `timeout` for it. Throws the core's exceptions, with their texts, when
  // it still cannot be looked up.
  geometry_msgs::TransformStamped lookupTransform(
      const std::string& target_frame, const std::string& source_frame, const robot::Time& time,
      robot::Duration timeout = robot::Duration()) const;

  // lookupTransform(target_frame, target_time, source_frame, source_time, fixed_frame, timeout):
  // the source frame at `source_time` in the target frame at `target_time`, through
  // `fixed_frame`, after waiting up to `timeout` for both halves.
  geometry_msgs::TransformStamped lookupTransform(
      const std::string& target_frame, const robot::Time& target_time,
      const std::string& source_frame, const robot::Time& source_time,
      const std::string& fixed_frame, robot::Duration timeout = robot::Duration()) const;

  // canTransform(target_frame, source_frame, time, timeout, error): whether the lookup succeeds
  // within `timeout`; never throws. On false, `*error` (when given) receives the core's
  // explanation.
  bool canTransform(const std::string& target_frame, const std::string& source_frame,
                    const robot::Time& time, robot::Duration timeout,
                    std::string* error = nullptr) const;

  // canTransform(target_frame, source_frame, time, error): the same without waiting.
  bool canTransform(const std::string& target_frame, const std::string& source_frame,
                    const robot::Time& time, std::string* error = nullptr) const;

  // canTransform(target_frame, target_time, source_frame, source_time, fixed_frame, timeout,
  // error): the fixed-frame question, waiting up to `timeout`.
  bool canTransform(const std::string& target_frame, const robot::Time& target_time,
                    const std::string& source_frame, const robot::Time& source_time,
                    const std::string& fixed_frame, robot::Duration timeout,
                    std::string* error = nullptr) const;

  // canTransform(target_frame, target_time, source_frame, source_time, fixed_frame, error): the
  // fixed-frame question without waiting.
  bool canTransform(const std::string& target_frame, const robot::Time& target_time,
                    const std::string& source_frame, const robot::Time& source_time,
                    const std::string& fixed_frame, std::string* error = nullptr) const;

  // transform(in, target_frame, timeout): the stamped record `in` (any record `doTransform`
  // takes) expressed in `target_frame`, looked up at the record's own stamp and frame. The result
  // carries the lookup's stamp and `target_frame`. Throws the core's exceptions when the lookup
  // fails, an empty or unknown frame of `in` among them.
  template <class T>
  T transform(const T& in, const std::string& target_frame,
              robot::Duration timeout = robot::Duration()) const {
    T out = in;
    return transform(in, out, target_frame, timeout);
  }

  // transform(in, out, target_frame, timeout): the same, written into `out` (which keeps its
  // `seq`, and may be `in` itself) and returned.
  template <class T>
  T& transform(const T& in, T& out, const std::string& target_frame,
               robot::Duration timeout = robot::Duration()) const {
    doTransform(in, out, lookupRecord(target_frame, in.header.frame_id, in.header.stamp, timeout));
    return out;
  }

  // transform(in, target_frame, target_time, fixed_frame, timeout): `in` expressed in
  // `target_frame` at `target_time`, through `fixed_frame`, which is taken not to move between the
  // record's stamp and `target_time`.
  template <class T>
  T transform(const T& in, const std::string& target_frame, const robot::Time& target_time,
              const std::string& fixed_frame, robot::Duration timeout = robot::Duration()) const {
    T out = in;
    return transform(in, out, target_frame, target_time, fixed_frame, timeout);
  }

  // transform(in, out, target_frame, target_time, fixed_frame, timeout): the same, written into
  // `out` and returned.
  template <class T>
  T& transform(const T& in, T& out, const std::string& target_frame, const robot::Time& target_time,
               const std::string& fixed_frame, robot::Duration timeout = robot::Duration()) const {
    doTransform(in, out,
                lookupRecord(target_frame, target_time, in.header.frame_id, in.header.stamp,
                             fixed_frame, timeout));
    return out;
  }

  // core(): the buffer underneath, for reports, requests, listeners and the library's own
  // record and time types.
  BufferCore& core() { return core_; }
  const BufferCore& core() const { return core_; }

 private:
  struct Waiters;
  struct Query;

  // The lookups in the core's record, after waiting; the templates above apply them.
  TransformStampedMsg lookupRecord(const std::string& target_frame, const std::string& source_frame,
                                   const robot::Time& time, robot::Duration timeout) const;
  TransformStampedMsg lookupRecord(const std::string& target_frame, const robot::Time& target_time,
                                   const std::string& source_frame, const robot::Time& source_time,
                                   const std::string& fixed_frame, robot::Duration timeout) const;

  // Blocks until every query can be answered, one of them can no longer be, `timeout` has run
  // out or the buffer is being destroyed. Says nothing of which: the caller asks the core. The
  // caller is counted in (a `Waiters::Presence`) until it has its answer.
  void waitFor(const std::vector<Query>& queries, robot::Duration timeout) const;

  // Mutable because waiting files and cancels requests, which changes no transform.
  mutable BufferCore core_;
  std::unique_ptr<Waiters> waiters_;
  uint32_t callback_handle_;
};

}  // namespace vorn

#endif  // VORN_GEOMETRY_MSGS_BUFFER_H
