// Array arguments: see arrays.h.
#include "arrays.h"

#include <cstdint>
#include <limits>

namespace vorn_python {

namespace {

// numpy.asarray(value), an array view of anything numpy reads as one.
py::array asArray(py::handle value) {
  // Looked up once and kept for the life of the process. The object is deliberately not deleted,
  // so no static destructor drops a Python reference after the interpreter has shut down.
  static const py::object* as_array = new py::object(py::module_::import("numpy").attr("asarray"));
  return (*as_array)(value).cast<py::array>();
}

// The dtype's one-letter kind: 'f' float, 'i' signed, 'u' unsigned, 'M' datetime, ...
char kindOf(const py::array& array) { return array.dtype().attr("kind").cast<char>(); }

std::string dtypeText(const py::array& array) { return py::str(array.dtype()).cast<std::string>(); }

// The expected shape for error texts: (-1, 3) gives "(N, 3)" and (5, 4) gives "(5, 4)".
std::string rowsText(py::ssize_t rows, py::ssize_t columns) {
  return "(" + (rows < 0 ? std::string("N") : std::to_string(rows)) + ", " +
         std::to_string(columns) + ")";
}

// The largest time that 32-bit seconds and nanoseconds can hold: 4294967295 s and 999999999 ns, or
// 4294967295999999999 ns. The product is computed in 64 bits, and a signed 64-bit count can exceed
// it.
constexpr uint64_t kLastTimeNanoseconds =
    static_cast<uint64_t>(UINT32_MAX) * 1000000000u + 999999999u;

}  // namespace

std::string shapeText(const py::array& array) {
  std::string text = "(";
  for (py::ssize_t axis = 0; axis < array.ndim(); ++axis) {
    if (axis > 0) text += ", ";
    text += std::to_string(array.shape(axis));
  }
  // One axis takes a trailing comma, as a Python tuple does: "(4,)". No axes give "()".
  return text + (array.ndim() == 1 ? ",)" : ")");
}

DoubleRows realRows(py::handle value, const char* name, py::ssize_t columns, py::ssize_t rows) {
  const py::array array = asArray(value);
  const std::string expected = rowsText(rows, columns);
  const char kind = kindOf(array);
  // Refuses booleans, complex numbers, strings and objects by dtype, before the shape is looked
  // at.
  if (kind != 'f' && kind != 'i' && kind != 'u') {
    throw py::type_error(std::string(name) + " must be real numbers with shape " + expected +
                         ", got " + dtypeText(array));
  }
  // The number of axes is tested first, because asking pybind11 for axis 1 of a one-dimensional
  // array throws an index error instead of this message.
  if (array.ndim() != 2 || array.shape(1) != columns || (rows >= 0 && array.shape(0) != rows)) {
    throw py::value_error(std::string(name) + " must have shape " + expected + ", got " +
                          shapeText(array));
  }
  // Hands back the same array when it is already C-contiguous float64, otherwise a converted copy.
  // Integers beyond 2**53 may be rounded.
  return DoubleRows::ensure(array);
}

void readVector(py::handle value, const char* name, double* out, py::ssize_t n) {
  PyObject* object = value.ptr();
  // The fast path needs a real list or tuple, since the item macros below read its storage
  // directly. A wrong length falls through to numpy, whose shape then goes into the error.
  if ((PyList_Check(object) || PyTuple_Check(object)) && PySequence_Fast_GET_SIZE(object) == n) {
    PyObject** items = PySequence_Fast_ITEMS(object);
    bool numbers = true;
    for (py::ssize_t i = 0; i < n && numbers; ++i) {
      // bool is a subclass of int in Python, so it is excluded by hand. [True, False, False] goes
      // to numpy, becomes a boolean array and raises TypeError.
      numbers = PyFloat_Check(items[i]) || (PyLong_Check(items[i]) && !PyBool_Check(items[i]));
    }
    if (numbers) {
      for (py::ssize_t i = 0; i < n; ++i) {
        out[i] = PyFloat_AsDouble(items[i]);
        // -1.0 is both a valid value and the error mark of PyFloat_AsDouble, so the error flag
        // decides. An int too large for a double ends here.
        if (out[i] == -1.0 && PyErr_Occurred()) throw py::error_already_set();
      }
      return;
    }
  }
  const py::array array = asArray(value);
  const std::string expected = "(" + std::to_string(n) + ",)";
  const char kind = kindOf(array);
  if (kind != 'f' && kind != 'i' && kind != 'u') {
    throw py::type_error(std::string(name) + " must be real numbers with shape " + expected +
                         ", got " + dtypeText(array));
  }
  if (array.ndim() != 1 || array.shape(0) != n) {
    throw py::value_error(std::string(name) + " must have shape " + expected + ", got " +
                          shapeText(array));
  }
  const auto doubles = py::array_t<double, py::array::c_style>::ensure(array);
  for (py::ssize_t i = 0; i < n; ++i) out[i] = doubles.data()[i];
}

std::vector<vorn::Time> stampsFromArray(py::handle value, const char* name, bool single_ok) {
  py::array array = asArray(value);
  const char kind = kindOf(array);
  if (kind != 'M' && kind != 'f' && kind != 'i' && kind != 'u' && kind != 'O') {
    throw py::type_error(std::string(name) +
                         " must be seconds, vorn.Time or numpy.datetime64 with shape (N,), got " +
                         dtypeText(array));
  }
  // Turns shape () into (1,), so that the code below sees one element.
  if (single_ok && array.ndim() == 0) array = array.attr("reshape")(1);
  if (array.ndim() != 1) {
    throw py::value_error(std::string(name) + " must have shape (N,), got " + shapeText(array));
  }
  std::vector<vorn::Time> stamps(static_cast<size_t>(array.shape(0)));
  if (kind == 'O') {
    // Python objects, each read as a single time argument is.
    for (size_t i = 0; i < stamps.size(); ++i) {
      py::detail::make_caster<StampArg> stamp;
      py::object element = array.attr("__getitem__")(i);
      // Conversion is allowed, so ints, floats and datetimes may be mixed. A refused element is
      // named by its index, such as "times[3]".
      if (!stamp.load(element, true)) {
        throw py::type_error(std::string(name) + "[" + std::to_string(i) +
                             "] must be seconds, vorn.Time or numpy.datetime64, got " +
                             py::str(element.get_type().attr("__name__")).cast<std::string>());
      }
      stamps[i] = py::detail::cast_op<StampArg&>(stamp).stamp();
    }
    return stamps;
  }
  if (kind == 'M') {
    // Goes to nanoseconds first and then reinterprets the 64-bit counts as integers, so no value
    // passes through a double.
    const auto counts = py::array_t<int64_t, py::array::c_style>::ensure(
        array.attr("astype")("datetime64[ns]").attr("view")("int64"));
    for (size_t i = 0; i < stamps.size(); ++i) {
      const int64_t count = counts.data()[i];
      // NaT is stored as the smallest int64. It must be tested before the sign, or it would be
      // reported as a negative time.
      if (count == std::numeric_limits<int64_t>::min()) raiseTimeError("Time has to be finite.");
      if (count < 0) raiseTimeError("Time cannot be negative.");
      if (static_cast<uint64_t>(count) > kLastTimeNanoseconds) {
        raiseTimeError("Time is out of dual 32-bit range");
      }
      const robot::Time t = robot::Time().fromNSec(static_cast<uint64_t>(count));
      stamps[i] = vorn::Time(t.sec, t.nsec);
    }
    return stamps;
  }
  // The forced cast also admits real dtypes that numpy does not count as safely convertible to
  // double, such as long double. An empty list arrives here as float64 of shape (0,) and yields no
  // stamps.
  const auto seconds =
      py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(array);
  for (size_t i = 0; i < stamps.size(); ++i) {
    const robot::Time t(seconds.data()[i]);
    stamps[i] = vorn::Time(t.sec, t.nsec);
  }
  return stamps;
}

}  // namespace vorn_python
