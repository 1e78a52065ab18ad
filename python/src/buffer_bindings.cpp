// vorn.Buffer, vorn.Transform and the batch lookups.
//
// `Buffer` is the C++ `vorn::BufferCore`: every answer, error and log text is the C++ one (the
// log lines a call causes are warnings issued when it returns, see LogScope). Calls that may
// wait for one of the buffer's locks, or that run callbacks (insertions, requests, listeners,
// waiting), release the GIL, so that another thread holding a buffer lock while it calls back
// into Python can always take the GIL; lookups, queries and reports take only the
// registry lock, whose holders never call Python, and keep the GIL. Python callbacks and
// listeners run with the GIL held, on the thread that inserted; an exception they raise
// reaches the Python caller of `set_transform`.
//
// The batch lookups resolve the whole array of times in one C++ loop with the GIL released,
// writing straight into the result arrays.
#include <pybind11/stl.h>
#include <boost/signals2/connection.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <sstream>
#include <utility>

#include "arrays.h"
#include "bindings.h"
#include "vorn/matrix3x3.h"
#include "vorn/quaternion.h"

namespace vorn_python {

// The single lookups and queries are as cheap to call as the work they do allows: the buffer
// they are called on and the transform they answer with pass through BoundType, not through
// pybind11's search for their types.
//
// The buffer a method is called on.
struct BufferSelf {
  // Points at the buffer without owning it: the Python object passed as `self` keeps the buffer
  // alive for the length of the call, so the pointer must not be stored beyond it.
  const vorn::BufferCore* buffer;
};
// A transform a lookup answers with, on its way out as a new vorn.Transform.
struct Answer {
  // Held by value so that the caster below can move the message into the new Python object. A
  // reference would dangle, since a binding lambda returns its `Answer` after its own locals are
  // gone.
  vorn::TransformStampedMsg transform;
};

}  // namespace vorn_python

namespace pybind11 {
namespace detail {

// The specialisations have to be visible before the lambdas in `bindBuffer` that take a
// `BufferSelf` or return an `Answer`, because pybind11 picks the caster when it compiles those
// bindings. That is why the file leaves its own namespace here and opens it again below.
template <>
struct type_caster<vorn_python::BufferSelf> {
  // The macro declares the member `value` that `load` fills, and gives the type name "Buffer"
  // shown in docstrings and TypeError texts, so the helper type never appears to Python users.
  PYBIND11_TYPE_CASTER(vorn_python::BufferSelf, const_name("Buffer"));

  // Returning false tells pybind11 to try the next overload and, when none is left, to raise
  // TypeError. That happens for an object of another type and for a Buffer whose `__init__` never
  // ran, so a bound lambda can use `self.buffer` without a null check.
  bool load(handle src, bool /*convert*/) {
    value.buffer = vorn_python::BoundType<vorn::BufferCore>::valueIn(src);
    return value.buffer != nullptr;
  }
};

template <>
struct type_caster<vorn_python::Answer> {
  PYBIND11_TYPE_CASTER(vorn_python::Answer, const_name("Transform"));

  // An `Answer` only travels from C++ to Python. Refusing every load means that a binding which
  // took one as an argument would never match; arguments use `TransformStampedMsg` instead.
  bool load(handle /*src*/, bool /*convert*/) { return false; }

  // The return value policy and the parent are ignored because the result is always a fresh object
  // that owns its message. `release()` gives up the C++ reference without decrementing it, which
  // hands the one new reference to pybind11 as the call's result.
  static handle cast(vorn_python::Answer answer, return_value_policy, handle) {
    return vorn_python::BoundType<vorn::TransformStampedMsg>::wrap(std::move(answer.transform))
        .release();
  }
};

}  // namespace detail
}  // namespace pybind11

