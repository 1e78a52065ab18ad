// Points and point clouds: vorn.transform_points, vorn.PointCloud, vorn.PointField and
// vorn.transform_cloud.
//
// `PointCloud` is the C++ point-cloud record. Its bytes never change size once it exists, so
// `to_array()` and `data` can be zero-copy views into them: every layout a well-formed cloud can
// have (fields at any offset, padding, big-endian data, rows with padding) is a strided numpy
// structured array, and the view keeps the cloud alive. `PointCloud.from_array` copies, since
// the record owns its bytes. Both loops over points run in C++ with the GIL released.
#include <pybind11/stl.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include <sensor_msgs/point_cloud2.h>
#include <sensor_msgs/point_cloud2_modifier.h>

#include "arrays.h"
#include "bindings.h"
#include "vorn/transform.h"
#include "vorn_sensor_msgs/do_transform.h"

namespace vorn_python {

namespace {

using Cloud = sensor_msgs::PointCloud2;
using sensor_msgs::PointField;

// The numpy scalar of each PointField code: its kind, its size in bytes and its type string
// without byte order. One table serves both directions.
struct ScalarType {
  uint8_t datatype;
  // The letter numpy gives as dtype.kind: 'i' signed, 'u' unsigned, 'f' floating point. Together
  // with the size it must identify one row, or datatypeOf would return whichever row comes first.
  char kind;
  py::ssize_t size;
  // Held without a byte-order mark because the order belongs to the whole cloud; cloudView puts
  // '<' or '>' in front of it.
  const char* format;
};

// Adding a row here extends both cloudView and from_array. Types missing from the table, such as
// 64-bit integers, bool and float16, have no code and are refused by from_array.
constexpr ScalarType kScalarTypes[] = {
    {PointField::INT8, 'i', 1, "i1"},    {PointField::UINT8, 'u', 1, "u1"},
    {PointField::INT16, 'i', 2, "i2"},   {PointField::UINT16, 'u', 2, "u2"},
    {PointField::INT32, 'i', 4, "i4"},   {PointField::UINT32, 'u', 4, "u4"},
    {PointField::FLOAT32, 'f', 4, "f4"}, {PointField::FLOAT64, 'f', 8, "f8"},
};

// The numpy type of a PointField code, without byte order; nullptr for a code naming no type.
const char* formatOf(uint8_t datatype) {
  for (const ScalarType& type : kScalarTypes)
    if (type.datatype == datatype) return type.format;
  return nullptr;
}

// The PointField code of a numpy scalar dtype (kind and size), 0 when there is none.
uint8_t datatypeOf(char kind, py::ssize_t size) {
  // For example ('f', 4) finds FLOAT32, while ('i', 8) matches no row and falls through to 0. Zero
  // can mean "none" because the PointField codes start at 1.
  for (const ScalarType& type : kScalarTypes)
    if (type.kind == kind && type.size == size) return type.datatype;
  return 0;
}

// The structured numpy view of a cloud's points, sharing its bytes; `owner` is the Python
// PointCloud, kept alive by the view. Shape (width,) for one row, (height, width) otherwise.
py::array cloudView(const py::object& owner) {
  // The argument is the Python object and not a Cloud reference, because the array built at the
  // end needs that object as its base.
  Cloud& cloud = owner.cast<Cloud&>();
  py::list names;
  py::list formats;
  py::list offsets;
  // One mark serves every field: 'f4' becomes '>f4' in a big-endian cloud, and numpy swaps bytes
  // on access, so the data stays as it is. For one-byte types numpy ignores the mark.
  const char order = cloud.is_bigendian ? '>' : '<';
  for (const PointField& field : cloud.fields) {
    // The type is looked up before the count is tested, so an unknown code is an error even for a
    // field with no elements.
    const char* format = formatOf(field.datatype);
    if (format == nullptr) {
      throw py::value_error("field " + field.name + " has datatype " +
                            std::to_string(field.datatype) + ", which names no type");
    }
    // A field without elements occupies no bytes, so it is left out of the dtype and its offset is
    // not checked.
    if (field.count == 0) continue;
    // The first byte after the field, computed in 64 bits: a count of 2^30 four-byte elements
    // would wrap to 0 in 32 bits and pass the check below. A float32 at offset 8 ends at 12, which
    // just fits a point_step of 12.
    const uint64_t end =
        field.offset + uint64_t{field.count} *
                           static_cast<uint64_t>(sensor_msgs::sizeOfPointField(field.datatype));
    if (end > cloud.point_step) {
      throw py::value_error("field " + field.name + " ends at byte " + std::to_string(end) +
                            " of a point of point_step " + std::to_string(cloud.point_step));
    }
    const std::string typed = std::string(1, order) + format;
    names.append(field.name);
    // One element gives a plain scalar such as '<f4'. Three give ('<f4', (3,)), a subarray, so
    // indexing the view by that name adds an axis of length 3.
    formats.append(field.count == 1
                       ? py::object(py::str(typed))
                       : py::object(py::make_tuple(typed, py::make_tuple(field.count))));
    offsets.append(field.offset);
  }
  py::dict layout;
  layout["names"] = names;
  layout["formats"] = formats;
  layout["offsets"] = offsets;
  // Keeps padding at the end of a point inside the numpy element. With x, y and z as float32 and a
  // point_step of 16, numpy would otherwise size the element at 12 bytes.
  layout["itemsize"] = cloud.point_step;
  // numpy validates the layout here, so a repeated field name surfaces as numpy's own Python
  // exception.
  const py::dtype dtype = py::dtype::from_args(layout);

  const uint64_t row_bytes = uint64_t{cloud.width} * cloud.point_step;
  // A single row never steps to a next one, so its row_step is not examined. With several rows, a
  // shorter step would make neighbouring rows overlap in the view.
  if (cloud.height > 1 && cloud.row_step < row_bytes) {
    throw py::value_error(
        "row_step " + std::to_string(cloud.row_step) +
        " is shorter than a row of width * point_step = " + std::to_string(row_bytes) + " bytes");
  }
  // The last row needs only its points, not its padding: height 2, width 3, point_step 16 and
  // row_step 64 need 64 + 48 = 112 bytes, not 128. An empty cloud is handled first because height
  // - 1 would wrap around at height 0.
  const uint64_t needed = cloud.height == 0 || cloud.width == 0
                              ? 0
                              : uint64_t{cloud.height - 1} * cloud.row_step + row_bytes;
  // This check keeps the view inside the buffer, since numpy takes the pointer, shape and strides
  // on trust. Surplus bytes are accepted and simply not shown.
  if (cloud.data.size() < needed) {
    throw py::value_error("the cloud holds " + std::to_string(cloud.data.size()) +
                          " bytes of data, its layout needs " + std::to_string(needed));
  }
  // Giving `owner` as the base is what makes pybind11 share the memory; without a base it would
  // copy. A cloud of height 0 takes the two-dimensional path below.
  if (cloud.height == 1) {
    return py::array(dtype, {static_cast<py::ssize_t>(cloud.width)},
                     {static_cast<py::ssize_t>(cloud.point_step)}, cloud.data.data(), owner);
  }
  return py::array(
      dtype, {static_cast<py::ssize_t>(cloud.height), static_cast<py::ssize_t>(cloud.width)},
      {static_cast<py::ssize_t>(cloud.row_step), static_cast<py::ssize_t>(cloud.point_step)},
      cloud.data.data(), owner);
}

// A cloud holding a copy of a structured array's points, laid out as the array's dtype.
std::shared_ptr<Cloud> cloudFromArray(py::handle value, const Name& frame_id, const StampArg& stamp,
                                      bool is_dense) {
  // The array test must come first, since only an array has a dtype to ask. An unstructured array
  // has None as its dtype's names.
  if (!py::isinstance<py::array>(value) ||
      py::reinterpret_borrow<py::array>(value).dtype().attr("names").is_none()) {
    throw py::type_error(
        "points must be a numpy structured array with shape (N,) or (H, W), with fields such as "
        "x, y, z");
  }
  const auto points = py::reinterpret_borrow<py::array>(value);
  if (points.ndim() != 1 && points.ndim() != 2) {
    throw py::value_error("points must have shape (N,) or (H, W), got " + shapeText(points));
  }
  auto cloud = std::make_shared<Cloud>();
  cloud->header.seq = 0;
  cloud->header.stamp = stamp.value;
  cloud->header.frame_id = frame_id.value;
  // A one-dimensional array is stored as one row. A (1, W) array also gets height 1, so cloudView
  // returns it with shape (W,).
  cloud->height = points.ndim() == 1 ? 1 : static_cast<uint32_t>(points.shape(0));
  cloud->width = static_cast<uint32_t>(points.shape(points.ndim() - 1));
  // The itemsize includes any padding between and after the fields, which is why the offsets taken
  // from the dtype below stay valid in the copied bytes.
  cloud->point_step = static_cast<uint32_t>(points.dtype().itemsize());
  // Rows follow each other without a gap, matching the contiguous copy made at the end.
  cloud->row_step = cloud->width * cloud->point_step;
  // Holds because the loop below refuses any field marked '>'.
  cloud->is_bigendian = false;
  cloud->is_dense = is_dense;

  const py::dict fields = points.dtype().attr("fields");
  // The names tuple gives the fields in the dtype's order. Each entry of `fields` starts with the
  // field's dtype and its byte offset.
  for (const py::handle name : points.dtype().attr("names")) {
    const py::tuple entry = fields[name];
    py::object field_type = entry[0];
    uint32_t count = 1;
    // For a subarray field numpy gives (base dtype, shape), otherwise None. A field declared
    // ("rgb", "u1", (3,)) yields count 3 and base type u1, and the checks below then apply to the
    // base.
    const py::object sub = field_type.attr("subdtype");
    if (!sub.is_none()) {
      const py::tuple shape = sub.cast<py::tuple>()[1];
      if (shape.size() != 1) {
        throw py::type_error("field " + name.cast<std::string>() +
                             " must be a scalar or a 1-D subarray");
      }
      count = shape[0].cast<uint32_t>();
      field_type = sub.cast<py::tuple>()[0];
    }
    const char kind = field_type.attr("kind").cast<char>();
    // A nested structured field has kind 'V', so it finds no row and is rejected along with the
    // unsupported numbers.
    const uint8_t datatype = datatypeOf(kind, field_type.attr("itemsize").cast<py::ssize_t>());
    if (datatype == 0) {
      throw py::type_error("field " + name.cast<std::string>() + " has dtype " +
                           py::str(field_type).cast<std::string>() +
                           "; a cloud holds int8/16/32, uint8/16/32, float32 or float64");
    }
    if (field_type.attr("byteorder").cast<char>() == '>') {
      throw py::value_error("field " + name.cast<std::string>() +
                            " is big-endian; convert the array with "
                            "points.astype(points.dtype.newbyteorder('<'))");
    }
    PointField field;
    field.name = name.cast<std::string>();
    field.offset = entry[1].cast<uint32_t>();
    field.datatype = datatype;
    field.count = count;
    cloud->fields.push_back(field);
  }

  // Slices, reversed or Fortran-ordered arrays are gathered into row-major order first, so one
  // block copy is enough. An array that is already contiguous passes through without this extra
  // copy.
  const py::array contiguous = py::module_::import("numpy").attr("ascontiguousarray")(points);
  const auto bytes = static_cast<size_t>(contiguous.nbytes());
  cloud->data.resize(bytes);
  // The guard matters for an array without points: the vector's pointer may then be null, which
  // memcpy does not permit even for zero bytes.
  if (bytes > 0) std::memcpy(cloud->data.data(), contiguous.data(), bytes);
  return cloud;
}

// Expects an (N, 3) array whose dtype is already T; transformPoints checks both before choosing
// the instance.
template <typename T>
py::array_t<T> transformedPoints(const vorn::Transform& transform, const py::array& points) {
  // Guarantees packed rows, so the loop can use flat indices: point k lies at 3k, 3k + 1 and 3k +
  // 2. A strided slice is copied here, a contiguous input is used directly.
  const auto in = py::array_t<T, py::array::c_style>::ensure(points);
  const py::ssize_t n = in.shape(0);
  py::array_t<T> out({n, py::ssize_t{3}});
  const T* p = in.data();
  T* q = out.mutable_data();
  // From here on only the raw pointers may be used, no Python objects. Being declared last, this
  // guard is destroyed first, so the GIL is held again when `in` drops its reference.
  py::gil_scoped_release release;
  for (py::ssize_t i = 0; i < 3 * n; i += 3) {
    const vorn::Vector3 moved = transform(vorn::Vector3(p[i], p[i + 1], p[i + 2]));
    q[i] = static_cast<T>(moved.x());
    q[i + 1] = static_cast<T>(moved.y());
    q[i + 2] = static_cast<T>(moved.z());
  }
  return out;
}

// Plain sequences work too: nested lists of floats become float64, while lists of integers become
// an integer dtype and are refused.
py::array transformPoints(const vorn::TransformStampedMsg& record, py::handle value) {
  const py::array points = py::module_::import("numpy").attr("asarray")(value);
  // The text also carries byte order: a byte-swapped float32 array reads '>f4', not 'float32', and
  // is turned away here.
  const std::string dtype = py::str(points.dtype()).cast<std::string>();
  if (dtype != "float32" && dtype != "float64") {
    throw py::type_error("points must be float32 or float64 with shape (N, 3), got " + dtype);
  }
  // The dimension count is tested first because asking for shape(1) of a one-dimensional array
  // would itself raise an error.
  if (points.ndim() != 2 || points.shape(1) != 3) {
    throw py::value_error("points must have shape (N, 3), got " + shapeText(points));
  }
  // The message is converted once, before the loop, so each point costs only the application of
  // the transform.
  vorn::Transform transform;
  vorn::transformMsgToVORN(record.transform, transform);
  if (dtype == "float32") return transformedPoints<float>(transform, points);
  return transformedPoints<double>(transform, points);
}

std::string reprOf(const Cloud& cloud) {
  std::ostringstream out;
  // Python's repr quotes and escapes the frame name, so a quote or newline in it cannot break up
  // the text. This needs the GIL.
  out << "vorn.PointCloud(frame_id=" << py::repr(py::str(cloud.header.frame_id)).cast<std::string>()
      << ", stamp=" << cloud.header.stamp << ", height=" << cloud.height
      << ", width=" << cloud.width << ", fields=[";
  for (size_t i = 0; i < cloud.fields.size(); ++i) {
    out << (i > 0 ? ", " : "") << "'" << cloud.fields[i].name << "'";
  }
  out << "])";
  return out.str();
}

}  // namespace

// pybind11 converts default arguments while the functions are being defined, so the conversions
// for Name and the stamp must already be available when this runs.
void bindClouds(py::module_& m) {
  m.def("transform_points", &transformPoints, py::arg("transform"), py::arg("points"),
        R"doc(The points (N, 3), float32 or float64, moved through `transform` (parent-frame
coordinates of child-frame points), as a new array of the same dtype. Computed in double
precision in one C++ loop with the GIL released.)doc");

