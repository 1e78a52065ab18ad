// Field iterators: walk one named field of a point cloud through all of its points.
//
// PointCloud2Iterator<T>       reads and writes the field as elements of type T
// PointCloud2ConstIterator<T>  reads it from a read-only cloud
//
// An iterator finds its field by exact name. The names "r", "g", "b" and "a" also find one byte
// of a packed "rgb" or "rgba" field, chosen by the cloud's byte order. The element is read and
// written in host byte order as whatever T is: the field's declared datatype and count are not
// consulted. Changing the size of the cloud's data invalidates every iterator on it.
//
//   sensor_msgs::PointCloud2Iterator<float> x(cloud, "x");
//   for (; x != x.end(); ++x) *x += 1.0f;
//
// A cloud from outside need not be well formed. Making an iterator, or placing one with
// `set_field`, refuses, with a std::runtime_error that says why, any cloud whose walk could step
// outside its data or reach an element at an address not aligned for T: data that is not a whole
// number of points, a zero or oversized point step under non-empty data, an element that does not
// fit inside a point, or one misaligned in some point (a float at offset 1, say; such a field can
// be walked as bytes). A cloud without data has no points and is accepted as it is. Past that
// check the walk does no checks of its own, and its positions never leave the data: an iterator
// holds the start of its current point, which a walk moves from the first point to one past the
// last.

#ifndef SENSOR_MSGS_POINT_CLOUD2_ITERATOR_H
#define SENSOR_MSGS_POINT_CLOUD2_ITERATOR_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include <sensor_msgs/point_cloud2.h>
#include <sensor_msgs/point_cloud2_modifier.h>
#include <vorn_sensor_msgs/vorn_sensor_msgs_export.h>

namespace sensor_msgs {
namespace impl {

// Returns the byte offset within a point of the field `field_name`, or of the colour channel
// "r", "g", "b" or "a" inside the cloud's first "rgb" or "rgba" field (little-endian +2, +1, +0,
// +3; big-endian +1, +2, +3, +0). Throws std::runtime_error "Field <name> does not exist".
VORN_SENSOR_MSGS_EXPORT std::size_t fieldOffset(const PointCloud2& cloud,
                                                const std::string& field_name);

// Throws std::runtime_error, naming the fault, unless every element of `element_size` bytes at
// `offset` within each point of the cloud lies inside its data at an address that is a multiple
// of `alignment`.
VORN_SENSOR_MSGS_EXPORT void checkWalkStaysInside(const PointCloud2& cloud,
                                                  const std::string& field_name, std::size_t offset,
                                                  std::size_t element_size, std::size_t alignment);

// PointCloud2IteratorBase
//
// The state and walk shared by both iterators. `V` is the element type as the iterator exposes
// it (const for the read-only iterator), `C` the cloud type (const likewise) and `Derived` the
// iterator class, which the operations return. The position is the start of the current point;
// the element lies the field's offset beyond it, and the end position is the end of the data,
// which a walk over a well-formed cloud meets after its last point.
template <typename V, typename C, typename Derived>
class PointCloud2IteratorBase {
  using Byte = std::conditional_t<std::is_const<V>::value, const std::uint8_t, std::uint8_t>;

 public:
  // Finds the field and checks the walk; see the iterators below.
  PointCloud2IteratorBase(C& cloud, const std::string& field_name) { set_field(cloud, field_name); }

  // set_field
  //
  // Places the iterator on the field `field_name` of the first point of `cloud`, recording the
  // cloud's point step, and returns the field's byte offset within a point. The byte order
  // matters only to the colour-channel lookup, which reads it from the cloud. The walk is checked
  // first: a missing field or a malformed cloud throws as the constructor does and leaves the
  // iterator as it was.
  std::size_t set_field(C& cloud, const std::string& field_name) {
    const std::size_t offset = fieldOffset(cloud, field_name);
    checkWalkStaysInside(cloud, field_name, offset, sizeof(V), alignof(V));
    point_step_ = static_cast<std::int32_t>(cloud.point_step);
    offset_ = offset;
    point_ = cloud.data.data();
    data_end_ = point_ + cloud.data.size();
    return offset;
  }

  // The current point's element.
  V& operator*() const { return *reinterpret_cast<V*>(point_ + offset_); }

  // Moves to the next point.
  Derived& operator++() {
    point_ += point_step_;
    return static_cast<Derived&>(*this);
  }

  // Compares positions only.
  bool operator!=(const Derived& other) const { return point_ != other.point_; }

  // A copy of this iterator placed at the end position.
  Derived end() const {
    Derived end = static_cast<const Derived&>(*this);
    static_cast<PointCloud2IteratorBase&>(end).point_ = data_end_;
    return end;
  }

 private:
  std::int32_t point_step_ = 0;
  std::size_t offset_ = 0;
  Byte* point_ = nullptr;
  Byte* data_end_ = nullptr;
};

}  // namespace impl

// PointCloud2Iterator
//
// Walks the field `field_name` of a writable cloud, giving writable access to each point's element
// of type T. Throws std::runtime_error if the cloud has no such field or channel, or if the cloud
// is malformed.
template <typename T>
class PointCloud2Iterator
    : public impl::PointCloud2IteratorBase<T, PointCloud2, PointCloud2Iterator<T>> {
 public:
  // An iterator at the first point's element of `field_name`.
  PointCloud2Iterator(PointCloud2& cloud, const std::string& field_name)
      : impl::PointCloud2IteratorBase<T, PointCloud2, PointCloud2Iterator<T>>(cloud, field_name) {}
};

// PointCloud2ConstIterator
//
// Walks the field `field_name` of a read-only cloud; otherwise as PointCloud2Iterator.
template <typename T>
class PointCloud2ConstIterator : public impl::PointCloud2IteratorBase<const T, const PointCloud2,
                                                                      PointCloud2ConstIterator<T>> {
 public:
  // An iterator at the first point's element of `field_name`.
  PointCloud2ConstIterator(const PointCloud2& cloud, const std::string& field_name)
      : impl::PointCloud2IteratorBase<const T, const PointCloud2, PointCloud2ConstIterator<T>>(
            cloud, field_name) {}
};

}  // namespace sensor_msgs

#endif  // SENSOR_MSGS_POINT_CLOUD2_ITERATOR_H
