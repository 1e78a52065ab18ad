// The extension module vorn._vorn_dds, re-exported as vorn.dds: the C++ library vorn_dds.
//
// Every call that may block (waiting for discovery or acknowledgements, polling, stopping a
// receiver's thread) releases the GIL, and every wait wakes for Ctrl-C within 50 ms. A receiver's
// own thread runs without the GIL and takes it only to call Python: a request callback or listener
// of the buffer, or `on_batch`. Receivers still open when the interpreter exits are closed first,
// while their thread can still take the GIL to finish a call into Python.
#include <pybind11/chrono.h>
#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bindings.h"
#include "vorn_dds/vorn_dds.h"

namespace vorn_python {

namespace {

namespace dds = vorn::dds;

// Callers run this before they release the GIL, so a bad timeout is refused before any wait
// begins. A span of 0.5 s becomes 500000000 ns, and zero passes. The count always fits, because a
// Duration's seconds are 32-bit and the largest span is about 2.1e18 ns.
std::chrono::nanoseconds timeoutOf(const SpanArg& timeout) {
  // The sign is tested on the whole count, not on a field: -0.5 s is stored as sec -1, nsec
  // 500000000 and gives -500000000 here.
  if (timeout.value.toNSec() < 0) throw py::value_error("timeout must not be negative");
  return std::chrono::nanoseconds(timeout.value.toNSec());
}

// The longest a wait runs with the GIL released before it looks for Ctrl-C (and for a close
// from another thread): a signal handler of Python runs only on the main thread, with the GIL.
constexpr std::chrono::milliseconds kSignalSlice(50);

// waitInSlices(timeout, step[, stop]): calls `step(slice)` with the GIL released for slices of at
// most kSignalSlice until it returns true or `timeout` has passed (once at least); between slices
// a pending signal raises its exception (KeyboardInterrupt for Ctrl-C) and `stop()`, when given,
// ends the wait.
// True when `step` returned true.
template <typename Step, typename Stop = bool (*)()>
bool waitInSlices(
    std::chrono::nanoseconds timeout, Step step, Stop stop = [] { return false; }) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left =
        std::max(std::chrono::nanoseconds(0), std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                  deadline - std::chrono::steady_clock::now()));
    bool done = false;
    {
      py::gil_scoped_release release;
      done = step(std::min<std::chrono::nanoseconds>(left, kSignalSlice));
    }
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    if (done) return true;
    if (left <= kSignalSlice || stop()) return false;
  }
}

// A receiver that Python can close before it is collected, from any thread; closing stops its
// thread. Calls that block hold the C++ receiver through a reference of their own, so a close
// meanwhile only drops the receiver's: the last holder destroys it, always with the GIL
// released (its thread may be waiting for the GIL to finish a callback). From the receiving
// thread itself (inside on_batch, a listener or a request callback) close() raises
// RuntimeError: the thread cannot wait for itself to stop.
class Receiver {
 public:
  Receiver(vorn::BufferCore& buffer, dds::Domain& domain, dds::TransformReceiverOptions options) {
    py::gil_scoped_release release;
    receiver_ = std::shared_ptr<dds::TransformReceiver>(
        new dds::TransformReceiver(buffer, domain, std::move(options)), destroyWithoutGil);
  }

  // Collected on the receiving thread (a callback dropped the last reference), the receiver is
  // handed to a thread of its own to stop, since no thread can wait for itself.
  ~Receiver() {
    if (receiver_ && receiver_->isReceivingThread()) {
      open().erase(this);
      std::thread([receiver = std::move(receiver_)]() mutable { receiver.reset(); }).detach();
      return;
    }
    close();
  }

  void close() {
    if (!receiver_) return;
    if (receiver_->isReceivingThread()) {
      throw std::runtime_error(
          "close() from inside one of the receiver's own callbacks would wait for itself; "
          "return from the callback and close the receiver from another thread");
    }
    open().erase(this);
    receiver_.reset();
  }

  bool closed() const { return !receiver_; }

  // use(): a reference to the receiver for the length of one call.
  std::shared_ptr<dds::TransformReceiver> use() const {
    if (!receiver_) throw std::runtime_error("the receiver is closed");
    return receiver_;
  }

