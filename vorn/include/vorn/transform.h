// Rigid transforms in matrix form, and their conversion to and from the stamped records.
//
// A `Transform` is a rotation matrix `basis` and a translation `origin`: applied to a point p it
// gives basis · p + origin, mapping child-frame coordinates into parent-frame coordinates.
// Composition reads right to left, as for matrices: (a * b)(p) == a(b(p)). Nothing checks that
// `basis` is a proper rotation. Default construction leaves both parts unset.
//
//   vorn::Transform turn(vorn::Quaternion(0, 0, M_SQRT1_2, M_SQRT1_2), vorn::Vector3(1, 0, 0));
//   vorn::Vector3 p = turn(vorn::Vector3(1, 0, 0));    // (1, 1, 0)
//   vorn::Transform twice = turn * turn;                // 180 degrees about z, origin (1, 1, 0)
//   vorn::Vector3 back = turn.inverse()(p);             // (1, 0, 0)
//
// `inverse` takes `basis` for a rotation and inverts it by transposing, so it is exact for the
// rigid transforms this library builds and meaningless for a basis that scales or shears.
#ifndef VORN_TRANSFORM_H
#define VORN_TRANSFORM_H

#include <iosfwd>
#include <string>

#include "vorn/matrix3x3.h"
#include "vorn/quaternion.h"
#include "vorn/time.h"
#include "vorn/transform_msgs.h"
#include "vorn/vector3.h"

namespace vorn {

// A rigid transform: rotation matrix `basis`, then translation `origin`.
class Transform {
 public:
  // Basis and origin unset.
  Transform() {}
  // The rotation q (as a matrix) followed by the translation v.
  Transform(const Quaternion& q, const Vector3& v) : basis(q), origin(v) {}
  // The rotation matrix b followed by the translation v.
  Transform(const Matrix3x3& b, const Vector3& v) : basis(b), origin(v) {}

  // The point v transformed: basis · v + origin.
  Vector3 operator()(const Vector3& v) const {
    return Vector3(basis[0].dot(v) + origin.x(), basis[1].dot(v) + origin.y(),
                   basis[2].dot(v) + origin.z());
  }

  // The point v transformed, as operator() above.
  Vector3 operator*(const Vector3& v) const { return (*this)(v); }

  // The composition this ∘ t: applying the result equals applying t first and this second.
  Transform operator*(const Transform& t) const {
    return Transform(basis * t.basis, (*this)(t.origin));
  }

  // The inverse rigid transform: basisᵀ, then -(basisᵀ · origin). t.inverse() * t is the
  // identity up to rounding.
  Transform inverse() const {
    const Matrix3x3 inverse_basis = basis.transpose();
    return Transform(inverse_basis,
                     -Vector3(inverse_basis[0].dot(origin), inverse_basis[1].dot(origin),
                              inverse_basis[2].dot(origin)));
  }

  // inverseTimes(t): this->inverse() * t, computed without forming the inverse: the transform
  // taking t's child frame into this transform's child frame when both share a parent.
  Transform inverseTimes(const Transform& t) const {
    const Vector3 v = t.origin - origin;
    return Transform(basis.transpose() * t.basis,
                     Vector3(basis.tdotx(v), basis.tdoty(v), basis.tdotz(v)));
  }

  // getIdentity(): the transform that changes nothing. setIdentity() makes this transform it.
  static Transform getIdentity() {
    return Transform(Matrix3x3(1, 0, 0, 0, 1, 0, 0, 0, 1), Vector3(0, 0, 0));
  }
  void setIdentity() { *this = getIdentity(); }

  // The translation and the rotation matrix.
  const Vector3& getOrigin() const { return origin; }
  const Matrix3x3& getBasis() const { return basis; }

  // The rotation of `basis` as a quaternion, recomputed on every call.
  Quaternion getRotation() const {
    Quaternion q;
    basis.getRotation(q);
    return q;
  }

  // Replace the translation, the rotation matrix, or the rotation matrix by that of q.
  void setOrigin(const Vector3& v) { origin = v; }
  void setBasis(const Matrix3x3& b) { basis = b; }
  void setRotation(const Quaternion& q) { basis.setRotation(q); }

 private:
  Matrix3x3 basis;
  Vector3 origin;
};

namespace detail {

inline void setStampAndFrames(TransformStampedMsg& m, Time stamp, const std::string& parent_id,
                              const std::string& child_id) {
  m.header.stamp = stamp;
  m.header.frame_id = parent_id;
  m.child_frame_id = child_id;
}

}  // namespace detail

// Writes the rotation q (unchanged, not normalised) and translation v into m.
inline void transformVORNToMsg(const Quaternion& q, const Vector3& v, TransformMsg& m) {
  m.translation = {v.x(), v.y(), v.z()};
  m.rotation = {q.x(), q.y(), q.z(), q.w()};
}

// Writes t into m: the translation from the origin, the rotation extracted from the basis.
inline void transformVORNToMsg(const Transform& t, TransformMsg& m) {
  transformVORNToMsg(t.getRotation(), t.getOrigin(), m);
}

// Writes t into m.transform, then sets the stamp and both frame names; `seq` is left as it was.
inline void transformVORNToMsg(const Transform& t, TransformStampedMsg& m, Time stamp,
                               const std::string& parent_id, const std::string& child_id) {
  transformVORNToMsg(t, m.transform);
  detail::setStampAndFrames(m, stamp, parent_id, child_id);
}

// Writes q and v into m.transform, then sets the stamp and both frame names; `seq` is left as it
// was.
inline void transformVORNToMsg(const Quaternion& q, const Vector3& v, TransformStampedMsg& m,
                               Time stamp, const std::string& parent_id,
                               const std::string& child_id) {
  transformVORNToMsg(q, v, m.transform);
  detail::setStampAndFrames(m, stamp, parent_id, child_id);
}

// Exact equality of basis and origin, element by element.
inline bool operator==(const Transform& a, const Transform& b) {
  return a.getOrigin() == b.getOrigin() && a.getBasis()[0] == b.getBasis()[0] &&
         a.getBasis()[1] == b.getBasis()[1] && a.getBasis()[2] == b.getBasis()[2];
}
inline bool operator!=(const Transform& a, const Transform& b) { return !(a == b); }

// Writes "translation: (x, y, z), rotation: (x, y, z, w)", the rotation as `getRotation` gives
// it, each number in the stream's own format.
VORN_EXPORT std::ostream& operator<<(std::ostream& os, const Transform& t);

// Sets t to the transform of the record's rotation and translation.
inline void transformMsgToVORN(const TransformMsg& m, Transform& t) {
  t = Transform(Quaternion(m.rotation.x, m.rotation.y, m.rotation.z, m.rotation.w),
                Vector3(m.translation.x, m.translation.y, m.translation.z));
}

}  // namespace vorn

#endif  // VORN_TRANSFORM_H
