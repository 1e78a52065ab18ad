// Decodes bytes into a sequence of operations on one transform buffer: insertions with any names
// (empty, slash-led, doubled slashes, long, arbitrary bytes), any values (NaN, infinities, huge,
// rotations off unit length) and any stamps; lookups of both forms, feasibility queries, clear
// and every report. Beyond the sanitizers it checks the buffer's promises: insertion and the
// queries never throw, lookups throw only the four documented exceptions, a lookup succeeds
// exactly when the matching canTransform says it would, and an accepted transform can be looked
// up at its stamp at once.
#include <console_bridge/console.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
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
  // A zero stamp asks for the latest common time, a name still led by a slash is refused by
  // every lookup, and the reserved name "NO_PARENT" stands for frame 0, which no lookup accepts.
  if (stamp.isZero() || vorn::startsWithSlash(parent) || vorn::startsWithSlash(child) ||
      parent == "NO_PARENT" || child == "NO_PARENT") {
    return;
  }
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
  const double wanted[] = {want.translation.x, want.translation.y, want.translation.z,
                           want.rotation.x,    want.rotation.y,    want.rotation.z,
                           want.rotation.w};
  for (int i = 0; i < 7; ++i) {
    // A neighbour holding infinities may turn the blend at the entry's own stamp into NaN;
    // finite answers must be the stored values.
    if (!std::isfinite(values[i]) || !std::isfinite(wanted[i])) continue;
    check(std::fabs(values[i] - wanted[i]) <= 1e-9 * (1 + std::fabs(wanted[i])),
          "lookup at the stamp gives another value");
  }
}

void step(FuzzedDataProvider& in, vorn::BufferCore& buffer, bool windowed) {
  switch (in.ConsumeIntegralInRange<int>(0, 7)) {
    case 0:
    case 1: {
      const vorn::TransformStampedMsg msg = anyTransform(in);
      const std::string authority = in.ConsumeRandomLengthString(8);
      const bool is_static = in.ConsumeIntegralInRange<int>(0, 3) == 0;
      bool stored = false;
      mustNotThrow("setTransform threw",
                   [&] { stored = buffer.setTransform(msg, authority, is_static); });
      if (stored && windowed) checkStored(buffer, msg);
      break;
    }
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

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  // Mostly the ten seconds every program uses; sometimes any span at all.
  const double cache_time = in.ConsumeIntegralInRange<int>(0, 7) == 0 ? anyDouble(in) : 10.0;
  vorn::BufferCore buffer{vorn::Duration(cache_time)};
  // A negative window drops every entry as soon as it is stored.
  const bool windowed = vorn::Duration(cache_time).sec >= 0;
  while (in.remaining_bytes() > 0) step(in, buffer, windowed);
  return 0;
}
