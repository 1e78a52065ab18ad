// Array arguments: see arrays.h.
#include "arrays.h"

#include <cstdint>

namespace vorn_python {

namespace {

// The dtype's one-letter kind: 'f' float, 'i' signed, 'u' unsigned, 'M' datetime, ...
char kindOf(const py::array& array) { return array.dtype().attr("kind").cast<char>(); }

// Whether numpy converts the array to float64 keeping every value's range and, for the floats,
// their precision: integers, and floats of at most 64 bits.
bool isReal(const py::array& array) {
  const char kind = kindOf(array);
  return kind == 'i' || kind == 'u' || (kind == 'f' && array.itemsize() <= 8);
}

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

// The length of one of numpy's fixed time units, as a fraction of nanoseconds.
struct UnitLength {
  const char* unit;
  int64_t nanoseconds;
  int64_t per;  // the unit is `nanoseconds` / `per` ns
};
constexpr UnitLength kUnitLengths[] = {
    {"W", 604800000000000, 1},
    {"D", 86400000000000, 1},
    {"h", 3600000000000, 1},
    {"m", 60000000000, 1},
    {"s", 1000000000, 1},
    {"ms", 1000000, 1},
    {"us", 1000, 1},
    {"ns", 1, 1},
    {"ps", 1, 1000},
    {"fs", 1, 1000000},
    {"as", 1, 1000000000},
    // A datetime64 without a unit holds only NaT; numpy casts it to any unit.
    {"generic", 1, 1},
};

// How far from the epoch a value in years or months may be and still be converted to days or
// seconds without overflow: well beyond the 292 years int64 nanoseconds reach.
constexpr int64_t kCalendarMonths = 12 * 1000;

// The elements of a datetime64 or timedelta64 array as the int64 counts numpy stores.
std::vector<int64_t> int64Values(const py::array& values) {
  const auto counts =
      py::array_t<int64_t, py::array::c_style>::ensure(values.attr("view")("int64"));
  return std::vector<int64_t>(counts.data(), counts.data() + counts.size());
}

// `value` times `multiple` units of `length`, in whole nanoseconds rounded down, into `out`;
// false when that is outside int64 (or is int64's minimum, which numpy reads as NaT).
bool toNanoseconds(int64_t value, int64_t multiple, const UnitLength& length, int64_t& out) {
  if (length.per == 1) {
    int64_t step = 0;
    return !__builtin_mul_overflow(multiple, length.nanoseconds, &step) &&
           !__builtin_mul_overflow(value, step, &out) && out != kNaT;
  }
  // floor(value * multiple / per), computed without forming value * multiple: the remainder
  // below `per` (at most 1e9) times `multiple` (numpy keeps it in a C int) fits in int64.
  int64_t whole = value / length.per;
  int64_t rest = value % length.per;
  if (rest < 0) {
    rest += length.per;
    whole -= 1;
  }
  int64_t scaled = 0;
  return !__builtin_mul_overflow(whole, multiple, &scaled) &&
         !__builtin_add_overflow(scaled, rest * multiple / length.per, &out) && out != kNaT;
}

}  // namespace

// numpy.asarray(value), an array view of anything numpy reads as one.
py::array asArray(py::handle value) {
  // Looked up once and kept for the life of the process. The object is deliberately not deleted,
  // so no static destructor drops a Python reference after the interpreter has shut down.
  static const py::object* as_array = new py::object(py::module_::import("numpy").attr("asarray"));
  return (*as_array)(value).cast<py::array>();
}

std::vector<int64_t> numpyNanoseconds(const py::array& values, const char* out_of_range) {
  static const py::object* datetime_data =
      new py::object(py::module_::import("numpy").attr("datetime_data"));
  const py::tuple unit_and_count = (*datetime_data)(values.dtype());
  std::string unit = unit_and_count[0].cast<std::string>();
  int64_t multiple = unit_and_count[1].cast<int64_t>();
  py::array fixed = values;
  if (unit == "Y" || unit == "M") {
    // Years and months have no fixed length. numpy knows them (the calendar for datetimes, the
    // mean year and month for spans) and converts them to days or seconds exactly, safely for
    // values within a few thousand years; past those no value fits in int64 nanoseconds anyway.
    const int64_t months = unit == "Y" ? 12 * multiple : multiple;
    for (const int64_t value : int64Values(values)) {
      if (value != kNaT &&
          (value > kCalendarMonths / months || value < -kCalendarMonths / months)) {
        raiseTimeError(out_of_range);
      }
    }
    const bool is_datetime = kindOf(values) == 'M';
    fixed = values.attr("astype")(is_datetime ? "datetime64[D]" : "timedelta64[s]");
    unit = is_datetime ? "D" : "s";
    multiple = 1;
  }
  const UnitLength* length = nullptr;
  for (const UnitLength& known : kUnitLengths) {
    if (unit == known.unit) length = &known;
  }
  if (length == nullptr) {
    throw py::type_error("cannot read " + dtypeText(values) + " in nanoseconds");
  }
  std::vector<int64_t> nanoseconds = int64Values(fixed);
  for (int64_t& value : nanoseconds) {
    if (value != kNaT && !toNanoseconds(value, multiple, *length, value)) {
      raiseTimeError(out_of_range);
    }
  }
  return nanoseconds;
}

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
  if (!isReal(array)) {
    throw py::type_error(std::string(name) + " must be real numbers with shape " + expected +
                         ", got " + dtypeText(array));
  }
  if (array.ndim() != 2 || array.shape(1) != columns || (rows >= 0 && array.shape(0) != rows)) {
    throw py::value_error(std::string(name) + " must have shape " + expected + ", got " +
                          shapeText(array));
  }
  return DoubleRows::ensure(array);
}

