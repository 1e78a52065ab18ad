// The extension module vorn._vorn; the package vorn re-exports everything public in it.
#include "bindings.h"

PYBIND11_MODULE(_vorn, m) {
  m.doc() =
      "Time-stamped transforms between named frames: the C++ library vorn with numpy arrays in "
      "and out.";
  vorn_python::bindErrors(m);
  vorn_python::bindLogOutput(m);
  vorn_python::bindTime(m);
  vorn_python::bindBuffer(m);
  vorn_python::bindClouds(m);
#ifdef VORN_PYTHON_RECORDING
  vorn_python::bindRecording(m);
#endif
  vorn_python::bindBenchBaselines(m);
}
