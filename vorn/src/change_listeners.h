// The buffer's change listeners: the callbacks connected to hear of every insertion, each behind a
// connection its owner can cut from any thread.
#ifndef VORN_SRC_CHANGE_LISTENERS_H
#define VORN_SRC_CHANGE_LISTENERS_H

#include <atomic>
#include <cstddef>
#include <mutex>
#include <utility>
#include <vector>

#include <boost/function.hpp>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/signals2/connection.hpp>

#include "vorn/buffer_core.h"

namespace vorn {
namespace detail {

// One connected change listener. The buffer keeps it in its list and hands out a connection to
// it; disconnecting, through the connection or through the buffer, clears `connected_`, and every
// invocation from then on skips it. A connection that outlives the buffer finds nothing to
// disconnect.
class ListenerBody final : public boost::signals2::detail::connection_body_base {
 public:
  explicit ListenerBody(boost::function<void()> callback) : callback_(std::move(callback)) {}

  bool connected() const override { return connected_.load(std::memory_order_acquire); }
  void lock() override { mutex_.lock(); }
  void unlock() override { mutex_.unlock(); }

  // Calls the listener unless it has been disconnected.
  void call() const {
    if (connected()) callback_();
  }

 protected:
  // Runs once, under the body's lock, when the connection is disconnected.
  boost::shared_ptr<void> release_slot() const override {
    connected_.store(false, std::memory_order_release);
    return {};
  }

 private:
  const boost::function<void()> callback_;
  mutable std::atomic<bool> connected_{true};
  std::mutex mutex_;
};

}  // namespace detail

// The change listeners in connection order. The list is replaced, never changed in place, so an
// insertion firing the listeners walks the list it copied while another thread connects; with
// nothing connected the handle is empty and firing costs one test.
struct BufferCore::Listeners {
  using List = std::vector<boost::shared_ptr<detail::ListenerBody>>;

  // A copy of the list with `added` appended (when given) and the disconnected left out.
  boost::shared_ptr<const List> rebuilt(
      const boost::shared_ptr<detail::ListenerBody>& added) const {
    auto kept = boost::make_shared<List>();
    if (list) {
      for (const auto& body : *list) {
        if (body->connected()) kept->push_back(body);
      }
    }
    if (added) kept->push_back(added);
    if (kept->empty()) return {};
    return kept;
  }

  // Sets the list, and the count an insertion reads without the lock.
  void set(boost::shared_ptr<const List> next) {
    list = std::move(next);
    connected.store(list ? list->size() : 0);
  }

  boost::shared_ptr<const List> list;  // guarded by requests_mutex_
  std::atomic<size_t> connected{0};    // the length of `list`
};

}  // namespace vorn

#endif  // VORN_SRC_CHANGE_LISTENERS_H
