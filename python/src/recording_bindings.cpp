// vorn.Recording: a recording of `vorn record` or `vorn import`, read by the command's own reader.
//
// Every check and every error text is the reader's (vorn_tools::RecordingReader): a file that is
// not a recording, of another schema version, or damaged raises RecordingError (an OSError)
// with the message `vorn` prints. The transforms come out as one numpy structured array, filled
// in C++ with the GIL released; names are numpy unicode strings as wide as the longest name.
#include <pybind11/stl.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "bindings.h"
#include "nanoseconds.h"
#include "recording.h"

namespace vorn_python {

namespace {

using vorn_tools::RecordingReader;

// A name as numpy's unicode dtype holds it: UCS4 code points.
using WideName = std::vector<char32_t>;

// Converts by way of a Python str, so the caller must hold the GIL; that is why names are widened
// before `transforms` releases it. The result counts code points, not bytes: "é" is two bytes of
// UTF-8 but one element here.
WideName wideName(const std::string& name) {
  const py::str text(name);
  // The copy is a buffer the caller owns: null with a Python error set on failure, otherwise to be
  // given back with PyMem_Free.
  Py_UCS4* points = PyUnicode_AsUCS4Copy(text.ptr());
  if (points == nullptr) throw py::error_already_set();
  // The range stops at the string's length and so leaves out the terminating null that the copy
  // carries.
  WideName wide(points, points + PyUnicode_GetLength(text.ptr()));
  PyMem_Free(points);
  return wide;
}

// The wide form of every name in `names`, and the width of the widest (at least 1).
std::unordered_map<std::string, WideName> wideNames(const std::vector<std::string>& names,
                                                    std::size_t& width) {
  std::unordered_map<std::string, WideName> wide;
  // Starting at 1 keeps an empty list of names from producing the zero-width type "<U0".
  width = 1;
  for (const std::string& name : names) {
    // A name listed twice just overwrites its own entry. The width is taken in code points, the
    // unit of numpy's "<U" types: "map" and "base_link" give 9.
    WideName& entry = wide[name] = wideName(name);
    width = std::max(width, entry.size());
  }
  return wide;
}

// One open recording; closed by `close` or when the object goes. A read that runs with the GIL
// released holds the reader itself, so that a `close` from another thread meanwhile closes the
// file only when that read is done.
class Recording {
 public:
  explicit Recording(const std::string& path) : reader_(std::make_shared<RecordingReader>(path)) {}

  // Every read goes through here, so a closed recording raises ValueError in one place. The
  // pointer is returned by value: the caller's copy keeps the reader alive even if `close` runs
  // before the caller is done.
  std::shared_ptr<const RecordingReader> reader() const {
    if (!reader_) throw py::value_error("the recording is closed");
    return reader_;
  }
  // Drops this object's share only; closing twice is harmless.
  void close() { reader_.reset(); }

  py::array transforms() const;

