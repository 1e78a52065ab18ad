#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "vorn/time_cache.h"

namespace vorn {

namespace {

// Written with doubled percent signs wherever the address holds one: the buffer logs this text
// as the start of a printf-style format.
constexpr char kOldDataMessage[] =
    "VELK_OLD_DATA ignoring data from the past (Possible reasons are listed at "
    "README.md#history-window)";
constexpr char kRepeatedDataMessage[] = "VELK_REPEATED_DATA ignoring data with redundant timestamp";

void setMessage(std::string* error_str, const char* message) {
  if (error_str) *error_str = message;
}

// A stamp as one number ordered like the stamps themselves, so that the bisection compares once.
uint64_t orderKey(Time stamp) { return (static_cast<uint64_t>(stamp.sec) << 32) | stamp.nsec; }

// The first entry, from the newest, whose stamp is at or before `target`, for a target strictly
// inside the held range; `newer` receives its newer neighbour. The ring holds its entries in at
// most two contiguous runs, newest first, so one comparison picks the run to bisect.
const TransformStorage* firstAtOrBefore(const boost::circular_buffer<TransformStorage>& storage,
                                        Time target, const TransformStorage*& newer) {
  const uint64_t key = orderKey(target);
  const auto later = [](const TransformStorage& entry, uint64_t k) {
    return orderKey(entry.stamp) > k;
  };
  const auto first_run = storage.array_one();
  const TransformStorage* const first_end = first_run.first + first_run.second;
  if (!later(first_end[-1], key)) {
    // Never the newest entry, which is later than the target.
    const TransformStorage* found = std::lower_bound(first_run.first, first_end, key, later);
    newer = found - 1;
    return found;
  }
  const auto second_run = storage.array_two();
  const TransformStorage* found =
      std::lower_bound(second_run.first, second_run.first + second_run.second, key, later);
  newer = found == second_run.first ? first_end - 1 : found - 1;
  return found;
}

// The room a ring of `entries` entries gets when it grows or shrinks: half again as many, plus
// one so that an empty or one-entry ring grows too. Growing by half keeps insertion constant time
// on average, as doubling would, with less room left unused.
size_t roomFor(size_t entries) { return entries + entries / 2 + 1; }

}  // namespace

namespace cache {

namespace {

// Replaces `*error_str`, when given, with the formatted text. The buffer holds the longest text
// that stamps with ten whole-second digits produce.
__attribute__((format(printf, 2, 3))) void writeFormatted(std::string* error_str,
                                                          const char* format, ...) {
  if (!error_str) return;
  char text[163];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  *error_str = text;
}

}  // namespace

void createExtrapolationException1(Time t0, Time t1, std::string* error_str) {
  writeFormatted(error_str,
                 "Lookup would require extrapolation at time %.09f, but only time %.09f is in the "
                 "buffer",
                 t0.toSec(), t1.toSec());
}

void createExtrapolationException2(Time t0, Time t1, std::string* error_str) {
  writeFormatted(error_str,
                 "Lookup would require extrapolation %.09fs into the future.  Requested time %.09f "
                 "but the latest data is at time %.09f",
                 secondsBetween(t0, t1), t0.toSec(), t1.toSec());
}

void createExtrapolationException3(Time t0, Time t1, std::string* error_str) {
  writeFormatted(error_str,
                 "Lookup would require extrapolation %.09fs into the past.  Requested time %.09f "
                 "but the earliest data is at time %.09f",
                 secondsBetween(t1, t0), t0.toSec(), t1.toSec());
}

}  // namespace cache

TimeCache::TimeCache(Duration max_storage_time) : max_storage_time_(max_storage_time) {}

uint8_t TimeCache::findClosest(const TransformStorage*& one, const TransformStorage*& two,
                               Time target_time, std::string* error_str) const {
  if (storage_.empty()) return 0;

  if (target_time.isZero()) {
    one = &storage_.front();
    return 1;
  }

  if (storage_.size() == 1) {
    const TransformStorage& only = storage_.front();
    if (only.stamp == target_time) {
      one = &only;
      return 1;
    }
    cache::createExtrapolationException1(target_time, only.stamp, error_str);
    return 0;
  }

  const Time latest = storage_.front().stamp;
  const Time earliest = storage_.back().stamp;
  if (target_time == latest) {
    one = &storage_.front();
    return 1;
  }
  if (target_time == earliest) {
    one = &storage_.back();
    return 1;
  }
  if (target_time > latest) {
    cache::createExtrapolationException2(target_time, latest, error_str);
    return 0;
  }
  if (target_time < earliest) {
    cache::createExtrapolationException3(target_time, earliest, error_str);
    return 0;
  }

  // Strictly inside the range, so the first entry at or before the target is neither the front
  // nor past the back, and has a newer neighbour.
  one = firstAtOrBefore(storage_, target_time, two);
  return 2;
}

void TimeCache::interpolate(const TransformStorage& one, const TransformStorage& two, Time time,
                            TransformStorage& output) const {
  if (two.stamp == one.stamp) {
    output = two;
    return;
  }
  const double ratio = secondsBetween(time, one.stamp) / secondsBetween(two.stamp, one.stamp);
  output.translation.setInterpolate3(one.translation, two.translation, ratio);
  output.rotation = slerp(one.rotation, two.rotation, ratio);
  output.stamp = time;
  output.frame_id = one.frame_id;
  output.child_frame_id = one.child_frame_id;
}

bool TimeCache::getData(Time time, TransformStorage& data_out, std::string* error_str) const {
  const TransformStorage* one = nullptr;
  const TransformStorage* two = nullptr;
  switch (findClosest(one, two, time, error_str)) {
    case 0:
      return false;
    case 1:
      data_out = *one;
      return true;
    default:
      // The frame moved to another parent between the two entries: a blend would describe no
      // real pose, so the older entry holds until the newer one takes over.
      if (one->frame_id == two->frame_id) {
        interpolate(*one, *two, time, data_out);
      } else {
        data_out = *one;
      }
      return true;
  }
}

bool TimeCache::insertData(const TransformStorage& new_data, std::string* error_str) {
  if (!storage_.empty() && storage_.front().stamp > new_data.stamp + max_storage_time_) {
    setMessage(error_str, kOldDataMessage);
    return false;
  }

  // Room first: growing the ring moves every entry.
  if (storage_.full()) storage_.set_capacity(roomFor(storage_.size()));

  // Data usually arrives in time order, so this walk from the newest end stops at once, and the
  // insertion moves only the entries the walk passed.
  auto position = storage_.begin();
  while (position != storage_.end() && position->stamp > new_data.stamp) ++position;
  if (position != storage_.end() && position->stamp == new_data.stamp) {
    setMessage(error_str, kRepeatedDataMessage);
    return false;
  }

  storage_.rinsert(position, new_data);
  pruneList();
  return true;
}

// Releases the ring as well, so an emptied history holds no memory.
void TimeCache::clearList() { storage_.set_capacity(0); }

FrameNumber TimeCache::getParent(Time time, std::string* error_str) const {
  const TransformStorage* one = nullptr;
  const TransformStorage* two = nullptr;
  if (findClosest(one, two, time, error_str) == 0) return 0;
  return one->frame_id;
}

TimeAndFrameID TimeCache::getLatestTimeAndParent() const {
  if (storage_.empty()) return TimeAndFrameID(Time(), 0);
  return TimeAndFrameID(storage_.front().stamp, storage_.front().frame_id);
}

uint32_t TimeCache::getListLength() const { return static_cast<uint32_t>(storage_.size()); }

Time TimeCache::getLatestTimestamp() const {
  if (storage_.empty()) return Time();
  return storage_.front().stamp;
}

Time TimeCache::getOldestTimestamp() const {
  if (storage_.empty()) return Time();
  return storage_.back().stamp;
}

void TimeCache::pruneList() {
  if (storage_.empty()) return;
  const Time latest = storage_.front().stamp;
  while (!storage_.empty() && storage_.back().stamp + max_storage_time_ < latest) {
    storage_.pop_back();
  }
  // Memory follows the window. The ring shrinks to the room it would have grown to, which a
  // quarter lies far below, so a size that hovers at either edge never resizes at every step.
  if (storage_.size() < storage_.capacity() / 4) storage_.set_capacity(roomFor(storage_.size()));
}

}  // namespace vorn
