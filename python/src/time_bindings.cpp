// vorn.Time and vorn.Duration: the time library's values, exact to the nanosecond.
//
// A Time is built from seconds (rounded to the nearest nanosecond, as the time library reads
// them), from an int of nanoseconds, or from a numpy.datetime64; a Duration likewise, or from a
// numpy.timedelta64. Both convert back to numpy values with nanosecond units, so a round trip
// through numpy is exact over the whole range. Values outside the range raise OverflowError,
// negative or non-finite ones ValueError, with the time library's own texts.
#include <pybind11/operators.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <sstream>

#include "arrays.h"
#include "bindings.h"

namespace vorn_python {

namespace {

constexpr char kTimeNegative[] = "Time cannot be negative.";
constexpr char kTimeNotFinite[] = "Time has to be finite.";
constexpr char kTimeOutOfRange[] = "Time is out of dual 32-bit range";
constexpr char kTimeOutOfInt64[] = "Time is out of 64-bit integer range";
constexpr char kDurationNotFinite[] = "Duration has to be finite.";
constexpr char kDurationOutOfRange[] = "Duration is out of dual 32-bit range";
constexpr char kDurationOutOfInt64[] = "Duration is out of 64-bit integer range";

// numpy's scalar types, looked up once and kept for the process's life.
struct NumpyTypes {
  py::object datetime64;
  py::object timedelta64;
  py::object integer;
  py::object floating;
};

const NumpyTypes& numpyTypes() {
  static const NumpyTypes* types = [] {
    py::module_ numpy = py::module_::import("numpy");
    return new NumpyTypes{numpy.attr("datetime64"), numpy.attr("timedelta64"),
                          numpy.attr("integer"), numpy.attr("floating")};
  }();
  return *types;
}

// The value of a Python number as seconds; false for anything that is not a real number (bools
// are not taken for numbers).
bool readSeconds(py::handle value, double& seconds) {
  PyObject* object = value.ptr();
  if (PyBool_Check(object)) return false;
  if (!PyFloat_Check(object) && !PyLong_Check(object) &&
      !py::isinstance(value, numpyTypes().integer) &&
      !py::isinstance(value, numpyTypes().floating)) {
    return false;
  }
  seconds = PyFloat_AsDouble(object);
  if (seconds == -1.0 && PyErr_Occurred()) throw py::error_already_set();
  return true;
}

template <typename T>
std::string streamed(const T& value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

// What Time and Duration share in Python: ordering, a hash equal for equal values, the repr
// `type_name`(nanoseconds=n), str as the time library prints, and the MAX, MIN and ZERO values.
template <typename T>
void addValueMethods(py::class_<T>& cls, const std::string& type_name) {
  cls.def(py::self == py::self)
      .def(py::self != py::self)
      .def(py::self < py::self)
      .def(py::self <= py::self)
      .def(py::self > py::self)
      .def(py::self >= py::self)
      .def("__hash__", [](const T& value) { return py::hash(py::int_(value.toNSec())); })
      .def("__repr__",
           [type_name](const T& value) {
             return type_name + "(nanoseconds=" + std::to_string(value.toNSec()) + ")";
           })
      .def("__str__", &streamed<T>);
  cls.attr("MAX") = T::MAX;
  cls.attr("MIN") = T::MIN;
  cls.attr("ZERO") = T::ZERO;
}

// Time(seconds) / Time(nanoseconds=...) and the same for durations: one of the two forms.
template <typename T>
T fromSecondsOrNanoseconds(std::optional<double> seconds, std::optional<py::int_> nanoseconds,
                           T (*from_nanoseconds)(py::handle)) {
  if (seconds && nanoseconds) {
    throw py::type_error("give seconds or nanoseconds, not both");
  }
  if (nanoseconds) return from_nanoseconds(*nanoseconds);
  return T(seconds.value_or(0.0));
}

}  // namespace

bool isDatetime64(py::handle value) { return py::isinstance(value, numpyTypes().datetime64); }
bool isTimedelta64(py::handle value) { return py::isinstance(value, numpyTypes().timedelta64); }

robot::Time timeFromNanoseconds(py::handle nanoseconds) {
  int overflow = 0;
  const long long count = PyLong_AsLongLongAndOverflow(nanoseconds.ptr(), &overflow);
  if (count == -1 && PyErr_Occurred()) throw py::error_already_set();
  if (overflow < 0 || (overflow == 0 && count < 0)) raiseTimeError(kTimeNegative);
  constexpr uint64_t kLast = static_cast<uint64_t>(UINT32_MAX) * 1000000000u + 999999999u;
  if (overflow > 0 || static_cast<uint64_t>(count) > kLast) raiseTimeError(kTimeOutOfRange);
  return robot::Time().fromNSec(static_cast<uint64_t>(count));
}

robot::Time timeFromDatetime64(py::handle datetime64) {
  const int64_t count = numpyNanoseconds(asArray(datetime64), kTimeOutOfInt64)[0];
  if (count == kNaT) raiseTimeError(kTimeNotFinite);
  return timeFromNanoseconds(py::int_(count));
}

robot::Duration durationFromNanoseconds(py::handle nanoseconds) {
  int overflow = 0;
  const long long count = PyLong_AsLongLongAndOverflow(nanoseconds.ptr(), &overflow);
  if (count == -1 && PyErr_Occurred()) throw py::error_already_set();
  constexpr int64_t kFirst = static_cast<int64_t>(INT32_MIN) * 1000000000;
  constexpr int64_t kLast = static_cast<int64_t>(INT32_MAX) * 1000000000 + 999999999;
  if (overflow != 0 || count < kFirst || count > kLast) raiseTimeError(kDurationOutOfRange);
  return robot::Duration().fromNSec(count);
}

robot::Duration durationFromTimedelta64(py::handle timedelta64) {
  const int64_t count = numpyNanoseconds(asArray(timedelta64), kDurationOutOfInt64)[0];
  if (count == kNaT) raiseTimeError(kDurationNotFinite);
  return durationFromNanoseconds(py::int_(count));
}

void bindTime(py::module_& m) {
  py::class_<robot::Time> time(m, "Time", R"doc(
A point in time: seconds and nanoseconds since the epoch, exact to the nanosecond.

The range is 0 to 4294967295.999999999 s; leaving it raises OverflowError, a negative or
non-finite value ValueError, each with the time library's message. A zero time asks the buffer
for the latest data it has.

    >>> vorn.Time(1.5).nanoseconds
    1500000000
    >>> vorn.Time(nanoseconds=5) + vorn.Duration(1.0)
    vorn.Time(nanoseconds=1000000005)
)doc");
  time.def(py::init([](std::optional<double> seconds, std::optional<py::int_> nanoseconds) {
             return fromSecondsOrNanoseconds<robot::Time>(seconds, nanoseconds,
                                                          timeFromNanoseconds);
           }),
           py::arg("seconds") = py::none(), py::kw_only(), py::arg("nanoseconds") = py::none(),
           "Time(seconds) rounds to the nearest nanosecond; Time(nanoseconds=n) is exact; "
           "Time() is zero.")
      .def_static("from_datetime64", &timeFromDatetime64, py::arg("value"),
                  "The time of a numpy.datetime64 (any unit, read in nanoseconds).")
      .def_static("now", &robot::Time::now,
                  "The time library's now: the system clock, or the simulated time when set.")
      .def(
          "to_datetime64",
          [](const robot::Time& t) {
            return numpyTypes().datetime64(static_cast<int64_t>(t.toNSec()), "ns");
          },
          "The time as a numpy.datetime64 in nanoseconds, exactly.")
      .def_property_readonly(
          "nanoseconds", [](const robot::Time& t) { return t.toNSec(); },
          "Nanoseconds since the epoch, as an exact int.")
      .def_readonly("sec", &robot::Time::sec, "Whole seconds.")
      .def_readonly("nsec", &robot::Time::nsec, "Nanoseconds above the whole seconds.")
      .def("to_sec", &robot::Time::toSec, "The time in seconds, as a float.")
      .def("is_zero", &robot::Time::isZero, "True for the zero time.")
      .def(py::self + robot::Duration())
      .def(
          "__radd__", [](const robot::Time& t, const robot::Duration& d) { return t + d; },
          py::is_operator())
      .def(py::self - py::self)
      .def(py::self - robot::Duration());
  addValueMethods(time, "vorn.Time");

  py::class_<robot::Duration> duration(m, "Duration", R"doc(
A signed span of time, exact to the nanosecond.

The range is -2147483648 s to 2147483647.999999999 s; leaving it raises OverflowError, a
non-finite value ValueError, each with the time library's message.

    >>> vorn.Duration(-0.5).nanoseconds
    -500000000
)doc");
  duration
      .def(py::init([](std::optional<double> seconds, std::optional<py::int_> nanoseconds) {
             return fromSecondsOrNanoseconds<robot::Duration>(seconds, nanoseconds,
                                                              durationFromNanoseconds);
           }),
           py::arg("seconds") = py::none(), py::kw_only(), py::arg("nanoseconds") = py::none(),
           "Duration(seconds) rounds to the nearest nanosecond; Duration(nanoseconds=n) is "
           "exact; Duration() is zero.")
      .def_static("from_timedelta64", &durationFromTimedelta64, py::arg("value"),
                  "The span of a numpy.timedelta64 (any unit, read in nanoseconds).")
      .def(
          "to_timedelta64",
          [](const robot::Duration& d) { return numpyTypes().timedelta64(d.toNSec(), "ns"); },
          "The span as a numpy.timedelta64 in nanoseconds, exactly.")
      .def_property_readonly("nanoseconds", &robot::Duration::toNSec,
                             "The span in nanoseconds, as an exact int.")
      .def_readonly("sec", &robot::Duration::sec, "Whole seconds, rounded towards minus infinity.")
      .def_readonly("nsec", &robot::Duration::nsec, "Nanoseconds above the whole seconds.")
      .def("to_sec", &robot::Duration::toSec, "The span in seconds, as a float.")
      .def(
          "is_zero", [](const robot::Duration& d) { return d.toNSec() == 0; },
          "True for the zero span.")
      .def(py::self + py::self)
      .def(py::self - py::self)
      .def(-py::self)
      .def(py::self * double())
      .def(
          "__rmul__", [](const robot::Duration& d, double scale) { return d * scale; },
          py::is_operator());
  addValueMethods(duration, "vorn.Duration");
}

}  // namespace vorn_python

namespace pybind11 {
namespace detail {

namespace {

// Reads a time argument of kind `Value` (robot::Time or robot::Duration): the bound type itself,
// its numpy counterpart (told apart by `is_numpy`, read by `from_numpy`) or a number of seconds.
template <typename Value>
bool loadTimeArg(handle src, Value& value, bool (*is_numpy)(handle), Value (*from_numpy)(handle)) {
  if (!src) return false;
  // The common forms first, each told by one type check.
  if (PyFloat_CheckExact(src.ptr())) {
    value = Value(PyFloat_AS_DOUBLE(src.ptr()));
    return true;
  }
  if (const Value* bound = vorn_python::BoundType<Value>::valueIn(src)) {
    value = *bound;
    return true;
  }
  if (is_numpy(src)) {
    value = from_numpy(src);
    return true;
  }
  double seconds = 0.0;
  if (!vorn_python::readSeconds(src, seconds)) return false;
  value = Value(seconds);
  return true;
}

}  // namespace

bool type_caster<vorn_python::StampArg>::load(handle src, bool /*convert*/) {
  return loadTimeArg(src, value.value, vorn_python::isDatetime64, vorn_python::timeFromDatetime64);
}

handle type_caster<vorn_python::StampArg>::cast(const vorn_python::StampArg& stamp,
                                                return_value_policy, handle) {
  return pybind11::cast(stamp.value).release();
}

bool type_caster<vorn_python::SpanArg>::load(handle src, bool /*convert*/) {
  return loadTimeArg(src, value.value, vorn_python::isTimedelta64,
                     vorn_python::durationFromTimedelta64);
}

handle type_caster<vorn_python::SpanArg>::cast(const vorn_python::SpanArg& span,
                                               return_value_policy, handle) {
  return pybind11::cast(span.value).release();
}

}  // namespace detail
}  // namespace pybind11
