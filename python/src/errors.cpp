// The library's errors as Python exceptions.
//
// vorn.TransformException (a RuntimeError, as the C++ class is a std::runtime_error) is the base
// of LookupException, ConnectivityException, ExtrapolationException and
// InvalidArgumentException; each carries the C++ message unchanged. The time library's range
// and domain errors, plain std::runtime_error in C++, become OverflowError or ValueError with
// the same text; any other std::runtime_error stays a RuntimeError.
#include <cstring>
#include <exception>
#include <stdexcept>

#include "bindings.h"

namespace vorn_python {

namespace {

// The Python classes, created once with the module and kept for the process's life (they are
// never freed, so that no destructor runs after the interpreter has gone).
struct ErrorClasses {
  py::object transform;
  py::object lookup;
  py::object connectivity;
  py::object extrapolation;
  py::object invalid_argument;
};

ErrorClasses* g_errors = nullptr;

// The time library's messages, each with the Python error it becomes.
struct TimeMessage {
  const char* text;
  PyObject* (*type)();
};
PyObject* overflowError() { return PyExc_OverflowError; }
PyObject* valueError() { return PyExc_ValueError; }
const TimeMessage kTimeMessages[] = {
    {"Time is out of dual 32-bit range", overflowError},
    {"Time is out of 64-bit integer range", overflowError},
    {"Duration is out of dual 32-bit range", overflowError},
    {"Duration is out of 64-bit integer range", overflowError},
    {"Time cannot be negative.", valueError},
    {"Time has to be finite.", valueError},
    {"Duration has to be finite.", valueError},
};

const TimeMessage* findTimeMessage(const char* text) {
  for (const TimeMessage& message : kTimeMessages) {
    if (std::strcmp(message.text, text) == 0) return &message;
  }
  return nullptr;
}

const py::object& pythonClassOf(const vorn::TransformException& error) {
  if (dynamic_cast<const vorn::LookupException*>(&error)) return g_errors->lookup;
  if (dynamic_cast<const vorn::ConnectivityException*>(&error)) return g_errors->connectivity;
  if (dynamic_cast<const vorn::ExtrapolationException*>(&error)) return g_errors->extrapolation;
  if (dynamic_cast<const vorn::InvalidArgumentException*>(&error)) {
    return g_errors->invalid_argument;
  }
  return g_errors->transform;
}

}  // namespace

void raiseTimeError(const char* message) {
  const TimeMessage* known = findTimeMessage(message);
  PyErr_SetString(known != nullptr ? known->type() : PyExc_ValueError, message);
  throw py::error_already_set();
}

void raiseTransformError(const vorn::TransformException& error, const std::string& note) {
  const py::object& type = pythonClassOf(error);
  py::object instance = type(error.what());
  if (py::hasattr(instance, "add_note")) instance.attr("add_note")(note);
  PyErr_SetObject(type.ptr(), instance.ptr());
  throw py::error_already_set();
}

void bindErrors(py::module_& m) {
  // Translators registered later are tried first: the time library's texts are recognised only
  // among errors that no other translator claims.
  py::register_exception_translator([](std::exception_ptr pending) {
    try {
      if (pending) std::rethrow_exception(pending);
    } catch (const vorn::TransformException&) {
      throw;
    } catch (const py::builtin_exception&) {
      throw;
    } catch (const std::range_error&) {
      throw;
    } catch (const std::overflow_error&) {
      throw;
    } catch (const std::runtime_error& error) {
      const TimeMessage* known = findTimeMessage(error.what());
      PyErr_SetString(known != nullptr ? known->type() : PyExc_RuntimeError, error.what());
    }
  });

  auto& transform =
      py::register_exception<vorn::TransformException>(m, "TransformException", PyExc_RuntimeError);
  transform.doc() = "Base of the errors a lookup raises; the message explains what was missing.";
  auto& lookup = py::register_exception<vorn::LookupException>(m, "LookupException", transform);
  lookup.doc() = "A frame name that is not known, or a loop in the frame graph.";
  auto& connectivity =
      py::register_exception<vorn::ConnectivityException>(m, "ConnectivityException", transform);
  connectivity.doc() = "The two frames belong to trees that are not connected.";
  auto& extrapolation =
      py::register_exception<vorn::ExtrapolationException>(m, "ExtrapolationException", transform);
  extrapolation.doc() = "A link of the chain has no data at the time asked for.";
  auto& invalid_argument = py::register_exception<vorn::InvalidArgumentException>(
      m, "InvalidArgumentException", transform);
  invalid_argument.doc() = "An empty frame name, or one that starts with '/'.";

  g_errors = new ErrorClasses{transform, lookup, connectivity, extrapolation, invalid_argument};
}

}  // namespace vorn_python
