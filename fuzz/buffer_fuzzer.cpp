// Decodes bytes into a sequence of operations on one transform buffer: insertions with any names
// (empty, slash-led, doubled slashes, long, arbitrary bytes), any values (NaN, infinities, huge,
// rotations off unit length) and any stamps, and runs of hundreds for one link in any order;
// lookups of both forms, feasibility queries, clear, every report, transformable requests with
// their callbacks, and change listeners. Beyond the sanitizers it checks the buffer's promises:
// insertion and the queries never throw, lookups throw only the four documented exceptions, a
// lookup succeeds exactly when the matching canTransform says it would, an accepted transform can
// be looked up at its stamp at once, a request is called back at most once, with what it was
// filed with, and only while it waits, and every listener hears every accepted insertion. For every other input a second thread looks
// up between the pool's frames all along, so every insertion, clear and new frame meets lookups in
// flight, which take no lock: AddressSanitizer then sees any memory freed while a lookup still
// reads it.
#include <console_bridge/console.h>
#include <boost/signals2/connection.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "fuzz_support.h"
#include "vorn/buffer_core.h"
#include "vorn/exceptions.h"

namespace {

using vorn_fuzz::anyDouble;
using vorn_fuzz::check;
using vorn_fuzz::finding;
using vorn_fuzz::pick;

// Keeps the buffer's log lines, which every refused insertion writes, off the console while
// still formatting each of them.
class SilentOutput : public console_bridge::OutputHandler {
 public:
  void log(const std::string&, console_bridge::LogLevel, const char*, int) override {}
};

std::string anyName(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      return in.ConsumeRandomLengthString(24);
    case 1:
      return std::string(in.ConsumeIntegralInRange<std::size_t>(0, 300), 'n');
    default:
      // A small pool, so that frames meet and trees form.
      return pick<const char*>(
          in, {"a", "b", "c", "d", "e", "/a", "/b", "//a", "", "/", "NO_PARENT", "a%s%n", "b\n"});
  }
}

vorn::Time anyTime(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      return vorn::Time(in.ConsumeIntegral<uint32_t>(), in.ConsumeIntegral<uint32_t>());
    case 1:
      return vorn::Time::fromSec(anyDouble(in));
    default:
      // Seconds and half seconds near the start, where windows and interpolation meet.
      return vorn::Time(in.ConsumeIntegralInRange<uint32_t>(0, 40),
                        in.ConsumeBool() ? 500000000u : 0u);
  }
}

double component(FuzzedDataProvider& in) {
  return in.ConsumeIntegralInRange<int>(0, 3) == 0 ? anyDouble(in)
                                                   : in.ConsumeFloatingPointInRange(-2.0, 2.0);
}

vorn::TransformStampedMsg anyTransform(FuzzedDataProvider& in) {
  vorn::TransformStampedMsg msg;
  msg.header.seq = in.ConsumeIntegral<uint32_t>();
  msg.header.stamp = anyTime(in);
  msg.header.frame_id = anyName(in);
  msg.child_frame_id = anyName(in);
  vorn::Vector3Msg& t = msg.transform.translation;
  t.x = component(in);
  t.y = component(in);
  t.z = component(in);
  vorn::QuaternionMsg& q = msg.transform.rotation;
  if (in.ConsumeBool()) {
    // A unit rotation about z, sometimes stretched to the edge of the accepted length.
    const double half = in.ConsumeFloatingPointInRange(-4.0, 4.0);
    const double stretch = pick<double>(in, {1.0, 1.0049, 0.995, 1.005, 0.9949});
    q = {0, 0, std::sin(half) * stretch, std::cos(half) * stretch};
  } else {
    q = {component(in), component(in), component(in), component(in)};
  }
  return msg;
}

// Runs a lookup; a throw must be one of the four documented exceptions, whose text goes to
// `why` when given. Returns whether it succeeded.
bool lookupSucceeds(const std::function<void()>& lookup, std::string* why = nullptr) {
  try {
    lookup();
    return true;
  } catch (const vorn::TransformException& e) {
    if (why != nullptr) *why = e.what();
    const std::type_info& type = typeid(e);
    check(type == typeid(vorn::LookupException) || type == typeid(vorn::ConnectivityException) ||
              type == typeid(vorn::ExtrapolationException) ||
              type == typeid(vorn::InvalidArgumentException),
          "lookup threw an undocumented exception", e.what());
    return false;
  } catch (const std::exception& e) {
    finding("lookup threw a foreign exception", e.what());
  } catch (...) {
    finding("lookup threw a non-exception");
  }
}

