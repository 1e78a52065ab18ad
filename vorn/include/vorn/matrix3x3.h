// 3x3 rotation matrices.
//
// `Matrix3x3` stores three rows; element (r, c) is component c of row r, and a matrix acts on
// column vectors from the left. It converts to and from rotation quaternions: `setRotation`
// divides by the quaternion's squared length, so any non-zero quaternion gives a proper rotation
// and q and -q give the same matrix; `getRotation` returns a unit quaternion whose w is positive
// whenever the trace is. Default construction leaves the elements unset.
//
//   vorn::Matrix3x3 m(vorn::Quaternion(0, 0, 1, 0));   // 180 degrees about z
//   vorn::Quaternion q;
//   m.getRotation(q);                                   // (0, 0, 1, 0)
#ifndef VORN_MATRIX3X3_H
#define VORN_MATRIX3X3_H

#include "vorn/quaternion.h"
#include "vorn/scalar.h"
#include "vorn/vector3.h"

namespace vorn {

// A 3x3 matrix of doubles, held row by row.
class Matrix3x3 {
 public:
  // Elements unset.
  Matrix3x3() {}
  // The rotation of q, as setRotation computes it.
  explicit Matrix3x3(const Quaternion& q) { setRotation(q); }
  // The matrix with rows (xx, xy, xz), (yx, yy, yz) and (zx, zy, zz).
  Matrix3x3(double xx, double xy, double xz, double yx, double yy, double yz, double zx, double zy,
            double zz) {
    setValue(xx, xy, xz, yx, yy, yz, zx, zy, zz);
  }

  // Row `row` (0 to 2, not range-checked).
  const Vector3& operator[](int row) const { return rows[row]; }

  // Replaces all nine elements, row by row as in the constructor.
  void setValue(double xx, double xy, double xz, double yx, double yy, double yz, double zx,
                double zy, double zz) {
    rows[0].setValue(xx, xy, xz);
    rows[1].setValue(yx, yy, yz);
    rows[2].setValue(zx, zy, zz);
  }

  // Sets the matrix to the rotation of q, scaled by 2 / |q|^2 so that q need not be unit length.
  // A zero quaternion divides by zero.
  void setRotation(const Quaternion& q) {
    const double s = 2.0 / q.length2();
    const double xs = q.x() * s, ys = q.y() * s, zs = q.z() * s;
    const double wx = q.w() * xs, wy = q.w() * ys, wz = q.w() * zs;
    const double xx = q.x() * xs, xy = q.x() * ys, xz = q.x() * zs;
    const double yy = q.y() * ys, yz = q.y() * zs, zz = q.z() * zs;
    setValue(1.0 - (yy + zz), xy - wz, xz + wy,  //
             xy + wz, 1.0 - (xx + zz), yz - wx,  //
             xz - wy, yz + wx, 1.0 - (xx + yy));
  }

  // Writes the rotation of this matrix into q. A positive trace takes the w-first branch;
  // otherwise the largest diagonal element picks the component computed first, ties going to the
  // lower index.
  void getRotation(Quaternion& q) const {
    const double trace = el(0, 0) + el(1, 1) + el(2, 2);
    double c[4];  // x, y, z, w
    if (trace > 0.0) {
      double s = vornSqrt(trace + 1.0);
      c[3] = s * 0.5;
      s = 0.5 / s;
      c[0] = (el(2, 1) - el(1, 2)) * s;
      c[1] = (el(0, 2) - el(2, 0)) * s;
      c[2] = (el(1, 0) - el(0, 1)) * s;
    } else {
      const int i =
          el(0, 0) < el(1, 1) ? (el(1, 1) < el(2, 2) ? 2 : 1) : (el(0, 0) < el(2, 2) ? 2 : 0);
      const int j = (i + 1) % 3;
      const int k = (i + 2) % 3;
      double s = vornSqrt(el(i, i) - el(j, j) - el(k, k) + 1.0);
      c[i] = s * 0.5;
      s = 0.5 / s;
      c[3] = (el(k, j) - el(j, k)) * s;
      c[j] = (el(j, i) + el(i, j)) * s;
      c[k] = (el(k, i) + el(i, k)) * s;
    }
    q.setValue(c[0], c[1], c[2], c[3]);
  }

  // Dot products of column 0, 1 or 2 with v.
  double tdotx(const Vector3& v) const {
    return rows[0].x() * v.x() + rows[1].x() * v.y() + rows[2].x() * v.z();
  }
  double tdoty(const Vector3& v) const {
    return rows[0].y() * v.x() + rows[1].y() * v.y() + rows[2].y() * v.z();
  }
  double tdotz(const Vector3& v) const {
    return rows[0].z() * v.x() + rows[1].z() * v.y() + rows[2].z() * v.z();
  }

  // The transposed matrix.
  Matrix3x3 transpose() const {
    return Matrix3x3(rows[0].x(), rows[1].x(), rows[2].x(),  //
                     rows[0].y(), rows[1].y(), rows[2].y(),  //
                     rows[0].z(), rows[1].z(), rows[2].z());
  }

 private:
  double el(int r, int c) const { return rows[r][c]; }

  Vector3 rows[3];
};

// The matrix product a · b.
inline Matrix3x3 operator*(const Matrix3x3& a, const Matrix3x3& b) {
  return Matrix3x3(b.tdotx(a[0]), b.tdoty(a[0]), b.tdotz(a[0]),  //
                   b.tdotx(a[1]), b.tdoty(a[1]), b.tdotz(a[1]),  //
                   b.tdotx(a[2]), b.tdoty(a[2]), b.tdotz(a[2]));
}

}  // namespace vorn

#endif  // VORN_MATRIX3X3_H
