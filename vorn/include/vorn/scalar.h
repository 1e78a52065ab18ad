// Scalar functions of the geometry types, and the tolerance the buffer applies to rotations.
//
// The functions are thin names over the standard ones, except `vornAcos`, which clamps its
// argument into [-1, 1] first so that rounding just past the domain gives 0 or pi instead of NaN.
#ifndef VORN_SCALAR_H
#define VORN_SCALAR_H

#include <cmath>

namespace vorn {

// A stored rotation is accepted only when |x^2 + y^2 + z^2 + w^2 - 1| is below this value.
constexpr double QUATERNION_NORMALIZATION_TOLERANCE = 0.01;

// The square root, sine and cosine of x, as the standard functions compute them.
inline double vornSqrt(double x) { return std::sqrt(x); }
inline double vornSin(double x) { return std::sin(x); }
inline double vornCos(double x) { return std::cos(x); }

// vornAcos(x): the arc cosine of x clamped to [-1, 1]; vornAcos(1.0000001) is 0 and
// vornAcos(-2.0) is pi. A NaN passes through unchanged.
inline double vornAcos(double x) {
  if (x < -1.0) x = -1.0;
  if (x > 1.0) x = 1.0;
  return std::acos(x);
}

}  // namespace vorn

#endif  // VORN_SCALAR_H
