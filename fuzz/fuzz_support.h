// Helpers shared by the fuzz targets: reporting a broken promise, and drawing values that reach
// the edges of a numeric range far more often than uniform bytes would.
#ifndef VORN_FUZZ_FUZZ_SUPPORT_H
#define VORN_FUZZ_FUZZ_SUPPORT_H

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <limits>

namespace vorn_fuzz {

// Ends the run as a finding: libFuzzer keeps the input that led here.
[[noreturn]] inline void finding(const char* what, const char* detail = "") {
  std::fprintf(stderr, "FINDING: %s %s\n", what, detail);
  std::abort();
}

inline void check(bool ok, const char* what, const char* detail = "") {
  if (!ok) finding(what, detail);
}

// One of `values`, chosen by the next byte.
template <typename T>
T pick(FuzzedDataProvider& in, std::initializer_list<T> values) {
  return *(values.begin() + in.ConsumeIntegralInRange<std::size_t>(0, values.size() - 1));
}

// Any double: an edge of the ranges the libraries care about, an arbitrary bit pattern (NaN
// payloads, infinities and denormals included), or a plain value of moderate size.
inline double anyDouble(FuzzedDataProvider& in) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  switch (in.ConsumeIntegralInRange<int>(0, 3)) {
    case 0:
      return pick<double>(in, {0.0,
                               -0.0,
                               1.0,
                               -1.0,
                               0.5,
                               -0.5,
                               1e-9,
                               -1e-9,
                               2.5e-9,
                               0.9999999996,
                               4294967295.9999999,
                               4294967296.0,
                               2147483647.5,
                               2147483648.0,
                               -2147483648.0,
                               -2147483648.5,
                               9223372036854775807.0,
                               -9223372036854775808.0,
                               1e19,
                               -1e19,
                               1e308,
                               -1e308,
                               4.9e-324,
                               kInf,
                               -kInf,
                               std::numeric_limits<double>::quiet_NaN()});
    case 1: {
      const uint64_t bits = in.ConsumeIntegral<uint64_t>();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return d;
    }
    case 2:
      return in.ConsumeFloatingPointInRange<double>(-1e10, 1e10);
    default:
      return in.ConsumeFloatingPointInRange<double>(-100.0, 100.0);
  }
}

}  // namespace vorn_fuzz

#endif  // VORN_FUZZ_FUZZ_SUPPORT_H