// Runs an operation that is documented never to throw.
void mustNotThrow(const char* what, const std::function<void()>& op) {
  try {
    op();
  } catch (const std::exception& e) {
    finding(what, e.what());
  } catch (...) {
    finding(what);
  }
}

bool sameTime(const vorn::Time& a, const vorn::Time& b) {
  return a.sec == b.sec && a.nsec == b.nsec;
}

// An accepted transform answers at its own stamp at once, from the child into the parent, in a
// buffer whose window is not negative.
void checkStored(const vorn::BufferCore& buffer, const vorn::TransformStampedMsg& msg) {
  const std::string parent = vorn::stripSlash(msg.header.frame_id);
  const std::string child = vorn::stripSlash(msg.child_frame_id);
  const vorn::Time stamp = msg.header.stamp;
  // A zero stamp asks for the latest common time, and a name still led by a slash is refused
  // by every lookup.
  if (stamp.isZero() || vorn::startsWithSlash(parent) || vorn::startsWithSlash(child)) return;
  vorn::TransformStampedMsg found;
  std::string why;
  check(lookupSucceeds([&] { found = buffer.lookupTransform(parent, child, stamp); }, &why),
        "an accepted transform cannot be looked up at its stamp:", why.c_str());
  check(found.header.frame_id == parent && found.child_frame_id == child &&
            sameTime(found.header.stamp, stamp),
        "lookup result names the wrong frames or time");
  const vorn::TransformMsg& want = msg.transform;
  const vorn::TransformMsg& got = found.transform;
  const double values[] = {got.translation.x, got.translation.y, got.translation.z, got.rotation.x,
                           got.rotation.y,    got.rotation.z,    got.rotation.w};
  // The rotation is stored divided by its length.
  const vorn::QuaternionMsg& r = want.rotation;
  const double length = std::sqrt(r.x * r.x + r.y * r.y + r.z * r.z + r.w * r.w);
  const double wanted[] = {want.translation.x, want.translation.y, want.translation.z, r.x / length,
                           r.y / length,       r.z / length,       r.w / length};
  for (int i = 0; i < 7; ++i) {
    // A neighbour holding infinities may turn the blend at the entry's own stamp into NaN;
    // finite answers must be the stored values.
    if (!std::isfinite(values[i]) || !std::isfinite(wanted[i])) continue;
    check(std::fabs(values[i] - wanted[i]) <= 1e-9 * (1 + std::fabs(wanted[i])),
          "lookup at the stamp gives another value");
  }
}

// The requests, callbacks and listeners of one input, and what the buffer owes them.
struct Waiting {
  struct Request {
    std::string target;
    std::string source;
    vorn::Time time;
    uint32_t callback;
  };

  vorn::BufferCore* buffer = nullptr;
  std::map<uint64_t, Request> requests;  // filed and not yet ended
  std::vector<uint32_t> callbacks;
  struct Listener {
    boost::signals2::connection connection;
    long calls = 0;
  };
  std::vector<std::unique_ptr<Listener>> listeners;
  long notifications = 0;

  // A request callback: the request must be waiting, under this callback, and come back with the
  // names and time it was filed with; an available one can be looked up.
  void notified(uint32_t callback, uint64_t handle, const std::string& target,
                const std::string& source, vorn::Time time, vorn::TransformableResult result) {
    const auto it = requests.find(handle);
    check(it != requests.end(), "a request was called back that is not waiting");
    const Request& request = it->second;
    check(request.callback == callback, "a request was called back through another callback");
    check(request.target == target && request.source == source && sameTime(request.time, time),
          "a request was called back with other names or another time");
    check(result == vorn::Available || result == vorn::Failed, "unknown request result");
    if (result == vorn::Available && usable(target) && usable(source)) {
      check(buffer->canTransform(target, source, time), "an available request cannot be looked up");
    }
    requests.erase(it);
    ++notifications;
  }

