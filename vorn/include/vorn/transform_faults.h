// The input checks that every transform handed to the buffer must pass, and a small value naming
// the ones a transform fails.
//
// `inputFaults(transform)` is the buffer's own classification: `BufferCore::setTransform` refuses
// a transform exactly when it is not empty, and logs one error line per fault, in the order of
// the faults. A caller that logs refusals its own way (a receiver naming each sender's fault once)
// is handed this value by `BufferCore::setTransforms(..., reports)`, the same rule rather than a
// copy of it.
//
// The checks look at the names with one leading '/' stripped, as the buffer stores them, and all
// of them run, so one record may fail several (a NaN rotation fails both the NaN and the unit
// length check). In check order:
//
//   kSelfTransform           the child is named as its parent
//   kNoChildFrameId          the child name is empty
//   kNoFrameId               the parent name is empty
//   kNanInput                one of the seven numbers is NaN
//   kDenormalizedQuaternion  the rotation's squared length is not within
//                            QUATERNION_NORMALIZATION_TOLERANCE of 1 (NaN included)
//   kReservedFrameId         either name is "NO_PARENT", the name of frame 0, which stands for no
//                            frame at all
//
// A transform without faults may still be refused by the child's history (too old, or a stamp
// it already holds); that depends on the buffer's state, these checks only on the record.
//
//   const vorn::TransformFaults faults = vorn::inputFaults(transform);
//   if (!faults.empty()) std::printf("refused: %s\n", vorn::transformFaultName(faults.first()));
//   for (const vorn::TransformFault fault : faults) count[static_cast<int>(fault)]++;
#ifndef VORN_TRANSFORM_FAULTS_H
#define VORN_TRANSFORM_FAULTS_H

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "vorn/transform_msgs.h"
#include "vorn/vorn_export.h"

namespace vorn {

// One input check of the buffer, named after what fails it; the values run in check order.
enum class TransformFault : uint8_t {
  kSelfTransform,
  kNoChildFrameId,
  kNoFrameId,
  kNanInput,
  kDenormalizedQuaternion,
  kReservedFrameId,
};

// The input checks a transform fails, as a set that iterates in check order. Empty means the
// transform passes them all.
class TransformFaults {
 public:
  // Walks the faults of a set in check order.
  class Iterator {
   public:
    // A forward iterator over faults, which it hands out by value.
    using iterator_category = std::forward_iterator_tag;
    // What it visits.
    using value_type = TransformFault;
    // The distance of two positions.
    using difference_type = std::ptrdiff_t;
    // Unused: faults are handed out by value.
    using pointer = const TransformFault*;
    // A fault, by value.
    using reference = TransformFault;

    // The fault at this position.
    constexpr TransformFault operator*() const { return static_cast<TransformFault>(at_); }
    // Moves on to the next fault of the set, or to its end.
    constexpr Iterator& operator++() {
      at_ = next(bits_, at_ + 1);
      return *this;
    }
    // Whether two iterators over the same set stand at the same position.
    constexpr bool operator==(const Iterator& other) const { return at_ == other.at_; }
    // Whether two iterators over the same set stand at different positions.
    constexpr bool operator!=(const Iterator& other) const { return at_ != other.at_; }

   private:
    friend class TransformFaults;
    constexpr Iterator(uint8_t bits, int at) : bits_(bits), at_(next(bits, at)) {}
    // The first position from `at` on that holds a fault, or kEnd.
    static constexpr int next(uint8_t bits, int at) {
      while (at < kEnd && (bits & (1u << at)) == 0) ++at;
      return at;
    }
    uint8_t bits_;
    int at_;
  };

  // The empty set: a transform that passes every check.
  constexpr TransformFaults() = default;

  // Adds `fault` to the set.
  constexpr void add(TransformFault fault) { bits_ |= bit(fault); }
  // Whether the set holds `fault`.
  constexpr bool contains(TransformFault fault) const { return (bits_ & bit(fault)) != 0; }
  // Whether the transform passes every check.
  constexpr bool empty() const { return bits_ == 0; }
  // How many checks the transform fails.
  constexpr int size() const {
    int count = 0;
    for (uint8_t rest = bits_; rest != 0; rest &= rest - 1) ++count;
    return count;
  }
  // The first failed check in check order; the set must not be empty.
  constexpr TransformFault first() const { return *begin(); }

  // The faults in check order.
  constexpr Iterator begin() const { return Iterator(bits_, 0); }
  // The end of the faults.
  constexpr Iterator end() const { return Iterator(bits_, kEnd); }

  // Whether two sets hold the same faults.
  constexpr bool operator==(const TransformFaults& other) const { return bits_ == other.bits_; }
  // Whether two sets differ in a fault.
  constexpr bool operator!=(const TransformFaults& other) const { return bits_ != other.bits_; }

 private:
  // One past the last check.
  static constexpr int kEnd = static_cast<int>(TransformFault::kReservedFrameId) + 1;
  static constexpr uint8_t bit(TransformFault fault) {
    return static_cast<uint8_t>(1u << static_cast<int>(fault));
  }
  uint8_t bits_ = 0;
};

// inputFaults(transform): the input checks of `BufferCore::setTransform` that `transform` fails,
// every one of them, in check order (see above).
VORN_EXPORT TransformFaults inputFaults(const TransformStampedMsg& transform);

// transformFaultName(fault): a short lower-case name of the check, for messages, such as
// "self transform" or "rotation not of unit length".
VORN_EXPORT const char* transformFaultName(TransformFault fault);

}  // namespace vorn

#endif  // VORN_TRANSFORM_FAULTS_H