namespace vorn_python {

namespace {

using vorn::BufferCore;
using vorn::TransformStampedMsg;

// The buffer whose request callback this thread is running, if any. Such a callback holds the
// buffer's requests and callbacks locks, so inserting, filing or registering on the same buffer
// from inside it would deadlock; those calls raise RuntimeError instead.
thread_local const BufferCore* t_buffer_in_request_callback = nullptr;

// pybind11 turns `std::runtime_error` into RuntimeError. The test compares addresses, so a
// callback of buffer A may still insert into buffer B, and the marker is thread-local, so other
// threads are not refused while a callback runs. Call this before taking any lock of the buffer.
void refuseInsideRequestCallback(const BufferCore& buffer, const char* operation) {
  if (t_buffer_in_request_callback == &buffer) {
    throw std::runtime_error(std::string(operation) +
                             " cannot be called from a transformable callback of the same "
                             "buffer: the callback runs with the buffer's request locks held "
                             "and the call would deadlock");
  }
}

// Reads exactly three doubles from `translation` and four from `rotation`, in the order x, y, z,
// w, so the callers must have checked the lengths. Values are copied as they are, without
// normalising the quaternion. It touches no Python object, which lets `set_transforms` call it
// with the GIL released.
TransformStampedMsg makeRecord(const std::string& parent, const std::string& child,
                               const vorn::Time& stamp, const double* translation,
                               const double* rotation) {
  TransformStampedMsg record;
  record.header.seq = 0;
  record.header.stamp = stamp;
  record.header.frame_id = parent;
  record.child_frame_id = child;
  record.transform.translation = {translation[0], translation[1], translation[2]};
  record.transform.rotation = {rotation[0], rotation[1], rotation[2], rotation[3]};
  return record;
}

// The 4x4 homogeneous matrix of a transform, row by row, into `out`.
void writeMatrix(const vorn::TransformMsg& transform, double* out) {
  // `out` must have room for 16 doubles. Element (row, column) goes to 4 * row + column, so the
  // translation lands at indices 3, 7 and 11 and the fixed last row 0, 0, 0, 1 at 12 to 15. It
  // needs no GIL, as `BatchResult::write` relies on.
  const vorn::QuaternionMsg& q = transform.rotation;
  const vorn::Matrix3x3 basis(vorn::Quaternion(q.x, q.y, q.z, q.w));
  const double origin[3] = {transform.translation.x, transform.translation.y,
                            transform.translation.z};
  for (int row = 0; row < 3; ++row) {
    for (int column = 0; column < 3; ++column) out[4 * row + column] = basis[row][column];
    out[4 * row + 3] = origin[row];
  }
  out[12] = out[13] = out[14] = 0.0;
  out[15] = 1.0;
}

// Builds a new array on each read, so an assignment such as `t.translation[0] = 5` changes only
// that temporary array. The property setter is the way to change the transform itself.
py::array_t<double> translationOf(const TransformStampedMsg& t) {
  py::array_t<double> out(3);
  double* p = out.mutable_data();
  p[0] = t.transform.translation.x;
  p[1] = t.transform.translation.y;
  p[2] = t.transform.translation.z;
  return out;
}

// Keeps the order x, y, z, w that `readVector` and `makeRecord` use, so the array can be passed
// back unchanged as a `rotation` argument.
py::array_t<double> rotationOf(const TransformStampedMsg& t) {
  py::array_t<double> out(4);
  double* p = out.mutable_data();
  p[0] = t.transform.rotation.x;
  p[1] = t.transform.rotation.y;
  p[2] = t.transform.rotation.z;
  p[3] = t.transform.rotation.w;
  return out;
}

std::string reprOf(const TransformStampedMsg& t) {
  std::ostringstream out;
  const auto& v = t.transform.translation;
  const auto& q = t.transform.rotation;
  out << "vorn.Transform(parent=" << py::repr(py::str(t.header.frame_id)).cast<std::string>()
      << ", child=" << py::repr(py::str(t.child_frame_id)).cast<std::string>()
      << ", stamp=" << toRobotTime(t.header.stamp) << ", translation=[" << v.x << ", " << v.y
      << ", " << v.z << "], rotation=[" << q.x << ", " << q.y << ", " << q.z << ", " << q.w << "])";
  return out.str();
}

// The arrays a batch lookup fills, one row per time.
class BatchResult {
 public:
  // Allocates the arrays and takes their data pointers here, while the GIL is held, because both
  // go through numpy. `write` then works on plain pointers. With `n` 0 the arrays still have
  // shapes (0, 3), (0, 4) and, if asked for, (0, 4, 4).
  BatchResult(size_t n, bool with_matrices)
      : translations_({static_cast<py::ssize_t>(n), py::ssize_t{3}}),
        rotations_({static_cast<py::ssize_t>(n), py::ssize_t{4}}) {
    if (with_matrices) {
      matrices_ =
          py::array_t<double>({static_cast<py::ssize_t>(n), py::ssize_t{4}, py::ssize_t{4}});
      // A non-null `matrix_rows_` doubles as the flag that matrices were asked for. Without them
      // `matrices_` stays a default array that `write` and `arrays` leave alone.
      matrix_rows_ = matrices_.mutable_data();
    }
    translation_rows_ = translations_.mutable_data();
    rotation_rows_ = rotations_.mutable_data();
  }

  // Writes row `i`; needs no GIL.
  void write(size_t i, const TransformStampedMsg& t) {
    const auto& v = t.transform.translation;
    const auto& q = t.transform.rotation;
    // Rows lie back to back, so row 2 starts at double 6 of the translations, 8 of the rotations
    // and 32 of the matrices. `i` is not checked against the row count; `runBatch` keeps it below
    // `n`.
    double* translation = translation_rows_ + 3 * i;
    translation[0] = v.x;
    translation[1] = v.y;
    translation[2] = v.z;
    double* rotation = rotation_rows_ + 4 * i;
    rotation[0] = q.x;
    rotation[1] = q.y;
    rotation[2] = q.z;
    rotation[3] = q.w;
    if (matrix_rows_ != nullptr) writeMatrix(t.transform, matrix_rows_ + 16 * i);
  }

  // The tuple shares the filled arrays rather than copying them, so the rows must be complete
  // before this is called. It creates Python objects and therefore needs the GIL.
  py::tuple arrays() const {
    if (matrix_rows_ != nullptr) return py::make_tuple(translations_, rotations_, matrices_);
    return py::make_tuple(translations_, rotations_);
  }