  // Names that canTransform checks without refusing them for their form.
  static bool usable(const std::string& name) { return !name.empty() && name[0] != '/'; }

  void forgetCallback(uint32_t callback) {
    for (auto it = requests.begin(); it != requests.end();) {
      it = it->second.callback == callback ? requests.erase(it) : std::next(it);
    }
  }
};

// A callback handle: mostly one registered, sometimes any number.
uint32_t anyCallback(FuzzedDataProvider& in, const Waiting& waiting) {
  if (waiting.callbacks.empty() || in.ConsumeIntegralInRange<int>(0, 7) == 0) {
    return in.ConsumeIntegralInRange<uint32_t>(0, 3);
  }
  return waiting.callbacks[in.ConsumeIntegralInRange<std::size_t>(0, waiting.callbacks.size() - 1)];
}

void request(FuzzedDataProvider& in, Waiting& waiting) {
  vorn::BufferCore& buffer = *waiting.buffer;
  switch (in.ConsumeIntegralInRange<int>(0, 5)) {
    case 0: {
      const std::size_t index = waiting.callbacks.size();
      uint32_t handle = 0;
      mustNotThrow("addTransformableCallback threw", [&] {
        handle = buffer.addTransformableCallback(
            [&waiting, index](uint64_t request, const std::string& target,
                              const std::string& source, vorn::Time time,
                              vorn::TransformableResult result) {
              waiting.notified(waiting.callbacks[index], request, target, source, time, result);
            });
      });
      for (uint32_t existing : waiting.callbacks) {
        check(existing != handle, "a callback handle was issued twice");
      }
      waiting.callbacks.push_back(handle);
      break;
    }
    case 1: {
      if (waiting.callbacks.empty()) break;
      const std::size_t index =
          in.ConsumeIntegralInRange<std::size_t>(0, waiting.callbacks.size() - 1);
      const uint32_t handle = waiting.callbacks[index];
      mustNotThrow("removeTransformableCallback threw",
                   [&] { buffer.removeTransformableCallback(handle); });
      waiting.forgetCallback(handle);
      // The slot stays, so that other callbacks keep their index; it now names no callback.
      waiting.callbacks[index] = 0xFFFFFFFFu;
      break;
    }
    case 2: {
      Waiting::Request filed{anyName(in), anyName(in), anyTime(in), anyCallback(in, waiting)};
      uint64_t handle = 0;
      mustNotThrow("addTransformableRequest threw", [&] {
        handle =
            buffer.addTransformableRequest(filed.callback, filed.target, filed.source, filed.time);
      });
      if (handle == 0) {
        if (filed.target != filed.source && Waiting::usable(filed.target) &&
            Waiting::usable(filed.source)) {
          check(buffer.canTransform(filed.target, filed.source, filed.time),
                "a request answered at once cannot be looked up");
        }
      } else if (handle != UINT64_MAX) {
        check(waiting.requests.count(handle) == 0, "a waiting request's handle was issued again");
        waiting.requests[handle] = filed;
      }
      break;
    }
    case 3: {
      uint64_t handle = in.ConsumeIntegral<uint64_t>();
      if (!waiting.requests.empty() && in.ConsumeBool()) {
        auto it = waiting.requests.begin();
        std::advance(it, in.ConsumeIntegralInRange<std::size_t>(0, waiting.requests.size() - 1));
        handle = it->first;
      }
      mustNotThrow("cancelTransformableRequest threw",
                   [&] { buffer.cancelTransformableRequest(handle); });
      waiting.requests.erase(handle);
      break;
    }
    case 4: {
      waiting.listeners.push_back(std::make_unique<Waiting::Listener>());
      Waiting::Listener* listener = waiting.listeners.back().get();
      mustNotThrow("_addTransformsChangedListener threw", [&] {
        listener->connection =
            buffer._addTransformsChangedListener([listener] { ++listener->calls; });
      });
      break;
    }
    default: {
      if (waiting.listeners.empty()) break;
      const std::size_t index =
          in.ConsumeIntegralInRange<std::size_t>(0, waiting.listeners.size() - 1);
      mustNotThrow("_removeTransformsChangedListener threw", [&] {
        buffer._removeTransformsChangedListener(waiting.listeners[index]->connection);
      });
      waiting.listeners.erase(waiting.listeners.begin() + static_cast<std::ptrdiff_t>(index));
      break;
    }
  }
}

