// The library's log lines in Python: see LogScope in bindings.h.
//
// The library logs through console_bridge from whichever thread does the work, at times with
// one of the buffer's locks held (a refused insertion is logged under the registry lock), so
// the output handler never takes the GIL: a thread holding the GIL while it waits for that
// lock would never let it go. The handler only files each line, either with the LogScope of
// its thread (a binding call in progress, which warns once it has the GIL back) or in the
// backlog of lines nobody's call caused, which Python's main thread drains at its next chance
// through a pending call, and so does every LogScope on leaving.
//
// Both are bounded: a call, or the backlog between two drains, keeps its first kMaxLines lines
// and counts the rest, so a flood of refusals costs neither memory nor output without bound.
#include <console_bridge/console.h>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bindings.h"

namespace vorn_python {

namespace {

constexpr size_t kMaxLines = 100;

// vorn.TransformWarning, and logging.getLogger("vorn"), kept for the process's life.
PyObject* g_warning = nullptr;
py::object* g_logger = nullptr;

thread_local LogScope* t_scope = nullptr;

// A console_bridge level as TransformWarning.level names it and as Python's logging numbers it.
struct Level {
  const char* name;
  int logging;
};

Level levelOf(console_bridge::LogLevel level) {
  switch (level) {
    case console_bridge::CONSOLE_BRIDGE_LOG_DEBUG:
      return {"debug", 10};
    case console_bridge::CONSOLE_BRIDGE_LOG_INFO:
      return {"info", 20};
    case console_bridge::CONSOLE_BRIDGE_LOG_WARN:
      return {"warning", 30};
    default:
      return {"error", 40};
  }
}

// Lines logged on library threads, between two drains.
class Backlog {
 public:
  void add(console_bridge::LogLevel level, const std::string& text) {
    LogLines line;
    line.add(level, text);
    add(line);
  }

  void add(const LogLines& lines) {
    bool schedule = false;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      for (const LogLines::Line& line : lines.kept) lines_.add(line.level, line.text);
      lines_.dropped += lines.dropped;
      schedule = !scheduled_;
      scheduled_ = true;
      waiting_.store(true);
    }
    // Outside the lock, which the drain that the call runs takes.
    if (schedule && Py_IsInitialized() && Py_AddPendingCall(&Backlog::pendingDrain, this) != 0) {
      // The interpreter's queue of pending calls is full; the next LogScope drains instead.
      const std::lock_guard<std::mutex> lock(mutex_);
      scheduled_ = false;
    }
  }

  // Sends the lines to the `vorn` logger; the caller holds the GIL. An error the logging
  // machinery raises is reported as unraisable: it must not surface in unrelated code.
  void drain() {
    if (!waiting_.load()) return;
    LogLines lines;
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      std::swap(lines, lines_);
      scheduled_ = false;
      waiting_.store(false);
    }
    try {
      for (const LogLines::Line& line : lines.kept) {
        g_logger->attr("log")(levelOf(line.level).logging, "%s", line.text);
      }
      if (lines.dropped > 0) {
        g_logger->attr("warning")("%d more lines of the library's log were dropped", lines.dropped);
      }
    } catch (py::error_already_set& error) {
      error.discard_as_unraisable("vorn: logging a library log line");
    }
  }

 private:
  static int pendingDrain(void* backlog) {
    static_cast<Backlog*>(backlog)->drain();
    return 0;
  }

  std::mutex mutex_;
  LogLines lines_;
  bool scheduled_ = false;
  std::atomic<bool> waiting_{false};
};

Backlog& backlog() {
  static Backlog* instance = new Backlog();
  return *instance;
}

// Files each line with the LogScope of its thread, else in the backlog; no GIL needed.
class PythonOutput : public console_bridge::OutputHandler {
 public:
  void log(const std::string& text, console_bridge::LogLevel level, const char* /*filename*/,
           int /*line*/) override {
    if (t_scope != nullptr) {
      t_scope->keep(level, text);
    } else {
      backlog().add(level, text);
    }
  }
};

// Puts the handler that was in place before back, once the interpreter is leaving, and logs
// what is left: later lines (static destructors, threads still running) go where they went
// before the module was imported.
void uninstall(PythonOutput* output, console_bridge::OutputHandler* previous) {
  if (console_bridge::getOutputHandler() == output) console_bridge::useOutputHandler(previous);
  backlog().drain();
}

}  // namespace

void LogLines::add(console_bridge::LogLevel level, const std::string& text) {
  if (kept.size() < kMaxLines) {
    kept.push_back({level, text});
  } else {
    ++dropped;
  }
}

LogScope::LogScope() : outer_(t_scope) { t_scope = this; }

LogScope::~LogScope() {
  t_scope = outer_;
  // Left undelivered when the call raised: logged rather than lost.
  if (!lines_.kept.empty()) backlog().add(lines_);
}

void LogScope::keep(console_bridge::LogLevel level, const std::string& text) {
  lines_.add(level, text);
}

void LogScope::deliver() {
  t_scope = outer_;
  LogLines lines;
  std::swap(lines, lines_);
  for (const LogLines::Line& line : lines.kept) warn(line.level, line.text);
  if (lines.dropped > 0) {
    warn(console_bridge::CONSOLE_BRIDGE_LOG_WARN,
         std::to_string(lines.dropped) + " more lines of the library's log were dropped");
  }
  backlog().drain();
}

void LogScope::warn(console_bridge::LogLevel level, const std::string& text) {
  static const py::object* warn = new py::object(py::module_::import("warnings").attr("warn"));
  py::object warning = py::reinterpret_borrow<py::object>(g_warning)(text);
  warning.attr("level") = levelOf(level).name;
  // At the default stack level the warning points at the Python line that made the call: the
  // binding itself has no Python frame. Made an error by the warning filters, it raises here.
  (*warn)(warning);
}

void bindLogOutput(py::module_& m) {
  g_warning = PyErr_NewExceptionWithDoc(
      "vorn._vorn.TransformWarning",
      "A line of the library's log caused by the call that warns: a refused transform, a "
      "malformed frame name. Its text is the library's; `level` is 'error' or 'warning'.",
      PyExc_UserWarning, nullptr);
  if (g_warning == nullptr) throw py::error_already_set();
  m.attr("TransformWarning") = py::reinterpret_borrow<py::object>(g_warning);
  g_logger = new py::object(py::module_::import("logging").attr("getLogger")("vorn"));

  static PythonOutput* output = new PythonOutput();
  console_bridge::OutputHandler* previous = console_bridge::getOutputHandler();
  console_bridge::useOutputHandler(output);
  py::module_::import("atexit").attr("register")(
      py::cpp_function([previous] { uninstall(output, previous); }));
}

}  // namespace vorn_python