 private:
  // These members own the memory that the raw row pointers below point into. The arrays must not
  // be reassigned after the constructor, or `write` would go to the old storage.
  py::array_t<double> translations_;
  py::array_t<double> rotations_;
  py::array_t<double> matrices_;
  double* translation_rows_ = nullptr;
  double* rotation_rows_ = nullptr;
  double* matrix_rows_ = nullptr;
};

// Runs `lookup(i)` for i in [0, n) with the GIL released, writing each answer into `result`.
// The first lookup that throws ends the loop; its error is raised with a note naming the element.
template <typename Lookup>
py::tuple runBatch(size_t n, bool with_matrices, const char* element, Lookup lookup) {
  BatchResult result(n, with_matrices);
  std::exception_ptr failure;
  size_t failed_at = 0;
  {
    // From here to the end of the block no Python object may be touched, which binds `lookup` as
    // well: the lambdas passed in read only C++ strings, vectors and the buffer. Leaving the
    // block, normally or by an exception, takes the GIL back.
    py::gil_scoped_release release;
    for (size_t i = 0; i < n; ++i) {
      try {
        result.write(i, lookup(i));
      } catch (const vorn::TransformException&) {
        // The error is only stored here, since raising it in Python with a note needs the GIL.
        // Other exception types are not caught: they leave through the block, which restores the
        // GIL, and reach pybind11 without a note.
        failure = std::current_exception();
        failed_at = i;
        break;
      }
    }
  }
  // `raiseTransformError` does not return, so a failed batch never reaches the return below and
  // its rows are discarded. If the lookup for index 3 fails, the three rows already written are
  // lost and the note reads "raised for times[3]".
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (const vorn::TransformException& error) {
      raiseTransformError(
          error, std::string("raised for ") + element + "[" + std::to_string(failed_at) + "]");
    }
  }
  return result.arrays();
}

// Target and source times of a fixed-frame batch: equal lengths, or one of them a single time
// that holds for every element.
size_t pairedLength(const std::vector<vorn::Time>& target_times,
                    const std::vector<vorn::Time>& source_times) {
  // Lengths 5 and 5, 5 and 1, or 1 and 5 all give 5, while 5 and 3 raise ValueError. A single time
  // against an empty array gives 0, so the batch is empty and no lookup is made.
  const size_t a = target_times.size();
  const size_t b = source_times.size();
  if (a == b || b == 1) return a;
  if (a == 1) return b;
  throw py::value_error("target_times (" + std::to_string(a) + ",) and source_times (" +
                        std::to_string(b) +
                        ",) must have the same length, or one of them length 1");
}

// Broadcasts a single time to every index. `i` is in range for the longer list because
// `pairedLength` has already refused every other mismatch.
const vorn::Time& nth(const std::vector<vorn::Time>& times, size_t i) {
  return times.size() == 1 ? times[0] : times[i];
}

// wait_for_transform: a request filed with a callback of its own, waited for with the GIL
// released in short slices, so that Ctrl-C (a pending signal) ends the wait. However the wait
// ends, the answer is the buffer's own, as the C++ `vorn::Buffer` gives it: a request for the
// zero time is reported failed once its frames connect with data more than the cache time after
// zero (the too-old rule applies before the test of availability), and yet a latest common time
// then exists and the lookup succeeds.
bool waitForTransform(BufferCore& buffer, const std::string& target, const std::string& source,
                      const vorn::Time& time, const robot::Duration& timeout) {
  // Zero is allowed and means a single check: the loop's first wait returns at once and the
  // buffer's present answer is given.
  if (timeout.toNSec() < 0) throw py::value_error("timeout must not be negative");
  refuseInsideRequestCallback(buffer, "wait_for_transform");
  struct Wait {
    std::mutex mutex;
    std::condition_variable ended_signal;
    bool ended = false;
  };
  // Shared ownership lets the callback hold its own reference to the state. A callback still
  // running on an inserting thread can then lock the mutex and notify even after this function has
  // returned.
  auto wait = std::make_shared<Wait>();
  uint32_t callback = 0;
  uint64_t request = 0;
  {
    // Filing takes the buffer's locks, which another thread may hold while its callback waits for
    // the GIL. Keeping the GIL here could leave the two threads waiting for each other.
    py::gil_scoped_release release;
    callback =
        buffer.addTransformableCallback([wait](uint64_t, const std::string&, const std::string&,
                                               vorn::Time, vorn::TransformableResult) {
          // The result code is ignored: available and failed both just end the wait, and `answer`
          // asks the buffer which it is. This callback uses no Python, so it can run on any
          // inserting thread without taking the GIL.
          std::lock_guard<std::mutex> lock(wait->mutex);
          wait->ended = true;
          wait->ended_signal.notify_all();
        });
    request = buffer.addTransformableRequest(callback, target, source, time);
  }
  // Must run on each way out once the request is filed, or the callback would stay registered in
  // the buffer. The GIL is released for the same reason as when filing.
  auto forget = [&] {
    py::gil_scoped_release release;
    buffer.cancelTransformableRequest(request);
    buffer.removeTransformableCallback(callback);
  };
  // Cleans up first and then asks the buffer directly, so the result reflects its state at that
  // moment rather than what the callback reported. A transform that arrives just as the timeout
  // passes therefore still counts.
  const auto answer = [&] {
    forget();
    return buffer.canTransform(target, source, time);
  };
  // These two values report an outcome settled at filing time rather than a waiting request, so
  // waiting for a callback would only use up the timeout.
  if (request == BufferCore::REQUEST_AVAILABLE_NOW || request == BufferCore::REQUEST_TOO_OLD) {
    return answer();
  }
  using Clock = std::chrono::steady_clock;
  // The steady clock keeps the timeout independent of changes to the system time. It starts after
  // the request is filed, so time spent waiting for the buffer's locks there does not count
  // against it.
  const Clock::time_point deadline = Clock::now() + std::chrono::nanoseconds(timeout.toNSec());
  while (true) {
    bool ended = false;
    {
      py::gil_scoped_release release;
      std::unique_lock<std::mutex> lock(wait->mutex);
      // Each slice lasts 50 ms at most and never passes the deadline: a timeout of 120 ms gives
      // waits ending at about 50, 100 and 120 ms. The predicate covers spurious wake-ups and a
      // callback that ran before the wait began, whose notification would otherwise be missed.
      wait->ended_signal.wait_until(
          lock, std::min(deadline, Clock::now() + std::chrono::milliseconds(50)),
          [&] { return wait->ended; });
      // Copied while the mutex is held, because the inserting thread writes the flag under the
      // same mutex. The test below then needs neither the lock nor a second look at shared state.
      ended = wait->ended;
    }
    if (ended || Clock::now() >= deadline) return answer();
    // Needs the GIL, which the slice above has just taken back. Python runs signal handlers only
    // on its main thread, so Ctrl-C ends a wait there and not one on a worker thread. A nonzero
    // result means that a handler raised, and `error_already_set` carries that exception on.
    if (PyErr_CheckSignals() != 0) {
      forget();
      throw py::error_already_set();
    }
  }
}

// set_transform: the insertion without the GIL, its log lines warned once it is back.
bool store(BufferCore& buffer, const TransformStampedMsg& record, const std::string& authority,
           bool is_static) {
  refuseInsideRequestCallback(buffer, "set_transform");
  // Created before the GIL is released and destroyed after it is back, so it covers everything
  // `setTransform` logs on this thread. If a callback throws, `deliver` is skipped and the scope's
  // destructor hands the lines to the logger.
  LogScope log;
  bool stored = false;
  {
    py::gil_scoped_release release;
    stored = buffer.setTransform(record, authority, is_static);
  }
  // Runs after the insertion is complete. When the warning filters turn warnings into errors this
  // raises, and the caller gets the exception instead of the returned bool.
  log.deliver();
  return stored;
}

// A change listener's connection, to disconnect it later.
struct ListenerConnection {
  // A signals2 connection refers to its slot without owning it. Dropping the Python object
  // therefore leaves the listener active; it has to be disconnected through
  // `remove_transforms_changed_listener`.
  boost::signals2::connection connection;
};

std::shared_ptr<BufferCore> makeBuffer(const SpanArg& cache_time) {
  // Refused here so that Python gets a ValueError with the offending value in it. `toNSec` judges
  // seconds and nanoseconds together; zero passes.
  if (cache_time.value.toNSec() < 0) {
    std::ostringstream text;
    text << "cache_time must not be negative, got " << cache_time.value;
    throw py::value_error(text.str());
  }
  return std::make_shared<BufferCore>(vorn::Duration(cache_time.value.sec, cache_time.value.nsec));
}

// lookup_transform(target, source[, time]) with positional arguments, the call a loop makes, is
// read here by vectorcall instead of by pybind11's dispatcher, whose argument tuple, vectors and
// call record cost a third of the call. Every other call (keywords, the fixed-frame form, an
// argument that does not convert) goes on to the pybind11 overloads, which give the errors and
// carry the documentation; an exception the lookup throws is translated as they would.
class FastLookup {
 public:
  // Puts the fast path in front of the overloads `cls` has bound as lookup_transform.
  static void install(py::class_<BufferCore, std::shared_ptr<BufferCore>>& cls) {
    // Fetches the overloads before the attribute is replaced below, so `install` has to run after
    // every `lookup_transform` overload is defined, and only once. A second run would store the
    // fast path as its own fallback, and `fallBack` would then recurse without end.
    overloads_ = new py::object(cls.attr("lookup_transform"));
    doc_ = new std::string(py::str(overloads_->attr("__doc__")).cast<std::string>());
    // CPython keeps a pointer to this record and to its doc text instead of copying them, which is
    // why both have static lifetime. The cast through `void (*)()` is the usual way to store a
    // function of another signature as a `PyCFunction`; the two flags tell CPython the real one.
    method_ = PyMethodDef{"lookup_transform",
                          reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&call)),
                          METH_FASTCALL | METH_KEYWORDS, doc_->c_str()};
    PyObject* descriptor = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &method_);
    if (descriptor == nullptr) throw py::error_already_set();
    cls.attr("lookup_transform") = py::reinterpret_steal<py::object>(descriptor);
  }

 private:
  static PyObject* call(PyObject* self, PyObject* const* args, Py_ssize_t count,
                        PyObject* keywords) {
    const BufferCore* buffer = BoundType<BufferCore>::valueIn(self);
    // Sends every shape the fast path does not read to the overloads. The fixed-frame form has
    // five arguments, so the count alone sorts it out, and a Buffer that was never initialised
    // gets its error there too.
    if (buffer == nullptr || keywords != nullptr || count < 2 || count > 3) {
      return fallBack(self, args, count, keywords);
    }
    try {
      py::detail::make_caster<Name> target;
      py::detail::make_caster<Name> source;
      py::detail::make_caster<StampArg> time;
      // Loading with conversion off only tries the arguments: a failure means falling back, not
      // raising. `time` is loaded only when there is a third argument, since `args[2]` does not
      // exist otherwise.
      if (!target.load(args[0], false) || !source.load(args[1], false) ||
          (count == 3 && !time.load(args[2], false))) {
        return fallBack(self, args, count, keywords);
      }
      // With two arguments the default `vorn::Time()` takes the place of the overload's default
      // `robot::Time()`. The two defaults have to stay the same, or positional and keyword calls
      // would give different answers.
      const vorn::Time stamp = count == 3 ? static_cast<StampArg&>(time).stamp() : vorn::Time();
      // The lookup runs with the GIL held, as in the overload. `release` passes the new object's
      // only reference to the interpreter, which expects a vectorcall function to return a
      // reference it owns.
      return BoundType<TransformStampedMsg>::wrap(
                 buffer->lookupTransform(static_cast<Name&>(target).value,
                                         static_cast<Name&>(source).value, stamp))
          .release()
          .ptr();
    } catch (...) {
      // As pybind11's dispatcher does: the module's own translators, then everyone's.
      if (!py::detail::apply_exception_translators(
              py::detail::get_local_internals().registered_exception_translators)) {
        py::detail::apply_exception_translators(
            py::detail::get_internals().registered_exception_translators);
      }
      return nullptr;
    }
  }

  // The pybind11 overloads, called with `self` in front of the arguments.
  static PyObject* fallBack(PyObject* self, PyObject* const* args, Py_ssize_t count,
                            PyObject* keywords) {
    // Keyword values follow the positional ones in `args`, and `keywords` holds only their names.
    // For `lookup_transform("a", "b", time=1.0)`, `count` is 2 and `named` is 1, so the vector has
    // four entries: self, "a", "b" and 1.0.
    const Py_ssize_t named = keywords != nullptr ? PyTuple_GET_SIZE(keywords) : 0;
    std::vector<PyObject*> with_self(static_cast<size_t>(count + named) + 1);
    with_self[0] = self;
    std::copy(args, args + count + named, with_self.begin() + 1);
    // The count passed covers self and the positional arguments but not the keyword values, which
    // is 3 in that example. The vector holds borrowed references; the caller keeps the objects
    // alive during the call.
    return PyObject_Vectorcall(overloads_->ptr(), with_self.data(), static_cast<size_t>(count) + 1,
                               keywords);
  }

  // Plain pointers that are never deleted, so no static destructor drops a Python reference after
  // the interpreter has shut down.
  static py::object* overloads_;
  static std::string* doc_;
  static PyMethodDef method_;
};