  py::class_<PointField> field(m, "PointField",
                               "Where one named field lies inside each point of a cloud.");
  field
      .def(py::init([](const Name& name, uint32_t offset, uint8_t datatype, uint32_t count) {
             // The values are stored as given; whether a code names a type is decided later, when
             // cloudView reads a cloud's fields.
             return PointField{name.value, offset, datatype, count};
           }),
           py::arg("name"), py::arg("offset"), py::arg("datatype"), py::arg("count") = 1,
           "A field of `count` elements of type `datatype` at byte `offset` of each point.")
      .def_readonly("name", &PointField::name, "The field's name, such as 'x' or 'rgb'.")
      .def_readonly("offset", &PointField::offset, "Bytes from the start of a point.")
      .def_readonly("datatype", &PointField::datatype, "One of the type codes INT8 to FLOAT64.")
      .def_readonly("count", &PointField::count, "Number of elements.")
      .def("__repr__", [](const PointField& f) {
        return "vorn.PointField(" + py::repr(py::str(f.name)).cast<std::string>() + ", " +
               std::to_string(f.offset) + ", " + std::to_string(f.datatype) + ", " +
               std::to_string(f.count) + ")";
      });
  // Set on the class, so Python code can write vorn.PointField.FLOAT32 for the constructor's
  // `datatype`.
  field.attr("INT8") = PointField::INT8;
  field.attr("UINT8") = PointField::UINT8;
  field.attr("INT16") = PointField::INT16;
  field.attr("UINT16") = PointField::UINT16;
  field.attr("INT32") = PointField::INT32;
  field.attr("UINT32") = PointField::UINT32;
  field.attr("FLOAT32") = PointField::FLOAT32;
  field.attr("FLOAT64") = PointField::FLOAT64;