// Runs `op`, which gives whether it should have fired the change listeners, and checks that
// every listener was called exactly once if so and not at all otherwise.
void expectListeners(Waiting& waiting, const std::function<bool()>& op) {
  std::vector<long> before;
  for (const auto& listener : waiting.listeners) before.push_back(listener->calls);
  const bool fired = op();
  for (std::size_t i = 0; i < before.size(); ++i) {
    check(
        waiting.listeners[i]->calls == before[i] + (fired ? 1 : 0),
        fired ? "a listener missed a pass over the requests" : "a listener was called for nothing");
  }
}

void step(FuzzedDataProvider& in, Waiting& waiting, bool windowed) {
  vorn::BufferCore& buffer = *waiting.buffer;
  switch (in.ConsumeIntegralInRange<int>(0, 10)) {
    case 10: {
      // A run for one link, long enough for its history to outgrow a block: in order, in
      // reverse, or from both ends inwards, its stamps a nanosecond to seconds apart.
      vorn::TransformStampedMsg msg = anyTransform(in);
      msg.header.frame_id = pick<const char*>(in, {"a", "b", "c"});
      msg.child_frame_id = pick<const char*>(in, {"c", "d", "e"});
      const uint64_t count = in.ConsumeIntegralInRange<uint64_t>(16, 300);
      const uint64_t step_ns = pick<uint64_t>(in, {1, 1000, 10000000, 500000000, 3000000000u});
      const int order = in.ConsumeIntegralInRange<int>(0, 2);
      const uint64_t start = uint64_t{msg.header.stamp.sec} * 1000000000u + msg.header.stamp.nsec;
      for (uint64_t k = 0; k < count; ++k) {
        const uint64_t index = order == 0   ? k
                               : order == 1 ? count - 1 - k
                                            : (k % 2 == 0 ? k / 2 : count - 1 - k / 2);
        const uint64_t at = start + index * step_ns;
        msg.header.stamp =
            vorn::Time(static_cast<uint32_t>(std::min<uint64_t>(at / 1000000000u, UINT32_MAX)),
                       static_cast<uint32_t>(at % 1000000000u));
        bool stored = false;
        expectListeners(waiting, [&] {
          mustNotThrow("setTransform threw",
                       [&] { stored = buffer.setTransform(msg, "run", false); });
          return stored;
        });
        if (stored && windowed) checkStored(buffer, msg);
      }
      break;
    }
    case 0:
    case 1: {
      const vorn::TransformStampedMsg msg = anyTransform(in);
      const std::string authority = in.ConsumeRandomLengthString(8);
      const bool is_static = in.ConsumeIntegralInRange<int>(0, 3) == 0;
      bool stored = false;
      expectListeners(waiting, [&] {
        mustNotThrow("setTransform threw",
                     [&] { stored = buffer.setTransform(msg, authority, is_static); });
        return stored;
      });
      if (stored && windowed) checkStored(buffer, msg);
      break;
    }
    case 8:
      request(in, waiting);
      break;
    case 9:
      expectListeners(waiting, [&] {
        mustNotThrow("testTransformableRequests threw",
                     [&] { buffer.testTransformableRequests(); });
        return true;
      });
      break;
    case 2: {
      const std::string target = anyName(in);
      const std::string source = anyName(in);
      const vorn::Time time = anyTime(in);
      const bool found =
          lookupSucceeds([&] { (void)buffer.lookupTransform(target, source, time); });
      std::string error = in.ConsumeRandomLengthString(4);
      bool can = false;
      mustNotThrow("canTransform threw",
                   [&] { can = buffer.canTransform(target, source, time, &error); });
      check(found == can, "lookupTransform and canTransform disagree");
      break;
    }
    case 3: {
      const std::string target = anyName(in);
      const std::string source = anyName(in);
      const std::string fixed = anyName(in);
      const vorn::Time target_time = anyTime(in);
      const vorn::Time source_time = anyTime(in);
      const bool found = lookupSucceeds(
          [&] { (void)buffer.lookupTransform(target, target_time, source, source_time, fixed); });
      std::string text;
      std::string* error = in.ConsumeBool() ? &text : nullptr;
      bool can = false;
      mustNotThrow("canTransform (fixed frame) threw", [&] {
        can = buffer.canTransform(target, target_time, source, source_time, fixed, error);
      });
      check(found == can, "fixed-frame lookupTransform and canTransform disagree");
      break;
    }
    case 4:
      mustNotThrow("clear threw", [&] { buffer.clear(); });
      break;
    case 5: {
      const double now = anyDouble(in);
      mustNotThrow("a report threw", [&] {
        (void)buffer.allFramesAsString();
        (void)buffer.allFramesAsYAML(now);
        (void)buffer._allFramesAsDot(now);
        std::vector<std::string> names;
        buffer._getFrameStrings(names);
        for (const std::string& name : names) {
          check(buffer._frameExists(name), "a listed frame does not exist", name.c_str());
        }
      });
      break;
    }
    case 6: {
      const std::string frame = anyName(in);
      const vorn::Time time = anyTime(in);
      mustNotThrow("a frame query threw", [&] {
        std::string parent = "untouched";
        if (!buffer._getParent(frame, time, parent)) {
          check(parent == "untouched", "_getParent wrote a parent it did not find");
        }
        (void)buffer._frameExists(frame);
      });
      break;
    }
    default: {
      const std::string target = anyName(in);
      const std::string source = anyName(in);
      const std::string fixed = anyName(in);
      const vorn::Time target_time = anyTime(in);
      const vorn::Time source_time = anyTime(in);
      lookupSucceeds([&] {
        std::vector<std::string> chain;
        buffer._chainAsVector(target, target_time, source, source_time, fixed, chain);
      });
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static SilentOutput silent;
  console_bridge::useOutputHandler(&silent);
  console_bridge::setLogLevel(console_bridge::CONSOLE_BRIDGE_LOG_DEBUG);
  return 0;
}

// Looks up and asks canTransform between the pool's frames, at zero time and a few stamps, until
// destroyed; every lookup must succeed or throw a documented exception.
class ConcurrentReader {
 public:
  explicit ConcurrentReader(const vorn::BufferCore& buffer)
      : buffer_(buffer), thread_([this] { run(); }) {}
  ~ConcurrentReader() {
    stop_ = true;
    thread_.join();
  }

 private:
  void run() {
    static const char* const kFrames[] = {"a", "b", "c", "d", "e"};
    const vorn::Time times[] = {vorn::Time(), vorn::Time(0, 500000000), vorn::Time(1, 0),
                                vorn::Time(2, 0)};
    for (unsigned i = 0; !stop_; ++i) {
      const char* target = kFrames[i % 5];
      const char* source = kFrames[(i / 5) % 5];
      const vorn::Time time = times[(i / 25) % 4];
      lookupSucceeds([&] { buffer_.lookupTransform(target, source, time); });
      mustNotThrow("a concurrent canTransform",
                   [&] { buffer_.canTransform(target, source, time); });
      // Leaves the core to the sequence now and then: the point is to overlap it, not outrun it.
      if (i % 8 == 0) std::this_thread::yield();
    }
  }

  const vorn::BufferCore& buffer_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // Mostly the ten seconds every program uses; sometimes any span at all.
  const double cache_time = in.ConsumeIntegralInRange<int>(0, 7) == 0 ? anyDouble(in) : 10.0;
  // Declared first, so that the buffer, whose callbacks refer to it, goes first.
  Waiting waiting;
  vorn::BufferCore buffer{vorn::Duration(cache_time)};
  waiting.buffer = &buffer;
  // A negative window drops every entry as soon as it is stored.
  const bool windowed = vorn::Duration(cache_time).sec >= 0;
  // Every other input, by its length, runs beside a reader thread: that costs a thread per input,
  // and the rest keep the sequence's own pace.
  std::optional<ConcurrentReader> reader;
  if (size % 2 == 1) reader.emplace(buffer);
  while (in.remaining_bytes() > 0) step(in, waiting, windowed);
  return 0;
}