py::object* FastLookup::overloads_ = nullptr;
std::string* FastLookup::doc_ = nullptr;
PyMethodDef FastLookup::method_{};

}  // namespace

// The order of the bindings matters. Default arguments such as `robot::Time()` become Python
// objects as soon as a method is defined, so the time types must already be bound, and `bindTime`
// has to run first. `FastLookup::install` comes last because it wraps the finished overloads.
void bindBuffer(py::module_& m) {
  py::enum_<vorn::TransformableResult>(m, "TransformableResult",
                                       "How a waiting transformable request ended.")
      .value("AVAILABLE", vorn::Available, "the transform can now be looked up")
      .value("FAILED", vorn::Failed, "its time has fallen out of the buffer's window");

  py::class_<ListenerConnection>(m, "ListenerConnection",
                                 "The connection of a change listener, for "
                                 "Buffer.remove_transforms_changed_listener.")
      .def_property_readonly(
          "connected", [](const ListenerConnection& c) { return c.connection.connected(); },
          "True until the listener is removed.");

  py::class_<TransformStampedMsg>(m, "Transform", R"doc(
A stamped rigid transform from the frame `child` into the frame `parent`.

`translation` is the child's origin in the parent (shape (3,)), `rotation` its orientation as a
quaternion x, y, z, w (shape (4,)). Lookups return one: `parent` is then the target frame,
`child` the source frame and `stamp` the time actually used. Both arrays are copies: assign to
the attribute to change them.
)doc")
      .def(py::init([](py::handle translation, py::handle rotation, const StampArg& stamp,
                       const Name& parent, const Name& child) {
             // The arrays arrive as plain handles and are converted here, so a wrong shape or
             // dtype raises an error that names the argument. A typed array parameter would give
             // only pybind11's general message about incompatible arguments.
             double v[3];
             double q[4];
             readVector(translation, "translation", v, 3);
             readVector(rotation, "rotation", q, 4);
             return makeRecord(parent.value, child.value, stamp.stamp(), v, q);
           }),
           py::arg("translation") = py::make_tuple(0.0, 0.0, 0.0),
           py::arg("rotation") = py::make_tuple(0.0, 0.0, 0.0, 1.0),
           py::arg("stamp") = robot::Time(), py::arg("parent") = Name{""},
           py::arg("child") = Name{""},
           "A transform from its translation (3,) and rotation quaternion x, y, z, w (4,).")
      .def_property(
          "translation", &translationOf,
          [](TransformStampedMsg& t, py::handle value) {
            // Reads into a local array first, so a value that is refused leaves the transform as
            // it was. The rotation setter does the same.
            double v[3];
            readVector(value, "translation", v, 3);
            t.transform.translation = {v[0], v[1], v[2]};
          },
          "The child's origin in the parent frame, shape (3,).")
      .def_property(
          "rotation", &rotationOf,
          [](TransformStampedMsg& t, py::handle value) {
            double q[4];
            readVector(value, "rotation", q, 4);
            t.transform.rotation = {q[0], q[1], q[2], q[3]};
          },
          "The child's orientation as a quaternion x, y, z, w, shape (4,).")
      .def_property(
          "stamp", [](const TransformStampedMsg& t) { return toRobotTime(t.header.stamp); },
          [](TransformStampedMsg& t, const StampArg& stamp) { t.header.stamp = stamp.stamp(); },
          "When the transform holds.")
      .def_property(
          "parent", [](const TransformStampedMsg& t) { return t.header.frame_id; },
          [](TransformStampedMsg& t, const Name& name) { t.header.frame_id = name.value; },
          "The parent (target) frame.")
      .def_property(
          "child", [](const TransformStampedMsg& t) { return t.child_frame_id; },
          [](TransformStampedMsg& t, const Name& name) { t.child_frame_id = name.value; },
          "The child (source) frame.")
      .def(
          "matrix",
          [](const TransformStampedMsg& t) {
            py::array_t<double> out({4, 4});
            writeMatrix(t.transform, out.mutable_data());
            return out;
          },
          "The 4x4 homogeneous matrix, shape (4, 4): rotation of the quaternion (divided by its "
          "squared length) and translation in the last column.")
      .def("__repr__", &reprOf);

  py::class_<BufferCore, std::shared_ptr<BufferCore>> buffer(m, "Buffer", R"doc(
Time-stamped transforms between named frames, and the lookups over them.

Each child frame keeps a history of `cache_time` seconds behind its newest entry. A lookup
climbs the frame tree from both frames to their common ancestor, interpolates every link at the
time asked for and composes them; time 0 asks for the latest time at which the whole chain has
data. Lookups raise the subclasses of TransformException; set_transform never raises for bad
input: it warns the reason (vorn.TransformWarning) and returns False. A buffer may be shared by
any number of threads.

    >>> buffer = vorn.Buffer()
    >>> buffer.set_transform("world", "robot", 1.0, [1, 0, 0], [0, 0, 0, 1])
    True
    >>> buffer.lookup_transform("world", "robot", 0).translation
    array([1., 0., 0.])
)doc");
  // Overloads of one name are tried in the order defined. `Name` accepts only `str`, so a time in
  // second place rules out the (target, source, time) forms of `lookup_transform` and
  // `can_transform`, and the call goes on to the fixed-frame one.
  buffer
      .def(py::init(&makeBuffer), py::arg("cache_time") = 10.0,
           "An empty buffer whose histories keep `cache_time` (seconds or a Duration).")
      .def(
          "set_transform",
          [](BufferCore& b, const Name& parent, const Name& child, const StampArg& stamp,
             py::handle translation, py::handle rotation, const Name& authority, bool is_static) {
            // All arguments are converted before `store` is entered, so a bad shape raises with
            // nothing inserted. Refusals by the buffer itself come later, as a warning and False.
            double v[3];
            double q[4];
            readVector(translation, "translation", v, 3);
            readVector(rotation, "rotation", q, 4);
            return store(b, makeRecord(parent.value, child.value, stamp.stamp(), v, q),
                         authority.value, is_static);
          },
          py::arg("parent"), py::arg("child"), py::arg("stamp"), py::arg("translation"),
          py::arg("rotation"), py::arg("authority") = Name{""}, py::arg("static") = false,
          R"doc(Stores the transform of `child` in `parent` at `stamp`: translation (3,),
rotation x, y, z, w (4,). False, with the reason as a vorn.TransformWarning, for a refused
transform (self transform, empty name, NaN, rotation not of unit length, data too old or
repeated). The first insertion for a child decides whether its history is static. Callbacks and
listeners run before it returns; an exception they raise propagates, with the transform
stored.)doc")
      .def(
          "set_transform",
          [](BufferCore& b, const TransformStampedMsg& transform, const Name& authority,
             bool is_static) { return store(b, transform, authority.value, is_static); },
          py::arg("transform"), py::arg("authority") = Name{""}, py::arg("static") = false,
          "Stores a Transform, as the other form does.")
      .def(
          "set_transforms",
          [](BufferCore& b, const Name& parent, const Name& child, py::handle stamps,
             py::handle translations, py::handle rotations, const Name& authority, bool is_static) {
            // The stamps set the batch length, and both other arrays must have exactly that many
            // rows. All three are checked before the first insertion, so a mismatch stores
            // nothing.
            const std::vector<vorn::Time> times = stampsFromArray(stamps, "stamps");
            const auto n = static_cast<py::ssize_t>(times.size());
            const DoubleRows v = realRows(translations, "translations", 3, n);
            const DoubleRows q = realRows(rotations, "rotations", 4, n);
            refuseInsideRequestCallback(b, "set_transforms");
            py::array_t<bool> accepted(n);
            // The pointers are taken while the GIL is held, and `accepted`, `v` and `q` outlive
            // the loop that uses them. `v` and `q` are C-contiguous float64, which the row
            // arithmetic below needs.
            bool* out = accepted.mutable_data();
            const double* vs = v.data();
            const double* qs = q.data();
            // One scope covers the whole loop, so the lines of all refused rows are warned
            // together after the last insertion. If a warning is raised as an error then, the
            // accepted rows stay stored but the bool array is not returned.
            LogScope log;
            {
              py::gil_scoped_release release;
              for (py::ssize_t i = 0; i < n; ++i) {
                // Row 2 reads its translation from double 6 and its rotation from double 8. A
                // refused row gives False and the loop goes on; an exception from a callback ends
                // it, and the rows inserted before stay in the buffer.
                out[i] = b.setTransform(
                    makeRecord(parent.value, child.value, times[static_cast<size_t>(i)], vs + 3 * i,
                               qs + 4 * i),
                    authority.value, is_static);
              }
            }
            log.deliver();
            return accepted;
          },
          py::arg("parent"), py::arg("child"), py::arg("stamps"), py::arg("translations"),
          py::arg("rotations"), py::arg("authority") = Name{""}, py::arg("static") = false,
          R"doc(Stores a trajectory of one link: stamps (N,) in seconds or numpy.datetime64,
translations (N, 3), rotations (N, 4), in order. Returns whether each was accepted, a bool array
(N,). An exception from a callback stops the loop there and propagates.)doc")
      .def(
          "lookup_transform",
          [](const BufferSelf& self, const Name& target, const Name& source, const StampArg& time) {
            return Answer{self.buffer->lookupTransform(target.value, source.value, time.stamp())};
          },
          py::arg("target"), py::arg("source"), py::arg("time") = robot::Time(),
          R"doc(The transform mapping coordinates of `source` into `target` at `time` (0: the
latest common time). Raises LookupException, ConnectivityException, ExtrapolationException or
InvalidArgumentException.)doc")
      .def(
          "lookup_transform",
          [](const BufferSelf& self, const Name& target, const StampArg& target_time,
             const Name& source, const StampArg& source_time, const Name& fixed_frame) {
            return Answer{self.buffer->lookupTransform(target.value, target_time.stamp(),
                                                       source.value, source_time.stamp(),
                                                       fixed_frame.value)};
          },
          py::arg("target"), py::arg("target_time"), py::arg("source"), py::arg("source_time"),
          py::arg("fixed_frame"),
          R"doc(The source frame at `source_time` in the target frame at `target_time`,
through `fixed_frame`, which is taken not to move between the two times.)doc")
      .def(
          "lookup_transforms",
          [](const BufferCore& b, const Name& target, const Name& source, py::handle times,
             bool matrices) {
            // Converts every time before the GIL is released, so a bad element raises before any
            // lookup is made. The result is a C++ vector, which the loop can read without Python.
            const std::vector<vorn::Time> stamps = stampsFromArray(times, "times");
            return runBatch(stamps.size(), matrices, "times", [&](size_t i) {
              return b.lookupTransform(target.value, source.value, stamps[i]);
            });
          },
          py::arg("target"), py::arg("source"), py::arg("times"), py::kw_only(),
          py::arg("matrices") = false,
          R"doc(lookup_transform for every element of `times` (N,), seconds or
numpy.datetime64, in one call: (translations (N, 3), rotations (N, 4)), and matrices (N, 4, 4)
as a third element when `matrices` is True. Each row equals the single lookup exactly. The
first failing time raises its lookup's error, with a note naming its index.)doc")
      .def(
          "lookup_transforms",
          [](const BufferCore& b, const Name& target, py::handle target_times, const Name& source,
             py::handle source_times, const Name& fixed_frame, bool matrices) {
            // The last argument lets either side be a single scalar time, read as an array of one,
            // and `nth` then repeats it. The error note speaks of "times" because its index counts
            // pairs and not the elements of one array.
            const std::vector<vorn::Time> at_target =
                stampsFromArray(target_times, "target_times", true);
            const std::vector<vorn::Time> at_source =
                stampsFromArray(source_times, "source_times", true);
            return runBatch(pairedLength(at_target, at_source), matrices, "times", [&](size_t i) {
              return b.lookupTransform(target.value, nth(at_target, i), source.value,
                                       nth(at_source, i), fixed_frame.value);
            });
          },
          py::arg("target"), py::arg("target_times"), py::arg("source"), py::arg("source_times"),
          py::arg("fixed_frame"), py::kw_only(), py::arg("matrices") = false,
          R"doc(The fixed-frame lookup for every pair of times: target_times and
source_times (N,) each, or one of them a single time for all.)doc")
      .def(
          "can_transform",
          [](const BufferSelf& self, const Name& target, const Name& source, const StampArg& time) {
            std::string error;
            // `error` carries the explanation to the caller, while the scope catches what the
            // library logs during the check, such as a malformed name. The pair becomes a Python
            // tuple.
            LogScope log;
            const bool possible =
                self.buffer->canTransform(target.value, source.value, time.stamp(), &error);
            log.deliver();
            return std::make_pair(possible, error);
          },
          py::arg("target"), py::arg("source"), py::arg("time") = robot::Time(),
          "(True, '') when lookup_transform would succeed, else (False, the explanation).")
      .def(
          "can_transform",
          [](const BufferSelf& self, const Name& target, const StampArg& target_time,
             const Name& source, const StampArg& source_time, const Name& fixed_frame) {
            std::string error;
            LogScope log;
            const bool possible =
                self.buffer->canTransform(target.value, target_time.stamp(), source.value,
                                          source_time.stamp(), fixed_frame.value, &error);
            log.deliver();
            return std::make_pair(possible, error);
          },
          py::arg("target"), py::arg("target_time"), py::arg("source"), py::arg("source_time"),
          py::arg("fixed_frame"), "The same question for the fixed-frame lookup.")
      .def(
          "wait_for_transform",
          [](BufferCore& b, const Name& target, const Name& source, const StampArg& time,
             const SpanArg& timeout) {
            // Spans filing, waiting and the final check, all on this thread. If Ctrl-C or an error
            // ends the wait, `deliver` is skipped and the collected lines go to the logger instead
            // of hiding the exception behind a warning.
            LogScope log;
            const bool possible =
                waitForTransform(b, target.value, source.value, time.stamp(), timeout.value);
            log.deliver();
            return possible;
          },
          py::arg("target"), py::arg("source"), py::arg("time"), py::arg("timeout"),
          R"doc(Waits up to `timeout` (seconds or a Duration) until lookup_transform(target,
source, time) can succeed: True then, False when the timeout passes or the time falls out of the
window. Other threads, and set_transform from them, run meanwhile: the GIL is released.)doc")
      .def("clear", &BufferCore::clear, py::call_guard<py::gil_scoped_release>(),
           "Empties every time-varying history; frames and static transforms stay.")
      .def("all_frames_as_string", &BufferCore::allFramesAsString,
           "One line 'Frame <child> exists with parent <parent>.' per frame with a history.")
      .def(
          "all_frames_as_yaml",
          [](const BufferCore& b, std::optional<double> current_time) {
            // Tests whether a time was given, not its value: None selects the report without
            // delays, while 0.0 is a real time and selects the one with them.
            return current_time ? b.allFramesAsYAML(*current_time) : b.allFramesAsYAML();
          },
          py::arg("current_time") = py::none(),
          "Per child frame: parent, broadcaster, rate, newest and oldest data and length; with "
          "`current_time` (seconds) also the delay.")
      .def(
          "all_frames_as_dot",
          [](const BufferCore& b, std::optional<double> current_time) {
            return current_time ? b._allFramesAsDot(*current_time) : b._allFramesAsDot();
          },
          py::arg("current_time") = py::none(), "The frame graph in the DOT language.")
      .def(
          "frames",
          [](const BufferCore& b) {
            std::vector<std::string> names;
            b._getFrameStrings(names);
            return names;
          },
          "Every frame name, in order of first appearance.")
      .def(
          "frame_exists",
          [](const BufferCore& b, const Name& frame) { return b._frameExists(frame.value); },
          py::arg("frame"), "Whether the name is registered exactly as given.")
      .def(
          "parent",
          [](const BufferCore& b, const Name& frame,
             const StampArg& time) -> std::optional<std::string> {
            std::string parent;
            // False from the buffer becomes None in Python, so the caller can tell a frame without
            // a parent at that time from a name.
            if (!b._getParent(frame.value, time.stamp(), parent)) return std::nullopt;
            return parent;
          },
          py::arg("frame"), py::arg("time") = robot::Time(),
          "The frame's parent at `time`, None for a frame without data then.")
      .def(
          "chain",
          [](const BufferCore& b, const Name& target, const StampArg& target_time,
             const Name& source, const StampArg& source_time, const Name& fixed_frame) {
            std::vector<std::string> frames;
            b._chainAsVector(target.value, target_time.stamp(), source.value, source_time.stamp(),
                             fixed_frame.value, frames);
            return frames;
          },
          py::arg("target"), py::arg("target_time"), py::arg("source"), py::arg("source_time"),
          py::arg("fixed_frame"), "The frames the fixed-frame lookup passes, source first.")
      .def(
          "add_transformable_callback",
          [](BufferCore& b, py::function callback) {
            refuseInsideRequestCallback(b, "add_transformable_callback");
            // Wrapped while the GIL is held, as the `PyCallable` constructor requires. From then
            // on copies share one reference count in C++, so the buffer may copy the callback
            // without the GIL.
            const PyCallable call(std::move(callback));
            // Serves only as an identity for `refuseInsideRequestCallback` and is never
            // dereferenced, so the stored callback does not keep the buffer alive.
            const BufferCore* self = &b;
            vorn::RequestCallback wrapped =
                [call, self](uint64_t request, const std::string& target, const std::string& source,
                             vorn::Time time, vorn::TransformableResult result) {
                  // Remembers the previous marker because callbacks can nest: a callback of buffer
                  // A may insert into buffer B and set off one of B's. When B's returns, the
                  // marker names A again. `Restore` does this in its destructor, so it also
                  // happens when the Python function raises.
                  const BufferCore* outer = t_buffer_in_request_callback;
                  t_buffer_in_request_callback = self;
                  struct Restore {
                    const BufferCore* outer;
                    ~Restore() { t_buffer_in_request_callback = outer; }
                  } restore{outer};
                  // The time is passed on as the time library's type, which is the one bound as
                  // `vorn.Time`. `PyCallable` takes the GIL itself, since the inserting thread has
                  // released it by now.
                  call(request, target, source, toRobotTime(time), result);
                };
            // Declared after `wrapped`, so it is destroyed first and the GIL is back before the
            // local callback objects go away. Registration itself may have to wait for the
            // buffer's locks.
            py::gil_scoped_release release;
            return b.addTransformableCallback(wrapped);
          },
          py::arg("callback"),
          R"doc(Registers callback(request, target, source, time, result) and returns its
handle. It runs on the inserting thread, with the GIL and the buffer's request locks held: it
may look up, but not insert or file requests on this buffer (RuntimeError).)doc")
      .def(
          "remove_transformable_callback",
          [](BufferCore& b, uint32_t handle) {
            refuseInsideRequestCallback(b, "remove_transformable_callback");
            py::gil_scoped_release release;
            b.removeTransformableCallback(handle);
          },
          py::arg("handle"), "Forgets the callback and drops its waiting requests.")
      .def(
          "add_transformable_request",
          [](BufferCore& b, uint32_t callback, const Name& target, const Name& source,
             const StampArg& time) {
            // The refusal has to come before the call into the buffer: once the thread waits for a
            // lock that it already holds, no error can be raised any more.
            refuseInsideRequestCallback(b, "add_transformable_request");
            py::gil_scoped_release release;
            return b.addTransformableRequest(callback, target.value, source.value, time.stamp());
          },
          py::arg("callback"), py::arg("target"), py::arg("source"), py::arg("time"),
          R"doc(Asks the callback `callback` to be told when lookup_transform(target, source,
time) can succeed. Returns 0 when it can now, 2**64 - 1 when the time is already too old, else
the request's handle.)doc")
      .def(
          "cancel_transformable_request",
          [](BufferCore& b, uint64_t handle) {
            refuseInsideRequestCallback(b, "cancel_transformable_request");
            py::gil_scoped_release release;
            b.cancelTransformableRequest(handle);
          },
          py::arg("handle"), "Drops the waiting request without calling back.")
      .def(
          "add_transforms_changed_listener",
          [](BufferCore& b, py::function listener) {
            refuseInsideRequestCallback(b, "add_transforms_changed_listener");
            const PyCallable call(std::move(listener));
            py::gil_scoped_release release;
            // Sets no marker, unlike the request callbacks, because listeners run without the
            // buffer's locks and may insert. The lambda holds its own copy of `call`, which keeps
            // the Python function alive for as long as the slot exists.
            return ListenerConnection{b._addTransformsChangedListener([call] { call(); })};
          },
          py::arg("listener"),
          R"doc(Calls listener() after every accepted insertion, with the GIL held and no lock
of the buffer: it may call anything, set_transform included. Returns its connection.)doc")
      .def(
          "remove_transforms_changed_listener",
          [](BufferCore& b, const ListenerConnection& connection) {
            refuseInsideRequestCallback(b, "remove_transforms_changed_listener");
            py::gil_scoped_release release;
            b._removeTransformsChangedListener(connection.connection);
          },
          py::arg("connection"), "Disconnects the listener.");
  FastLookup::install(buffer);
}

}  // namespace vorn_python
