// A bounded first-in first-out hand-off from one producing thread to one consuming thread.
//
// The producer `push`es items, waiting while `capacity` of them are queued; the consumer `pop`s
// them in the order they were pushed and calls `done` when it has finished with each, so that the
// producer can tell whether the consumer is `idle`: nothing queued and nothing in hand. Whatever
// the producer does while the consumer is idle happens after everything the consumer did with the
// items before, since both sides meet on one mutex.
//
// `close` says that nothing more will be pushed: `pop` hands out what is queued, then returns
// false.
//
//   HandOff<int> queue(4);
//   std::thread consumer([&] { int n; while (queue.pop(n)) { use(n); queue.done(); } });
//   queue.push(1);
//   queue.close();
//   consumer.join();
#ifndef VORN_DDS_SRC_HAND_OFF_H
#define VORN_DDS_SRC_HAND_OFF_H

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

namespace vorn::dds::detail {

template <typename T>
class HandOff {
 public:
  // HandOff(capacity): at most `capacity` items queued, at least 1.
  explicit HandOff(std::size_t capacity) : capacity_(capacity < 1 ? 1 : capacity) {}

  // push(item): queues `item`, waiting for room.
  void push(T item) {
    std::unique_lock<std::mutex> lock(mutex_);
    room_.wait(lock, [this] { return items_.size() < capacity_; });
    items_.push_back(std::move(item));
    ready_.notify_one();
  }

  // pop(item): the oldest queued item, waiting for one; false once `close` was called and
  // nothing is left. The consumer holds the item until `done`.
  bool pop(T& item) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return closed_ || !items_.empty(); });
    if (items_.empty()) return false;
    item = std::move(items_.front());
    items_.pop_front();
    busy_ = true;
    room_.notify_one();
    return true;
  }

  // done(): the consumer has finished with the item it popped last.
  void done() {
    std::lock_guard<std::mutex> lock(mutex_);
    busy_ = false;
  }

  // idle(): nothing queued, and the consumer holds no item.
  bool idle() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.empty() && !busy_;
  }

  // close(): nothing more will be pushed; the consumer drains the queue and stops.
  void close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    ready_.notify_all();
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable ready_;  // an item was queued, or the queue closed
  std::condition_variable room_;   // an item left the queue
  std::deque<T> items_;
  bool busy_ = false;
  bool closed_ = false;
};

}  // namespace vorn::dds::detail

#endif  // VORN_DDS_SRC_HAND_OFF_H