 private:
  // Null once closed, and never set again.
  std::shared_ptr<const RecordingReader> reader_;
};

// Works in two phases. With the GIL held it widens the names, builds the dtype, reads the field
// offsets and allocates the rows; then, with the GIL released, it copies raw bytes into them using
// only C++ data prepared in the first phase.
py::array Recording::transforms() const {
  const std::shared_ptr<const RecordingReader> held = reader();
  const RecordingReader& in = *held;
  std::size_t frame_width = 1;
  std::size_t sender_width = 1;
  // The widths have to be known before the dtype can be built, since each row reserves room for
  // the longest name. Parent and child share one map and therefore one width.
  const auto frames = wideNames(in.frames(), frame_width);
  const auto senders = wideNames(in.senders(), sender_width);
  const py::module_ numpy = py::module_::import("numpy");
  py::list fields;
  const auto field = [&](const char* name, const std::string& type) {
    fields.append(py::make_tuple(name, type));
  };
  field("batch", "<i8");
  field("receive_time", "<M8[ns]");
  field("sender", "<U" + std::to_string(sender_width));
  field("is_static", "?");
  field("parent", "<U" + std::to_string(frame_width));
  field("child", "<U" + std::to_string(frame_width));
  field("stamp", "<M8[ns]");
  fields.append(py::make_tuple("translation", "<f8", py::make_tuple(3)));
  fields.append(py::make_tuple("rotation", "<f8", py::make_tuple(4)));
  const py::dtype dtype = py::dtype::from_args(fields);
  const py::dict layout = dtype.attr("fields");
  // numpy's `fields` maps a name to a tuple of its dtype and its byte offset, hence index 1. The
  // layout is packed: with senders 4 wide, `sender` starts at 16 and takes 16 bytes, `is_static`
  // is at 32 and `parent` at 33.
  const auto offset = [&](const char* name) {
    return layout[name].cast<py::tuple>()[1].cast<std::size_t>();
  };
  const std::size_t at_batch = offset("batch"), at_receive = offset("receive_time"),
                    at_sender = offset("sender"), at_static = offset("is_static"),
                    at_parent = offset("parent"), at_child = offset("child"),
                    at_stamp = offset("stamp"), at_translation = offset("translation"),
                    at_rotation = offset("rotation");
  const auto row_size = static_cast<std::size_t>(dtype.itemsize());

  const auto count = static_cast<py::ssize_t>(in.transformCount());
  py::array rows(dtype, std::vector<py::ssize_t>{count});
  auto* out = static_cast<char*>(rows.mutable_data());
  // A new array's memory is not initialised, and names are copied without padding. The zeros mark
  // where a shorter name ends: "map" in a "<U9" field fills 12 of its 36 bytes.
  std::memset(out, 0, static_cast<std::size_t>(count) * row_size);
  py::ssize_t filled = 0;
  int64_t batch_number = 0;
  {
    // No Python object may be touched in this block. If the reader throws, unwinding takes the GIL
    // back before pybind11 translates the exception.
    py::gil_scoped_release release;
    const auto put_name = [](char* at, const WideName& name) {
      // Writes 4 bytes per code point and no terminator; the field is wide enough because its
      // width is the maximum over the same map.
      std::memcpy(at, name.data(), name.size() * sizeof(char32_t));
    };
    // A live recording may grow while it is read: the rows counted first are the ones given.
    in.forEachBatch([&](const vorn_tools::RecordedBatch& batch) {
      // Raised before the rows are written, so the first batch is 1 and all transforms of one
      // batch share its number.
      ++batch_number;
      for (const vorn::TransformStampedMsg& transform : batch.transforms) {
        // Row `count` would lie past the end of the array, so this test must come before the row's
        // address is used.
        if (filled == count) return false;
        char* row = out + static_cast<std::size_t>(filled++) * row_size;
        const int64_t stamp = vorn_tools::toNanoseconds(transform.header.stamp);
        const vorn::TransformMsg& value = transform.transform;
        const double translation[3] = {value.translation.x, value.translation.y,
                                       value.translation.z};
        const double rotation[4] = {value.rotation.x, value.rotation.y, value.rotation.z,
                                    value.rotation.w};
        // Copied with memcpy rather than through typed pointers, because packed fields can fall on
        // unaligned addresses, as `parent` at 33 does.
        std::memcpy(row + at_batch, &batch_number, sizeof batch_number);
        std::memcpy(row + at_receive, &batch.receive_time_ns, sizeof batch.receive_time_ns);
        put_name(row + at_sender, senders.at(batch.authority));
        row[at_static] = batch.is_static ? 1 : 0;
        put_name(row + at_parent, frames.at(transform.header.frame_id));
        put_name(row + at_child, frames.at(transform.child_frame_id));
        std::memcpy(row + at_stamp, &stamp, sizeof stamp);
        std::memcpy(row + at_translation, translation, sizeof translation);
        std::memcpy(row + at_rotation, rotation, sizeof rotation);
      }
      return true;
    });
  }
  // Hides the zeroed rows at the end when fewer transforms came than were counted: 7 filled of 10
  // gives rows 0 to 6, as a view on the same memory.
  if (filled < count) return rows[py::slice(0, filled, 1)];
  return rows;
}

robot::Time timeOfNanoseconds(int64_t nanoseconds) {
  return toRobotTime(vorn_tools::fromNanoseconds(nanoseconds));
}

}  // namespace

void bindRecording(py::module_& m) {
  // Registered after the translator of bindErrors and so tried before it: a CommandError is
  // claimed here and does not reach the std::runtime_error branch there.
  auto& error =
      py::register_exception<vorn_tools::CommandError>(m, "RecordingError", PyExc_OSError);
  error.doc() =
      "A file that cannot be read as a recording: missing, not a recording, of another schema "
      "version, or damaged. The message is the one the vorn command prints.";

  py::class_<Recording>(m, "Recording", R"doc(
A recording made by `vorn record` or `vorn import`, read with the command's own checks.

Opening reads nothing but the file's schema and its integrity check; `transforms` and
`to_buffer` read every row. A damaged file raises RecordingError rather than giving part of it.
The file stays open (and cannot be replaced by `vorn record --force`) until `close`, the end of
a `with` block, or the object's end.

    >>> with vorn.Recording("run.db") as recording:
    ...     rows = recording.transforms
    ...     odometry = rows[rows["child"] == "base_link"]
    ...     buffer = recording.to_buffer()
)doc")
      .def(py::init<const std::string&>(), py::arg("path"),
           "Opens the recording `path`; RecordingError when it cannot be read as one.")
      .def_property_readonly(
          "path", [](const Recording& r) { return r.reader()->path(); }, "The file's path.")
      .def_property_readonly(
          "schema_version", [](const Recording& r) { return r.reader()->schemaVersion(); },
          "The schema version of the file, 1 or 2.")
      .def_property_readonly(
          "frames", [](const Recording& r) { return r.reader()->frames(); },
          "Every frame name, in the order first recorded.")
      .def_property_readonly(
          "senders", [](const Recording& r) { return r.reader()->senders(); },
          "Every sender's authority, in the order first recorded.")
      .def_property_readonly(
          "time_range",
          [](const Recording& r) {
            // Read once, so that both ends come from the same answer of the reader.
            const vorn_tools::RecordingRange range = r.reader()->range();
            return py::make_tuple(timeOfNanoseconds(range.begin_ns),
                                  timeOfNanoseconds(range.end_ns));
          },
          "(begin, end) as Time: the span the recording covers, in its receive times. The end is "
          "the last moment the recorder listened (for files of schema version 1, the last "
          "receive time).")
      .def_property_readonly("transforms", &Recording::transforms,
                             R"doc(Every transform, in order of reception, as a structured array of
shape (N,) with the fields batch (int64, counting the received samples from 1), receive_time
(datetime64[ns]), sender (str), is_static (bool), parent and child (str), stamp (datetime64[ns]),
translation (float64, (3,)) and rotation (float64, (4,), x y z w).)doc")
      .def(
          "to_buffer",
          [](const Recording& r) {
            // This share must be taken before the GIL is released, as in `transforms`: a `close`
            // from another thread then leaves the reader alive until loading ends.
            const std::shared_ptr<const RecordingReader> held = r.reader();
            const RecordingReader& in = *held;
            std::shared_ptr<vorn::BufferCore> buffer = vorn_tools::bufferForRecording(in);
            // Destroyed first on return, so the GIL is held again before the reader's share is
            // dropped and before pybind11 wraps the buffer. No LogScope is opened here: lines
            // logged while loading go to the backlog, and from there to the `vorn` logger rather
            // than out as warnings.
            py::gil_scoped_release release;
            vorn_tools::loadRecording(in, *buffer, "");
            return buffer;
          },
          "A Buffer holding every transform of the recording, with its sender and static flag, "
          "its history long enough to keep them all; refused transforms are logged and left out, "
          "as `vorn echo --from` does.")
      .def("close", &Recording::close, "Closes the file; later reads raise ValueError.")
      .def("__len__", [](const Recording& r) { return r.reader()->transformCount(); })
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](Recording& r, py::args) { r.close(); })
      .def("__repr__", [](const Recording& r) {
        return "vorn.Recording('" + r.reader()->path() + "', " +
               std::to_string(r.reader()->transformCount()) + " transforms)";
      });
}

}  // namespace vorn_python
