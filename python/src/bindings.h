// What the binding units of the extension module share.
//
// Argument types that convert on their own terms:
//   * `Name`      a frame name or authority; only `str` converts, so bytes and numbers raise
//                 TypeError instead of being read as names;
//   * `StampArg`  a time: `vorn.Time`, a number of seconds (int or float, numpy scalars too) or a
//                 `numpy.datetime64`, read exactly to the nanosecond;
//   * `SpanArg`   a duration: `vorn.Duration`, a number of seconds or a `numpy.timedelta64`.
// Time values cross into Python as `vorn.Time` and `vorn.Duration`, the time library's
// `robot::Time` and `robot::Duration`; the buffer's own `vorn::Time` carries the same two fields.
//
// The library's log lines reach Python as `vorn.TransformWarning`s when a binding call caused
// them (a refused transform, a malformed name): such a call holds a `LogScope` and delivers it
// once it has the GIL back. Lines logged on the library's own threads go to the `vorn` logger
// of Python's `logging` (see log_output.cpp).
//
// `PyCallable` holds a Python function that C++ code may copy, call and destroy on any thread:
// each call, and the last release, takes the GIL.
#ifndef VORN_PYTHON_BINDINGS_H
#define VORN_PYTHON_BINDINGS_H

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <console_bridge/console.h>

#include <cstddef>
#include <memory>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include <robot/time.h>

#include "vorn/buffer_core.h"
#include "vorn/exceptions.h"
#include "vorn/time.h"

namespace vorn_python {

namespace py = pybind11;

// A frame name or authority, converted only from `str`.
struct Name {
  std::string value;
};

// A time argument, exact to the nanosecond.
struct StampArg {
  robot::Time value;
  // The same stamp as the buffer keeps it.
  vorn::Time stamp() const { return vorn::Time(value.sec, value.nsec); }
};

// A duration argument, exact to the nanosecond.
struct SpanArg {
  robot::Duration value;
};

// A class bound with py::class_, reached without pybind11's search of its type table by the
// C++ type's name (a hash of the mangled name per argument and per result), which on the single
// calls costs as much as the lookup they make. The record is taken once, on first use, after the
// module has bound the class.
template <typename T>
class BoundType {
 public:
  // The C++ value inside `object`, or nullptr when it holds no T: another type, or an instance
  // whose __init__ never ran.
  static T* valueIn(py::handle object) {
    const py::detail::type_info* type = record();
    if (!PyObject_TypeCheck(object.ptr(), type->type)) return nullptr;
    const py::detail::value_and_holder held =
        reinterpret_cast<py::detail::instance*>(object.ptr())->get_value_and_holder(type, false);
    return held.inst != nullptr ? static_cast<T*>(held.value_ptr()) : nullptr;
  }

  // A new Python object holding `value`, moved in.
  static py::object wrap(T&& value) {
    py::handle made = py::detail::type_caster_generic::cast(
        &value, py::return_value_policy::move, py::handle(), record(), nullptr,
        [](const void* moved) -> void* {
          return new T(std::move(*const_cast<T*>(static_cast<const T*>(moved))));
        });
    if (!made) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(made);
  }

 private:
  static const py::detail::type_info* record() {
    static const py::detail::type_info* const type = py::detail::get_type_info(typeid(T), true);
    return type;
  }
};

// The buffer's stamp as the time library's value, field for field.
inline robot::Time toRobotTime(const vorn::Time& t) {
  robot::Time result;
  result.sec = t.sec;
  result.nsec = t.nsec;
  return result;
}

// Raises the Python error the time library's message stands for: OverflowError for a value out
// of range, ValueError for a negative or non-finite one.
[[noreturn]] void raiseTimeError(const char* message);

// robot::Time from a Python int of nanoseconds, or from a numpy.datetime64 read in nanoseconds;
// the time library's texts for values out of range (NaT counts as not finite).
robot::Time timeFromNanoseconds(py::handle nanoseconds);
robot::Time timeFromDatetime64(py::handle datetime64);
robot::Duration durationFromNanoseconds(py::handle nanoseconds);
robot::Duration durationFromTimedelta64(py::handle timedelta64);
// True for numpy.datetime64 and numpy.timedelta64 values.
bool isDatetime64(py::handle value);
bool isTimedelta64(py::handle value);

// A Python function that any thread may hold, call and release.
class PyCallable {
 public:
  // Holds `function`; the caller holds the GIL.
  explicit PyCallable(py::function function)
      : function_(new py::function(std::move(function)), [](py::function* f) {
          py::gil_scoped_acquire gil;
          delete f;
        }) {}

