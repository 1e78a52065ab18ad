// The application buffer: record and time conversion at the boundary, and waiting on the core's
// transformable requests.
//
// A waiter files one request per transform it needs and sleeps on the buffer's condition
// variable. The buffer's single request callback, run by the core on an inserting thread, only
// records the request's result under the waiters' mutex and wakes everyone; each waiter picks
// its own handles out of that record. A result may arrive before its waiter has even seen the
// handle (the callback can run on another thread between the filing and the wait), and it is
// found all the same, since the record is read under the mutex the callback writes it under.
// The waiters' mutex is never held while calling into the core, so the core's locks (held while
// the callback runs) and this one are never taken in the opposite order.
#include "vorn_geometry_msgs/buffer.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

#include "vorn_geometry_msgs/conversions.h"

namespace vorn {

struct Buffer::Waiters {
  // Counts a call that may wait in, for its whole run including the core's final answer, so
  // that the destructor does not take the core away under it. A call that does not wait is not
  // counted and costs no lock.
  class Presence {
   public:
    Presence(Waiters& waiters, robot::Duration timeout)
        : waiters_(timeout > robot::Duration() ? &waiters : nullptr) {
      if (waiters_ == nullptr) return;
      const std::lock_guard<std::mutex> lock(waiters_->mutex);
      ++waiters_->active;
    }
    ~Presence() {
      if (waiters_ == nullptr) return;
      const std::lock_guard<std::mutex> lock(waiters_->mutex);
      --waiters_->active;
      waiters_->changed.notify_all();
    }
    Presence(const Presence&) = delete;
    Presence& operator=(const Presence&) = delete;

   private:
    Waiters* waiters_;
  };

  std::mutex mutex;
  // Signalled when a request ends, when the buffer closes and when a counted call leaves.
  std::condition_variable changed;
  // Results of requests called back and not yet taken by their waiter, by request handle.
  std::unordered_map<uint64_t, TransformableResult> ended;
  int active = 0;
  bool closing = false;
};

struct Buffer::Query {
  const std::string& target;
  const std::string& source;
  Time time;
};

namespace {

// How often a wait on simulated time reads the simulated clock, in real time: the period of the
// time library's own simulated sleeps. Nothing signals a move of the simulated clock, so a
// simulated deadline can only be noticed by reading it; the transforms themselves still wake
// the waiter at once.
constexpr std::chrono::milliseconds kSimulatedClockPoll(1);

// The end of a wait, on whichever clock `robot::Time` uses when the wait begins.
class Deadline {
 public:
  explicit Deadline(robot::Duration timeout)
      : simulated_(robot::Time::isSimTime()), span_(timeout) {
    if (simulated_) {
      startSimulated(robot::Time::now());
    } else {
      real_end_ = std::chrono::steady_clock::now() + std::chrono::nanoseconds(timeout.toNSec());
    }
  }

  // Whether the wait is over. A switch between real and simulated time ends it, since the
  // deadline means nothing on the other clock, and so does a simulated clock set back before the
  // start.
  bool passed() {
    if (robot::Time::isSimTime() != simulated_) return true;
    if (!simulated_) return std::chrono::steady_clock::now() >= real_end_;
    const robot::Time now = robot::Time::now();
    if (start_.isZero()) {
      // A simulated clock still at zero has not started; the span counts from its first reading.
      startSimulated(now);
      return false;
    }
    return now < start_ || now >= end_;
  }

  // Sleeps on `changed` until woken, or until the deadline on real time, or for one poll period
  // on simulated time.
  void sleep(std::condition_variable& changed, std::unique_lock<std::mutex>& lock) const {
    if (simulated_) {
      changed.wait_for(lock, kSimulatedClockPoll);
    } else {
      changed.wait_until(lock, real_end_);
    }
  }

 private:
  void startSimulated(const robot::Time& now) {
    start_ = now;
    if (now.isZero()) return;
    try {
      end_ = now + span_;
    } catch (const std::runtime_error&) {
      // Past the last representable time: the wait ends with the buffer, or a clock set back.
      end_ = robot::TIME_MAX;
    }
  }

