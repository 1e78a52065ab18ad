// The C++ baselines of the Python benchmarks (python/bench/), in the extension so that both
// sides of each ratio run in the same process on the same buffer.
#include <pybind11/stl.h>

#include <chrono>
#include <utility>

#include "arrays.h"
#include "bindings.h"

namespace vorn_python {

namespace {

using Clock = std::chrono::steady_clock;

// The steady clock does not jump when the system time is adjusted, so the difference cannot be
// negative.
double secondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

void bindBenchBaselines(py::module_& m) {
  py::module_ bench = m.def_submodule(
      "_bench", "C++ loops the Python benchmarks compare against; not part of the interface.");
  bench.def(
      "lookup_loop",
      [](const vorn::BufferCore& buffer, const Name& target, const Name& source, py::handle times) {
        // Reading the Python array needs the GIL, so it is done before the release and outside the
        // measured time.
        const std::vector<vorn::Time> stamps = stampsFromArray(times, "times");
        // Sized in advance, so the loop measures lookups and storing results, not the growth of
        // the vector.
        std::vector<vorn::TransformMsg> results(stamps.size());
        py::gil_scoped_release release;
        const Clock::time_point start = Clock::now();
        // A lookup that throws ends the measurement; the GIL is taken back during unwinding and
        // the error reaches the caller.
        for (size_t i = 0; i < stamps.size(); ++i) {
          results[i] = buffer.lookupTransform(target.value, source.value, stamps[i]).transform;
        }
        return secondsSince(start);
      },
      py::arg("buffer"), py::arg("target"), py::arg("source"), py::arg("times"),
      "Seconds a plain C++ loop of lookupTransform takes over `times`, keeping every result.");
  bench.def(
      "repeat_lookup",
      [](const vorn::BufferCore& buffer, const Name& target, const Name& source,
         const StampArg& time, size_t repetitions) {
        py::gil_scoped_release release;
        // Summing one component and returning the sum gives each lookup a visible use, so the
        // calls cannot be dropped as dead work. With no repetitions it stays 0.0.
        double sink = 0.0;
        const Clock::time_point start = Clock::now();
        for (size_t i = 0; i < repetitions; ++i) {
          sink += buffer.lookupTransform(target.value, source.value, time.stamp())
                      .transform.translation.x;
        }
        // Read before the result pair is built, to keep that out of the time.
        const double elapsed = secondsSince(start);
        return std::make_pair(elapsed, sink);
      },
      py::arg("buffer"), py::arg("target"), py::arg("source"), py::arg("time"),
      py::arg("repetitions"),
      "(seconds, checksum) of `repetitions` calls of lookupTransform from C++.");
}

}  // namespace vorn_python