  // The receivers not closed yet; guarded by the GIL.
  static std::set<Receiver*>& open() {
    // Allocated once and never freed, so a Receiver destroyed late in process exit can still erase
    // itself from a live set.
    static auto* receivers = new std::set<Receiver*>();
    return *receivers;
  }

  // Separate from the constructor because the GIL stays released until the constructor's body
  // ends, and the set may be changed only with the GIL held.
  void registerOpen() { open().insert(this); }

 private:
  static void destroyWithoutGil(dds::TransformReceiver* receiver) {
    if (PyGILState_Check() != 0) {
      py::gil_scoped_release release;
      delete receiver;
    } else {
      delete receiver;
    }
  }

  std::shared_ptr<dds::TransformReceiver> receiver_;
};

// on_batch as the receiver calls it: the batch converted to Python with the GIL held.
// What both senders answer: their authority, and a wait until receivers are discovered.
template <typename Sender>
void addSenderQueries(py::class_<Sender>& sender_class) {
  sender_class
      .def_property_readonly("authority", &Sender::authority, "The authority every sample carries.")
      .def(
          "wait_for_receivers",
          [](const Sender& sender, size_t count, const SpanArg& timeout) {
            return waitInSlices(timeoutOf(timeout), [&](std::chrono::nanoseconds slice) {
              return sender.waitForReceivers(count, slice);
            });
          },
          py::arg("count"), py::arg("timeout"),
          "Waits up to `timeout` until `count` receivers are discovered; True when they are.");
}

// None gives an empty std::function, which leaves the receiver's on_batch unset.
std::function<void(const dds::ReceivedBatch&)> batchCallback(std::optional<py::function> on_batch) {
  if (!on_batch) return {};
  const PyCallable call(std::move(*on_batch));
  // The callable is captured by value because the closure outlives this function. It is invoked
  // without the GIL, both on the receiver's own thread and inside poll(), and takes no lock
  // itself: PyCallable has to do so before it touches Python.
  return [call](const dds::ReceivedBatch& batch) { call(batch); };
}

}  // namespace

}  // namespace vorn_python