  bool simulated_;
  robot::Duration span_;
  std::chrono::steady_clock::time_point real_end_;
  robot::Time start_;
  robot::Time end_;
};

// Whether a name could ever be looked up; the core refuses empty and slash-led names outright.
bool usableName(const std::string& name) { return !name.empty() && !startsWithSlash(name); }

}  // namespace

Buffer::Buffer(robot::Duration cache_time)
    : core_(Duration(cache_time.sec, cache_time.nsec)), waiters_(std::make_unique<Waiters>()) {
  Waiters* waiters = waiters_.get();
  callback_handle_ = core_.addTransformableCallback([waiters](uint64_t handle, const std::string&,
                                                              const std::string&, Time,
                                                              TransformableResult result) {
    const std::lock_guard<std::mutex> lock(waiters->mutex);
    waiters->ended[handle] = result;
    waiters->changed.notify_all();
  });
}

Buffer::~Buffer() {
  {
    std::unique_lock<std::mutex> lock(waiters_->mutex);
    waiters_->closing = true;
    waiters_->changed.notify_all();
    waiters_->changed.wait(lock, [this] { return waiters_->active == 0; });
  }
  core_.removeTransformableCallback(callback_handle_);
}

void Buffer::waitFor(const std::vector<Query>& queries, robot::Duration timeout) const {
  if (timeout <= robot::Duration()) return;
  for (const Query& query : queries) {
    if (!usableName(query.target) || !usableName(query.source)) return;
  }
  Deadline deadline(timeout);
  Waiters& waiters = *waiters_;
  for (const Query& query : queries) {
    const uint64_t handle =
        core_.addTransformableRequest(callback_handle_, query.target, query.source, query.time);
    if (handle == BufferCore::REQUEST_AVAILABLE_NOW) continue;
    if (handle == BufferCore::REQUEST_TOO_OLD) return;

    std::unique_lock<std::mutex> lock(waiters.mutex);
    auto result = waiters.ended.end();
    // `closing` is read here, under the lock, so a destructor that set it has woken this wait.
    while ((result = waiters.ended.find(handle)) == waiters.ended.end() && !waiters.closing &&
           !deadline.passed()) {
      deadline.sleep(waiters.changed, lock);
    }
    if (result == waiters.ended.end()) {
      // Out of time or closing. Once the cancel returns, the callback of this request has run or
      // never will, so whatever it left can be cleared.
      lock.unlock();
      core_.cancelTransformableRequest(handle);
      lock.lock();
      waiters.ended.erase(handle);
      return;
    }
    const TransformableResult outcome = result->second;
    waiters.ended.erase(result);
    if (outcome != Available) return;
  }
}

bool Buffer::setTransform(const geometry_msgs::TransformStamped& transform,
                          const std::string& authority, bool is_static) {
  return core_.setTransform(convertToTransformStampedMsg(transform), authority, is_static);
}

TransformStampedMsg Buffer::lookupRecord(const std::string& target_frame,
                                         const std::string& source_frame, const robot::Time& time,
                                         robot::Duration timeout) const {
  const Time stamp = convertTime(time);
  const Waiters::Presence presence(*waiters_, timeout);
  waitFor({{target_frame, source_frame, stamp}}, timeout);
  return core_.lookupTransform(target_frame, source_frame, stamp);
}

TransformStampedMsg Buffer::lookupRecord(const std::string& target_frame,
                                         const robot::Time& target_time,
                                         const std::string& source_frame,
                                         const robot::Time& source_time,
                                         const std::string& fixed_frame,
                                         robot::Duration timeout) const {
  const Time target_stamp = convertTime(target_time);
  const Time source_stamp = convertTime(source_time);
  const Waiters::Presence presence(*waiters_, timeout);
  waitFor({{target_frame, fixed_frame, target_stamp}, {fixed_frame, source_frame, source_stamp}},
          timeout);
  return core_.lookupTransform(target_frame, target_stamp, source_frame, source_stamp, fixed_frame);
}

geometry_msgs::TransformStamped Buffer::lookupTransform(const std::string& target_frame,
                                                        const std::string& source_frame,
                                                        const robot::Time& time,
                                                        robot::Duration timeout) const {
  return convertToTransformStamped(lookupRecord(target_frame, source_frame, time, timeout));
}

geometry_msgs::TransformStamped Buffer::lookupTransform(const std::string& target_frame,
                                                        const robot::Time& target_time,
                                                        const std::string& source_frame,
                                                        const robot::Time& source_time,
                                                        const std::string& fixed_frame,
                                                        robot::Duration timeout) const {
  return convertToTransformStamped(
      lookupRecord(target_frame, target_time, source_frame, source_time, fixed_frame, timeout));
}

bool Buffer::canTransform(const std::string& target_frame, const std::string& source_frame,
                          const robot::Time& time, robot::Duration timeout,
                          std::string* error) const {
  const Time stamp = convertTime(time);
  const Waiters::Presence presence(*waiters_, timeout);
  waitFor({{target_frame, source_frame, stamp}}, timeout);
  return core_.canTransform(target_frame, source_frame, stamp, error);
}

bool Buffer::canTransform(const std::string& target_frame, const std::string& source_frame,
                          const robot::Time& time, std::string* error) const {
  return canTransform(target_frame, source_frame, time, robot::Duration(), error);
}

bool Buffer::canTransform(const std::string& target_frame, const robot::Time& target_time,
                          const std::string& source_frame, const robot::Time& source_time,
                          const std::string& fixed_frame, robot::Duration timeout,
                          std::string* error) const {
  const Time target_stamp = convertTime(target_time);
  const Time source_stamp = convertTime(source_time);
  const Waiters::Presence presence(*waiters_, timeout);
  waitFor({{target_frame, fixed_frame, target_stamp}, {fixed_frame, source_frame, source_stamp}},
          timeout);
  return core_.canTransform(target_frame, target_stamp, source_frame, source_stamp, fixed_frame,
                            error);
}

bool Buffer::canTransform(const std::string& target_frame, const robot::Time& target_time,
                          const std::string& source_frame, const robot::Time& source_time,
                          const std::string& fixed_frame, std::string* error) const {
  return canTransform(target_frame, target_time, source_frame, source_time, fixed_frame,
                      robot::Duration(), error);
}

}  // namespace vorn
