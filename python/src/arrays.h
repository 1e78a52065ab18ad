// Array arguments of the extension: shapes checked, dtypes converted, non-contiguous input copied.
//
// Every error names the argument and the shape it must have, numpy style: "translations must
// have shape (N, 3), got (4,)" (ValueError), "points must be float32 or float64 with shape
// (N, 3), got int64" (TypeError). Lists and tuples are accepted wherever an array is. Reals are
// integers of any size and floats of at most 64 bits: float128 is refused (TypeError) rather
// than rounded to float64 behind the caller's back.
#ifndef VORN_PYTHON_ARRAYS_H
#define VORN_PYTHON_ARRAYS_H

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "bindings.h"

namespace vorn_python {

// numpy.asarray(value): an array of anything numpy reads as one.
py::array asArray(py::handle value);

// What numpy's datetime64 and timedelta64 hold for "not a time".
constexpr int64_t kNaT = std::numeric_limits<int64_t>::min();

// numpyNanoseconds(values, out_of_range): every element of `values`, a numpy datetime64 or
// timedelta64 array of any unit, as int64 nanoseconds since the epoch (or in the span), flat in
// C order; NaT stays kNaT, and units below a nanosecond round down, as numpy's do. numpy's own
// conversion to nanoseconds wraps silently past int64 (for datetimes, before 1677 and after
// 2262); such a value raises OverflowError with the message `out_of_range` instead.
std::vector<int64_t> numpyNanoseconds(const py::array& values, const char* out_of_range);

// C-contiguous float64 rows, the form the batch loops read.
using DoubleRows = py::array_t<double, py::array::c_style>;

// "(2, 3)", "(5,)": an array's shape as numpy prints it.
std::string shapeText(const py::array& array);

// realRows(value, name, columns, rows): `value` as float64 of shape (rows, columns), converted
// from any real dtype and copied when not C-contiguous; `rows` < 0 accepts any number of rows.
DoubleRows realRows(py::handle value, const char* name, py::ssize_t columns, py::ssize_t rows = -1);

// readVector(value, name, out, n): the n reals of a sequence or array of shape (n,) into `out`.
// Lists and tuples of numbers are read directly, without an array in between.
void readVector(py::handle value, const char* name, double* out, py::ssize_t n);

// stampsFromArray(value, name): the stamps of an array of shape (N,), float or int seconds or
// numpy.datetime64 (read exactly in nanoseconds), with the time library's range errors. With
// `single_ok` a single time (shape ()) is taken for an array of one.
std::vector<vorn::Time> stampsFromArray(py::handle value, const char* name, bool single_ok = false);

}  // namespace vorn_python

#endif  // VORN_PYTHON_ARRAYS_H
