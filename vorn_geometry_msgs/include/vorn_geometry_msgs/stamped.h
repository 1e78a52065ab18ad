// A library value that knows when and where it holds.
//
// `vorn::Stamped<T>` is a `T` (a `vorn::Vector3`, `vorn::Quaternion` or `vorn::Transform`) with a
// time stamp `stamp_` and the name `frame_id_` of the frame it is expressed in. It derives from
// `T`, so a stamped vector is a vector and goes wherever one is expected; it adds no virtual
// operations. A default-constructed value carries the zero stamp and the frame name
// "NO_ID_STAMPED_DEFAULT_CONSTRUCTION", which marks it as never filled; the value part is left as
// `T`'s default constructor leaves it. `setData` replaces the value part and keeps stamp and frame.
//
//   vorn::Stamped<vorn::Vector3> p;
//   p.setData(vorn::Vector3(4, 5, 6));
//   p.stamp_ = vorn::Time(10, 0);
//   p.frame_id_ = "map";
#ifndef VORN_GEOMETRY_MSGS_STAMPED_H
#define VORN_GEOMETRY_MSGS_STAMPED_H

#include <string>

#include "vorn/time.h"

namespace vorn {

// A value of type T together with its stamp and frame name.
template <typename T>
class Stamped : public T {
 public:
  Stamped() : frame_id_("NO_ID_STAMPED_DEFAULT_CONSTRUCTION") {}

  // Replaces the value part only; `stamp_` and `frame_id_` keep what they held.
  void setData(const T& input) { static_cast<T&>(*this) = input; }

  Time stamp_;            // when the value holds
  std::string frame_id_;  // the frame it is expressed in
};

}  // namespace vorn

#endif  // VORN_GEOMETRY_MSGS_STAMPED_H