PYBIND11_MODULE(_vorn_dds, m) {
  namespace py = pybind11;
  namespace dds = vorn::dds;
  using vorn_python::Name;
  using vorn_python::Receiver;
  using vorn_python::SpanArg;
  using vorn_python::timeoutOf;

  m.doc() = "Transforms across processes over DDS: the C++ library vorn_dds.";
  // Runs the bindings of the main module first. The buffer and transform types used below are not
  // registered here, and the translators that turn the library's errors into Python exceptions are
  // installed there too.
  py::module_::import("vorn._vorn");

  py::class_<dds::Domain>(m, "Domain", R"doc(
This process's participant in one DDS domain, shared by every sender and receiver made from it.

The id comes from the argument, else from the environment variable VORN_DOMAIN_ID, else 0; ids
run from 0 to 230. Cyclone DDS reads its own configuration from CYCLONEDDS_URI.
)doc")
      .def(py::init([](std::optional<uint32_t> domain_id) {
             // The optional id is already a plain C++ value, so nothing in this scope touches
             // Python. If joining fails, unwinding takes the GIL back before the exception is
             // translated.
             py::gil_scoped_release release;
             return dds::Domain(domain_id);
           }),
           py::arg("domain_id") = py::none(),
           "Joins the domain; ValueError for an id above 230 or a VORN_DOMAIN_ID that is not a "
           "number, RuntimeError when DDS refuses.")
      .def_property_readonly("id", &dds::Domain::id, "The domain id in use.");

  py::class_<dds::TransformSender> sender(m, "TransformSender", R"doc(
Writes time-varying transforms to the domain: each send is one numbered sample, which receivers
insert together. Reliable and volatile: a receiver hears what is sent while it listens. A send
never waits for a receiver: one that lags more than `depth` samples loses the oldest.
)doc");
  sender
      .def(py::init([](dds::Domain& domain, const Name& prefix, const Name& authority,
                       uint32_t depth, bool best_effort) {
             py::gil_scoped_release release;
             return std::make_unique<dds::TransformSender>(
                 domain,
                 dds::TransformSenderOptions{prefix.value, authority.value, depth, best_effort});
           }),
           py::arg("domain"), py::arg("prefix") = Name{""}, py::arg("authority") = Name{""},
           py::arg("depth") = 100, py::arg("best_effort") = false,
           "A writer on the topic `prefix` + 'vorn_transforms'; an empty authority is the "
           "process's name and id. It keeps its last `depth` samples for receivers that lag and "
           "never waits for them; best_effort=True sends each sample once (only best-effort "
           "receivers hear it).")
      .def("send", py::overload_cast<const vorn::TransformStampedMsg&>(&dds::TransformSender::send),
           py::arg("transform"), py::call_guard<py::gil_scoped_release>(),
           "Sends one transform as one sample.")
      .def("send",
           py::overload_cast<const std::vector<vorn::TransformStampedMsg>&>(
               &dds::TransformSender::send),
           py::arg("transforms"), py::call_guard<py::gil_scoped_release>(),
           "Sends all the transforms as one sample (nothing for an empty list).")
      .def(
          "wait_for_acknowledgements",
          [](const dds::TransformSender& sender, const SpanArg& timeout) {
            return vorn_python::waitInSlices(timeoutOf(timeout),
                                             [&](std::chrono::nanoseconds slice) {
                                               return sender.waitForAcknowledgements(slice);
                                             });
          },
          py::arg("timeout"),
          "Waits up to `timeout` until every receiver has acknowledged every sample sent; True "
          "when they have. send() itself never waits.");
  vorn_python::addSenderQueries(sender);

  py::class_<dds::StaticTransformSender> static_sender(m, "StaticTransformSender", R"doc(
Writes static transforms, each child frame an instance of its own that receivers starting later
still receive; sending a child again replaces that link.
)doc");
  static_sender
      .def(py::init([](dds::Domain& domain, const Name& prefix, const Name& authority) {
             py::gil_scoped_release release;
             return std::make_unique<dds::StaticTransformSender>(
                 domain, dds::StaticTransformSenderOptions{prefix.value, authority.value});
           }),
           py::arg("domain"), py::arg("prefix") = Name{""}, py::arg("authority") = Name{""},
           "A writer on the topic `prefix` + 'vorn_transforms_static'.")
      .def("send",
           py::overload_cast<const vorn::TransformStampedMsg&>(&dds::StaticTransformSender::send),
           py::arg("transform"), py::call_guard<py::gil_scoped_release>(),
           "Offers the transform as the link of its child frame.")
      .def("send",
           py::overload_cast<const std::vector<vorn::TransformStampedMsg>&>(
               &dds::StaticTransformSender::send),
           py::arg("transforms"), py::call_guard<py::gil_scoped_release>(),
           "Offers every link, one instance per child.");
  vorn_python::addSenderQueries(static_sender);

  py::class_<dds::ReceivedBatch>(m, "ReceivedBatch", "One received sample, as on_batch sees it.")
      .def_readonly("authority", &dds::ReceivedBatch::authority, "The sender's authority.")
      .def_readonly("is_static", &dds::ReceivedBatch::is_static, "From the static topic.")
      .def_readonly("receive_time_ns", &dds::ReceivedBatch::receive_time_ns,
                    "Wall clock at reception, nanoseconds since the Unix epoch.")
      .def_readonly("transforms", &dds::ReceivedBatch::transforms,
                    "Every transform of the sample as sent, refused ones included.")
      .def_readonly("sample_number", &dds::ReceivedBatch::sample_number,
                    "The sender's number of this sample, from 1; 0 for a static sample.");

  py::class_<dds::SenderStats>(m, "SenderStats", "What a receiver heard from one sender.")
      .def_readonly("authority", &dds::SenderStats::authority, "The sender's authority.")
      .def_readonly("samples", &dds::SenderStats::samples, "Samples received.")
      .def_readonly("transforms", &dds::SenderStats::transforms, "Transforms they carried.")
      .def_readonly("gaps", &dds::SenderStats::gaps,
                    "Samples never received: numbers missing between the first and the last "
                    "received (always 0 for a static sender).")
      .def_readonly("last_receive_time_ns", &dds::SenderStats::last_receive_time_ns,
                    "Wall clock of its last sample, nanoseconds since the Unix epoch.")
      .def_readonly("is_static", &dds::SenderStats::is_static, "A sender of static links.")
      .def_readonly("last_sample_number", &dds::SenderStats::last_sample_number,
                    "The highest sample number received; 0 for a static sender.")
      .def("__repr__", [](const dds::SenderStats& s) {
        return "SenderStats(authority=" + py::repr(py::str(s.authority)).cast<std::string>() +
               ", samples=" + std::to_string(s.samples) +
               ", transforms=" + std::to_string(s.transforms) + ", gaps=" + std::to_string(s.gaps) +
               ")";
      });

  // Python holds the wrapper, not the dds::TransformReceiver, so close() can destroy the C++
  // receiver while the Python object lives on and answers later calls with an error.
  py::class_<Receiver>(m, "TransformReceiver", R"doc(
Inserts every transform sent on the domain (both topics, with the prefix) into `buffer`.

By default it receives on a thread of its own, which holds no GIL while it waits and inserts; the
buffer's Python callbacks and listeners, and on_batch, run on that thread with the GIL taken for
them. What they raise is logged, and reception goes on. With own_thread=False nothing runs until
poll(). close() (or leaving a with block) stops the thread; the receiver keeps the buffer alive.
)doc")
      .def(py::init([](vorn::BufferCore& buffer, dds::Domain& domain, const Name& prefix,
                       bool own_thread, std::optional<py::function> on_batch, uint32_t depth,
                       bool best_effort) {
             auto receiver = std::make_unique<Receiver>(
                 buffer, domain,
                 dds::TransformReceiverOptions{prefix.value, own_thread,
                                               vorn_python::batchCallback(std::move(on_batch)),
                                               depth, best_effort});
             receiver->registerOpen();
             return receiver;
           }),
           py::arg("buffer"), py::arg("domain"), py::arg("prefix") = Name{""},
           py::arg("own_thread") = true, py::arg("on_batch") = py::none(), py::arg("depth") = 100,
           py::arg("best_effort") = false, py::keep_alive<1, 2>(),
           "Readers on both topics and, unless own_thread is False, the reception thread. The "
           "readers hold at most `depth` time-varying samples not yet inserted; past that the "
           "oldest are dropped and counted as gaps.")
      .def(
          "poll",
          [](Receiver& r, const SpanArg& timeout) {
            const std::shared_ptr<dds::TransformReceiver> receiver = r.use();
            std::size_t handled = 0;
            vorn_python::waitInSlices(
                timeoutOf(timeout),
                [&](std::chrono::nanoseconds slice) {
                  handled = receiver->poll(slice);
                  return handled > 0;
                },
                [&] { return r.closed(); });
            return handled;
          },
          py::arg("timeout"),
          "Waits up to `timeout` for data, inserts what was received and returns the number of "
          "samples; only with own_thread=False, and not from the receiver's own callbacks "
          "(RuntimeError). Ctrl-C ends the wait with KeyboardInterrupt.")
      .def(
          "wait_for_senders",
          [](Receiver& r, size_t count, const SpanArg& timeout) {
            const std::shared_ptr<dds::TransformReceiver> receiver = r.use();
            return vorn_python::waitInSlices(
                timeoutOf(timeout),
                [&](std::chrono::nanoseconds slice) {
                  return receiver->waitForSenders(count, slice);
                },
                [&] { return r.closed(); });
          },
          py::arg("count"), py::arg("timeout"),
          "Waits up to `timeout` until `count` senders are discovered; True when they are. "
          "Ctrl-C ends the wait with KeyboardInterrupt, a close() from another thread with "
          "False.")
      .def(
          "senders", [](Receiver& r) { return r.use()->senders(); },
          "What was heard from each sender: a list of SenderStats, one per sender.")
      .def("close", &Receiver::close,
           "Stops receiving, from any thread; what arrived before is inserted first (for at most "
           "50 ms). From inside the receiver's own callbacks it raises RuntimeError.")
      .def("__enter__", [](py::object self) { return self; })
      .def("__exit__", [](Receiver& r, py::args) { r.close(); });

  // Close what is still open while the interpreter can still serve the receivers' threads.
  py::module_::import("atexit").attr("register")(py::cpp_function([] {
    while (!Receiver::open().empty()) (*Receiver::open().begin())->close();
  }));
}
