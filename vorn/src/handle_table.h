// A map from 64-bit handles to 32-bit values in one flat array: the waiting requests' handle to
// slot table.
//
// Open addressing with linear probing over a power-of-two array of (key, value) buckets. Key 0
// marks an empty bucket, so 0 is never a key (the buffer never issues it as a request handle).
// A key's home bucket comes from a multiplicative hash, which spreads consecutive keys, the
// usual case for handles counted up, evenly over the array.
//
// Invariants: every key sits in its home bucket or after it in the same run of full buckets
// (cyclically), so a lookup stops at the first empty bucket; the array is at most 3/4 full.
// Erasing moves the later members of the run back into the gap where their home allows it,
// instead of leaving a tombstone, so lookups do not slow down with churn.
//
// The array doubles when an insertion would fill it beyond 3/4 and never shrinks: like a vector
// it keeps the room of its peak size, so lookups and erasures never allocate or free.
#ifndef VORN_SRC_HANDLE_TABLE_H
#define VORN_SRC_HANDLE_TABLE_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace vorn {
namespace detail {

class HandleTable {
 public:
  // find(key): the value stored for `key`, or null when it is absent (always for 0). Valid until
  // the next insertion or erasure.
  uint32_t* find(uint64_t key) {
    if (key == 0 || buckets_.empty()) return nullptr;
    for (size_t at = home(key);; at = (at + 1) & mask()) {
      if (buckets_[at].key == key) return &buckets_[at].value;
      if (buckets_[at].key == 0) return nullptr;
    }
  }

  // insert(key, value): stores `value` for `key`, which is not 0 and not present yet.
  void insert(uint64_t key, uint32_t value) {
    if ((size_ + 1) * 4 > buckets_.size() * 3) grow();
    place(key, value);
    ++size_;
  }

  // erase(key): removes `key`; false when it was absent.
  bool erase(uint64_t key) {
    if (key == 0 || buckets_.empty()) return false;
    size_t gap = home(key);
    while (buckets_[gap].key != key) {
      if (buckets_[gap].key == 0) return false;
      gap = (gap + 1) & mask();
    }
    // Close the gap: a later member of the run moves into it when the gap lies between its home
    // and where it sits, that is when it sits at least as far from its home as from the gap.
    for (size_t at = (gap + 1) & mask(); buckets_[at].key != 0; at = (at + 1) & mask()) {
      const size_t from_home = (at - home(buckets_[at].key)) & mask();
      if (from_home >= ((at - gap) & mask())) {
        buckets_[gap] = buckets_[at];
        gap = at;
      }
    }
    buckets_[gap].key = 0;
    --size_;
    return true;
  }

  // size(): how many keys are stored.
  size_t size() const { return size_; }
  // empty(): whether no key is stored.
  bool empty() const { return size_ == 0; }

 private:
  struct Bucket {
    uint64_t key = 0;
    uint32_t value = 0;
  };

  size_t mask() const { return buckets_.size() - 1; }

  // The top bits of the product with 2^64 / golden ratio, as many as the array has buckets.
  size_t home(uint64_t key) const {
    return static_cast<size_t>((key * 0x9E3779B97F4A7C15ull) >> shift_);
  }

  void place(uint64_t key, uint32_t value) {
    size_t at = home(key);
    while (buckets_[at].key != 0) at = (at + 1) & mask();
    buckets_[at] = Bucket{key, value};
  }

  void grow() {
    std::vector<Bucket> old(buckets_.empty() ? kFirstSize : buckets_.size() * 2);
    old.swap(buckets_);
    shift_ = 64;
    for (size_t size = buckets_.size(); size > 1; size /= 2) --shift_;
    for (const Bucket& bucket : old) {
      if (bucket.key != 0) place(bucket.key, bucket.value);
    }
  }

  static constexpr size_t kFirstSize = 16;

  std::vector<Bucket> buckets_;  // empty, or a power of two of at least kFirstSize
  size_t size_ = 0;
  unsigned shift_ = 64;  // 64 - log2(buckets_.size())
};

}  // namespace detail
}  // namespace vorn

#endif  // VORN_SRC_HANDLE_TABLE_H