  // Calls the function with the GIL held; a Python exception leaves as py::error_already_set.
  template <typename... Args>
  void operator()(Args&&... args) const {
    py::gil_scoped_acquire gil;
    (*function_)(std::forward<Args>(args)...);
  }

 private:
  std::shared_ptr<py::function> function_;
};

// Log lines in the order they were logged: the first of them, and how many more there were.
struct LogLines {
  struct Line {
    console_bridge::LogLevel level;
    std::string text;
  };
  std::vector<Line> kept;
  size_t dropped = 0;

  void add(console_bridge::LogLevel level, const std::string& text);
};

// While alive, collects the lines its thread logs, with or without the GIL. `deliver()`, called
// with the GIL once the library call is over, issues them as `vorn.TransformWarning`s pointing
// at the caller's line, raising the first one when the warning filters make it an error. Lines
// left undelivered, because the call raised, go to the `vorn` logger. Scopes nest.
class LogScope {
 public:
  LogScope();
  ~LogScope();
  LogScope(const LogScope&) = delete;
  LogScope& operator=(const LogScope&) = delete;

  void deliver();
  // Files one line; the output handler's entry.
  void keep(console_bridge::LogLevel level, const std::string& text);

 private:
  static void warn(console_bridge::LogLevel level, const std::string& text);

  LogScope* outer_;
  LogLines lines_;
};

// Raises the Python counterpart of `error` with `note` added to it (Python 3.11 shows notes below
// the message), so that a batch can say which of its elements failed without changing the
// library's text.
[[noreturn]] void raiseTransformError(const vorn::TransformException& error,
                                      const std::string& note);

// The parts of the module, in the order the module binds them.
void bindErrors(py::module_& m);
// Creates vorn.TransformWarning and installs the output handler, until the interpreter exits.
void bindLogOutput(py::module_& m);
void bindTime(py::module_& m);
void bindBuffer(py::module_& m);
void bindClouds(py::module_& m);
void bindRecording(py::module_& m);  // when built with the vorn command's recordings
void bindBenchBaselines(py::module_& m);

}  // namespace vorn_python

namespace pybind11 {
namespace detail {

template <>
struct type_caster<vorn_python::Name> {
  PYBIND11_TYPE_CASTER(vorn_python::Name, const_name("str"));

  bool load(handle src, bool /*convert*/) {
    if (!src || !PyUnicode_Check(src.ptr())) return false;
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(src.ptr(), &size);
    if (text == nullptr) {
      PyErr_Clear();
      return false;
    }
    value.value.assign(text, static_cast<size_t>(size));
    return true;
  }

  static handle cast(const vorn_python::Name& name, return_value_policy, handle) {
    return PyUnicode_FromStringAndSize(name.value.data(),
                                       static_cast<Py_ssize_t>(name.value.size()));
  }
};

template <>
struct type_caster<vorn_python::StampArg> {
  PYBIND11_TYPE_CASTER(vorn_python::StampArg, const_name("vorn.Time | float | numpy.datetime64"));

  bool load(handle src, bool convert);
  static handle cast(const vorn_python::StampArg& stamp, return_value_policy policy, handle parent);
};

template <>
struct type_caster<vorn_python::SpanArg> {
  PYBIND11_TYPE_CASTER(vorn_python::SpanArg,
                       const_name("vorn.Duration | float | numpy.timedelta64"));

  bool load(handle src, bool convert);
  static handle cast(const vorn_python::SpanArg& span, return_value_policy policy, handle parent);
};

}  // namespace detail
}  // namespace pybind11

#endif  // VORN_PYTHON_BINDINGS_H
