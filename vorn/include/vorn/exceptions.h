// The errors of the transform buffer.
//
// Lookups throw one of four exceptions, all derived from `TransformException` (itself a
// `std::runtime_error`), each carrying only a readable explanation in `what()`. Feasibility
// queries and insertions never throw them; they return false instead. Between the chain walk and
// the operations that turn a failed walk into an exception, results travel as a
// `TransformErrorCode`.
//
//   try {
//     buffer.lookupTransform("world", "sensor", vorn::Time());
//   } catch (const vorn::TransformException& e) {
//     std::cerr << e.what() << '\n';
//   }
#ifndef VORN_EXCEPTIONS_H
#define VORN_EXCEPTIONS_H

#include <stdexcept>
#include <string>

#include "vorn/vorn_export.h"

namespace vorn {

// Result of a chain walk or of the latest-common-time search, returned as a plain int.
enum TransformErrorCode {
  Success = 0,
  LookupFailure = 1,         // a frame number was 0, or a climb found a loop
  ConnectivityFailure = 2,   // the frames lie in different trees
  ExtrapolationFailure = 3,  // a history could not answer at the requested time
};

// Common base of the buffer's lookup errors; never thrown itself.
class VORN_EXPORT TransformException : public std::runtime_error {
 public:
  // An error whose what() is `explanation`.
  explicit TransformException(std::string explanation) : std::runtime_error(explanation) {}
};

// An unknown frame name or number, or a loop in the frame graph.
class VORN_EXPORT LookupException : public TransformException {
 public:
  // An error whose what() is `explanation`.
  explicit LookupException(std::string explanation) : TransformException(explanation) {}
};

// The two frames are not part of the same tree.
class VORN_EXPORT ConnectivityException : public TransformException {
 public:
  // An error whose what() is `explanation`.
  explicit ConnectivityException(std::string explanation) : TransformException(explanation) {}
};

// A link needed by the lookup holds no data at the requested time.
class VORN_EXPORT ExtrapolationException : public TransformException {
 public:
  // An error whose what() is `explanation`.
  explicit ExtrapolationException(std::string explanation) : TransformException(explanation) {}
};

// A frame name passed to a lookup is empty or starts with '/'.
class VORN_EXPORT InvalidArgumentException : public TransformException {
 public:
  // An error whose what() is `explanation`.
  explicit InvalidArgumentException(std::string explanation) : TransformException(explanation) {}
};

}  // namespace vorn

#endif  // VORN_EXCEPTIONS_H