  // The shared_ptr holder lets from_array and transform_cloud hand their result to Python without
  // copying the bytes again.
  py::class_<Cloud, std::shared_ptr<Cloud>>(m, "PointCloud", R"doc(
A point-cloud record: rows of points packed into bytes, with the table of their fields.

Build one from a numpy structured array with PointCloud.from_array (a copy), read it with
to_array() (a zero-copy view of the cloud's bytes, writable, that keeps the cloud alive). The
layout (height, width, fields, steps) is fixed once the cloud exists; the header (frame_id,
stamp, seq) may change.

    >>> points = numpy.zeros(2, dtype=[("x", "f4"), ("y", "f4"), ("z", "f4")])
    >>> cloud = vorn.PointCloud.from_array(points, frame_id="lidar")
    >>> cloud.to_array()["x"]
    array([0., 0.], dtype=float32)
)doc")
      .def(py::init([] { return std::make_shared<Cloud>(); }), "An empty cloud: no fields.")
      .def_static("from_array", &cloudFromArray, py::arg("points"), py::arg("frame_id") = Name{""},
                  py::arg("stamp") = robot::Time(), py::arg("is_dense") = false,
                  R"doc(A cloud holding a copy of `points`, a structured array (N,) or (H, W)
whose fields are int8/16/32, uint8/16/32, float32 or float64 scalars or 1-D subarrays; offsets
and padding are kept, so to_array() gives the same dtype back.)doc")
      .def("to_array", &cloudView,
           R"doc(The points as a structured array sharing the cloud's bytes: shape (width,) for
one row, (height, width) otherwise; fields in the cloud's byte order. No copy is made, for any
layout; call .copy() for an array of its own.)doc")
      .def_property_readonly(
          "data",
          [](const py::object& self) {
            Cloud& cloud = self.cast<Cloud&>();
            // The length is that of the whole buffer, row padding included, and no field is
            // consulted, so this works even for a layout that to_array() refuses. `self` as base
            // keeps the cloud alive.
            return py::array_t<uint8_t>({static_cast<py::ssize_t>(cloud.data.size())},
                                        {py::ssize_t{1}}, cloud.data.data(), self);
          },
          "The cloud's bytes, a zero-copy uint8 view.")
      .def_property(
          "frame_id", [](const Cloud& c) { return c.header.frame_id; },
          [](Cloud& c, const Name& name) { c.header.frame_id = name.value; },
          "The frame the points are expressed in.")
      .def_property(
          "stamp", [](const Cloud& c) { return c.header.stamp; },
          [](Cloud& c, const StampArg& stamp) { c.header.stamp = stamp.value; },
          "When the points were taken.")
      .def_property(
          "seq", [](const Cloud& c) { return c.header.seq; },
          [](Cloud& c, uint32_t seq) { c.header.seq = seq; }, "The header's sequence number.")
      .def_readonly("height", &Cloud::height, "Number of rows.")
      .def_readonly("width", &Cloud::width, "Points per row.")
      .def_readonly("point_step", &Cloud::point_step, "Bytes per point.")
      .def_readonly("row_step", &Cloud::row_step, "Bytes per row.")
      .def_readonly("is_bigendian", &Cloud::is_bigendian, "Byte order of the data.")
      .def_readwrite("is_dense", &Cloud::is_dense, "Carried along, never interpreted.")
      .def_readonly("fields", &Cloud::fields, "The fields of every point.")
      .def("__len__", [](const Cloud& c) { return uint64_t{c.height} * c.width; })
      .def("__repr__", &reprOf);

  m.def(
      "transform_cloud",
      [](const Cloud& cloud, const vorn::TransformStampedMsg& transform) {
        // Copied while the GIL is still held, so no Python code can write to the source through
        // one of its views halfway through the copy.
        auto out = std::make_shared<Cloud>(cloud);
        py::gil_scoped_release release;
        // Input and output are the same object, so bytes the transform does not write keep their
        // copied values, and the caller's cloud is left alone.
        vorn::doTransform(*out, *out, transform);
        return out;
      },
      py::arg("cloud"), py::arg("transform"),
      R"doc(A copy of `cloud` with the x, y and z of every point moved through `transform`
(single precision, as the C++ library computes it), stamped and framed from the transform.
Every other byte arrives unchanged. RuntimeError for a cloud without x, y or z.)doc");
}

}  // namespace vorn_python
