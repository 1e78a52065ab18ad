// The requests waiting for transforms: registering callbacks, filing and cancelling requests,
// deciding whether an insertion must pass over them, the pass that ends those now answerable, and
// the change listeners that every pass calls.
#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>

#include "change_listeners.h"
#include "epoch.h"
#include "frame_history.h"
#include "frame_table.h"
#include "request_book.h"
#include "vorn/buffer_core.h"

namespace vorn {

uint32_t BufferCore::addTransformableCallback(const RequestCallback& callback) {
  std::lock_guard<std::mutex> lock(callbacks_mutex_);
  // After the counter wraps, handles still in use are skipped.
  while (!callbacks_.try_emplace(++callback_counter_, callback).second) {
  }
  return callback_counter_;
}

void BufferCore::RequestBook::watch(const BufferCore& buffer, const Request& request,
                                    Frames& watched) {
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

void BufferCore::removeTransformableCallback(uint32_t handle) {
  {
    std::lock_guard<std::mutex> lock(callbacks_mutex_);
    callbacks_.erase(handle);
  }
  std::lock_guard<std::mutex> lock(requests_mutex_);
  requests_->cancelCallback(handle);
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
  RequestBook::Frames watched;
  RequestBook::watch(*this, request, watched);
  requests_->add(callback_handle, std::move(request), watched);
  uncount.pending = nullptr;  // it waits, and stays counted
  return handle;
}

void BufferCore::cancelTransformableRequest(uint64_t handle) {
  std::lock_guard<std::mutex> lock(requests_mutex_);
  requests_->cancel(handle);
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
      for (std::size_t i = 0; i < count; ++i) book.addWatchersOf(inserted_frames[i], positions);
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
          RequestBook::Frames watched;
          RequestBook::watch(*this, request, watched);
          book.index(slot, watched);
        }
        // Too old is decided first: a zero-time request whose frames connect only with data
        // beyond the window has failed, though its newest data could be looked up.
        if (isTooOldNoLock(target, source, request.time)) {
          result = Failed;
        } else if (!canTransformNoLock(target, source, request.time, nullptr)) {
          ended = false;
          RequestBook::Frames watched;
          RequestBook::watch(*this, request, watched);
          book.rewatch(slot, watched);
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
  const auto body = boost::make_shared<detail::ListenerBody>(std::move(callback));
  std::lock_guard<std::mutex> lock(requests_mutex_);
  listeners_->set(listeners_->rebuilt(body));
  return boost::signals2::connection(boost::weak_ptr<detail::ListenerBody>(body));
}

void BufferCore::_removeTransformsChangedListener(boost::signals2::connection c) {
  c.disconnect();
  std::lock_guard<std::mutex> lock(requests_mutex_);
  listeners_->set(listeners_->rebuilt(nullptr));
}

void TestBufferCore::_setRequestFilingHook(BufferCore& buffer, boost::function<void()> hook) const {
  buffer.request_filing_hook_ = std::move(hook);
}

}  // namespace vorn