void readVector(py::handle value, const char* name, double* out, py::ssize_t n) {
  PyObject* object = value.ptr();
  if ((PyList_Check(object) || PyTuple_Check(object)) && PySequence_Fast_GET_SIZE(object) == n) {
    PyObject** items = PySequence_Fast_ITEMS(object);
    bool numbers = true;
    for (py::ssize_t i = 0; i < n && numbers; ++i) {
      numbers = PyFloat_Check(items[i]) || (PyLong_Check(items[i]) && !PyBool_Check(items[i]));
    }
    if (numbers) {
      for (py::ssize_t i = 0; i < n; ++i) {
        out[i] = PyFloat_AsDouble(items[i]);
        if (out[i] == -1.0 && PyErr_Occurred()) throw py::error_already_set();
      }
      return;
    }
  }
  const py::array array = asArray(value);
  const std::string expected = "(" + std::to_string(n) + ",)";
  if (!isReal(array)) {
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
  if (kind != 'M' && kind != 'O' && !isReal(array)) {
    throw py::type_error(std::string(name) +
                         " must be seconds, vorn.Time or numpy.datetime64 with shape (N,), got " +
                         dtypeText(array));
  }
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
    const std::vector<int64_t> counts =
        numpyNanoseconds(array, "Time is out of 64-bit integer range");
    for (size_t i = 0; i < stamps.size(); ++i) {
      const int64_t count = counts[i];
      if (count == kNaT) raiseTimeError("Time has to be finite.");
      if (count < 0) raiseTimeError("Time cannot be negative.");
      if (static_cast<uint64_t>(count) > kLastTimeNanoseconds) {
        raiseTimeError("Time is out of dual 32-bit range");
      }
      const robot::Time t = robot::Time().fromNSec(static_cast<uint64_t>(count));
      stamps[i] = vorn::Time(t.sec, t.nsec);
    }
    return stamps;
  }
  const auto seconds =
      py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(array);
  for (size_t i = 0; i < stamps.size(); ++i) {
    const robot::Time t(seconds.data()[i]);
    stamps[i] = vorn::Time(t.sec, t.nsec);
  }
  return stamps;
}

}  // namespace vorn_python
