// The book of waiting requests: the requests in list order, with the indexes that let an insertion
// re-test only the requests it can concern and let a cancel find its request at once.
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
#ifndef VORN_SRC_REQUEST_BOOK_H
#define VORN_SRC_REQUEST_BOOK_H

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "epoch.h"
#include "frame_table.h"
#include "handle_table.h"
#include "vorn/buffer_core.h"
#include "vorn/time.h"
#include "vorn/transform_storage.h"

namespace vorn {
namespace detail {

struct RequestBook {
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

  // The book of the frames in `frame_table`, whose `watched` it keeps.
  explicit RequestBook(FrameTable& frame_table) : frames(&frame_table) {}

  // Files `filed`, whose members are all set, for callback `callback_handle`, last in list order,
  // watching `watched` (ascending); the caller is in a read section. Gives its slot.
  uint32_t add(uint32_t callback_handle, Request&& filed, const Frames& watched) {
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
    index(slot, watched);
    return slot;
  }

  // Enters the request in `slot` under its callback, its unknown names and `watched`, the frames
  // its answer depends on now (ascending); the caller is in a read section.
  void index(uint32_t slot, const Frames& watched) {
    Places& entry = places[slot];
    const Request& request = requests[slot];
    entry.callback_at = append(by_callback[entry.callback_handle], slot);
    for (const int side : {kTarget, kSource}) {
      if (request.number[side] != 0) continue;
      entry.name_at[side] = append(by_name[(*request.names)[side]], slot * 2 + side);
    }
    join(slot, watched);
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

  // Moves the request in `slot` to the group of `watched`, the frames it watches now (ascending).
  void rewatch(uint32_t slot, const Frames& watched) {
    if (groups[places[slot].group].frames == watched) return;
    leave(slot);
    join(slot, watched);
  }

  // Drops the request with handle `handle`, if it waits; whether it did.
  bool cancel(uint64_t handle) {
    const uint32_t* slot = table.find(handle);
    if (!slot) return false;
    drop(places[*slot].order_at, handle);
    return true;
  }

  // Drops every request filed for callback `callback_handle`.
  void cancelCallback(uint32_t callback_handle) {
    const auto filed = by_callback.find(callback_handle);
    if (filed == by_callback.end()) return;
    // A copy, because each drop edits the callback's vector and the last one erases it.
    const Slots slots = filed->second;
    for (const uint32_t slot : slots) drop(places[slot].order_at, requests[slot].handle);
  }

  // Adds to `positions` the list positions of the requests that watch `frame`.
  void addWatchersOf(FrameNumber frame, std::set<size_t>& positions) const {
    if (frame >= by_frame.size()) return;
    for (const uint32_t group : by_frame[frame]) {
      for (const uint32_t slot : groups[group].members) positions.insert(places[slot].order_at);
    }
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
    ReadSection reading;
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

  // Per slot, apart so that cancels run over the places alone.
  std::vector<Places> places;
  std::vector<Request> requests;
  uint32_t free_slot = kNone;  // the first free slot, linked through their `order_at`
  Slots order;                 // slots in list order, kNone for a hole
  size_t holes = 0;
  HandleTable table;  // handle -> slot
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
  // The frames whose `watched` the book keeps.
  FrameTable* const frames;
};

}  // namespace detail

// The buffer's book: the book above, and what only the buffer can tell it, the frames on which a
// request's answer depends.
struct BufferCore::RequestBook : detail::RequestBook {
  using detail::RequestBook::RequestBook;

  // watch(buffer, request, watched): sets `watched` to the frames whose histories decide the
  // answer of `request` in the buffer's current state (see the book), ascending; the caller is in
  // a read section.
  static void watch(const BufferCore& buffer, const Request& request, Frames& watched);
};

}  // namespace vorn

#endif  // VORN_SRC_REQUEST_BOOK_H
