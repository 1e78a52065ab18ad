// A 3-vector of doubles: positions, translations and matrix rows.
//
// `Vector3` is a plain value of three components x, y, z, also readable as a contiguous array of
// three doubles through its conversion to `const double*`. Like every geometry value here, its
// default constructor leaves the components unset; assign them before reading.
//
// The arithmetic is that of vectors: sums, differences, scaling by a scalar, dot and cross
// products, and exact component-wise equality. Because of the array conversion, an operation
// this header did not define would otherwise compile as arithmetic on the pointers (`a - b` as
// a pointer difference, `a < b` as an address comparison); those forms are declared deleted, so
// they fail to compile instead of answering wrongly.
//
//   vorn::Vector3 a(0, 0, 0), b(4, 8, -4), c;
//   c.setInterpolate3(a, b, 0.25);   // (1, 2, -1)
//   vorn::Vector3 d = b - a;          // (4, 8, -4)
//   vorn::Vector3 n = vorn::Vector3(1, 0, 0).cross(vorn::Vector3(0, 1, 0));   // (0, 0, 1)
#ifndef VORN_VECTOR3_H
#define VORN_VECTOR3_H

#include <iosfwd>
#include <type_traits>

#include "vorn/scalar.h"
#include "vorn/vorn_export.h"

namespace vorn {

// A double-precision 3-vector. Component order x, y, z; index 0 is x.
class Vector3 {
 public:
  // Components unset.
  Vector3() {}
  // The vector (x, y, z).
  Vector3(double x, double y, double z) : v_{x, y, z} {}

  // The components; the get* forms are synonyms.
  const double& x() const { return v_[0]; }
  const double& y() const { return v_[1]; }
  const double& z() const { return v_[2]; }
  const double& getX() const { return v_[0]; }
  const double& getY() const { return v_[1]; }
  const double& getZ() const { return v_[2]; }

  // The components as a read-only array of three doubles.
  operator const double*() const { return v_; }

  // Replaces all three components.
  void setValue(double x, double y, double z) {
    v_[0] = x;
    v_[1] = y;
    v_[2] = z;
  }

  // The dot product with v, the squared length and the length.
  double dot(const Vector3& v) const { return v_[0] * v.v_[0] + v_[1] * v.v_[1] + v_[2] * v.v_[2]; }
  double length2() const { return dot(*this); }
  double length() const { return vornSqrt(length2()); }

  // The cross product this × v, right-handed: x × y is z.
  Vector3 cross(const Vector3& v) const {
    return Vector3(v_[1] * v.v_[2] - v_[2] * v.v_[1], v_[2] * v.v_[0] - v_[0] * v.v_[2],
                   v_[0] * v.v_[1] - v_[1] * v.v_[0]);
  }

  // In-place sum, difference and scaling; each returns this vector.
  Vector3& operator+=(const Vector3& v) {
    v_[0] += v.v_[0];
    v_[1] += v.v_[1];
    v_[2] += v.v_[2];
    return *this;
  }
  Vector3& operator-=(const Vector3& v) {
    v_[0] -= v.v_[0];
    v_[1] -= v.v_[1];
    v_[2] -= v.v_[2];
    return *this;
  }
  Vector3& operator*=(double s) {
    v_[0] *= s;
    v_[1] *= s;
    v_[2] *= s;
    return *this;
  }
  // Division by zero follows IEEE arithmetic: infinities or NaNs, no report.
  Vector3& operator/=(double s) { return *this *= 1.0 / s; }

  // Sets this vector to a * (1 - rt) + b * rt, component by component. rt = 0 gives a, rt = 1
  // gives b; other values extrapolate along the line.
  void setInterpolate3(const Vector3& a, const Vector3& b, double rt) {
    const double s = 1.0 - rt;
    v_[0] = s * a.v_[0] + rt * b.v_[0];
    v_[1] = s * a.v_[1] + rt * b.v_[1];
    v_[2] = s * a.v_[2] + rt * b.v_[2];
  }

 private:
  double v_[3];
};

// The component-wise sum a + b.
inline Vector3 operator+(const Vector3& a, const Vector3& b) {
  return Vector3(a.x() + b.x(), a.y() + b.y(), a.z() + b.z());
}

// The component-wise difference a - b.
inline Vector3 operator-(const Vector3& a, const Vector3& b) {
  return Vector3(a.x() - b.x(), a.y() - b.y(), a.z() - b.z());
}

// The negated vector -a.
inline Vector3 operator-(const Vector3& a) { return Vector3(-a.x(), -a.y(), -a.z()); }

// The vector scaled by s, on either side, and divided by s.
inline Vector3 operator*(const Vector3& a, double s) {
  return Vector3(a.x() * s, a.y() * s, a.z() * s);
}
inline Vector3 operator*(double s, const Vector3& a) { return a * s; }
inline Vector3 operator/(const Vector3& a, double s) { return a * (1.0 / s); }

// Exact equality of all three components; NaN equals nothing, as for doubles.
inline bool operator==(const Vector3& a, const Vector3& b) {
  return a.x() == b.x() && a.y() == b.y() && a.z() == b.z();
}
inline bool operator!=(const Vector3& a, const Vector3& b) { return !(a == b); }

// Vectors have no order, and an integer offset is no vector: these would otherwise compare or
// move the addresses behind the array conversion.
bool operator<(const Vector3&, const Vector3&) = delete;
bool operator>(const Vector3&, const Vector3&) = delete;
bool operator<=(const Vector3&, const Vector3&) = delete;
bool operator>=(const Vector3&, const Vector3&) = delete;
template <class I, class = std::enable_if_t<std::is_integral<I>::value>>
Vector3 operator+(const Vector3&, I) = delete;
template <class I, class = std::enable_if_t<std::is_integral<I>::value>>
Vector3 operator+(I, const Vector3&) = delete;
template <class I, class = std::enable_if_t<std::is_integral<I>::value>>
Vector3 operator-(const Vector3&, I) = delete;

// Writes "(x, y, z)", each component in the stream's own number format.
VORN_EXPORT std::ostream& operator<<(std::ostream& os, const Vector3& v);

}  // namespace vorn

#endif  // VORN_VECTOR3_H
