"""vorn.Time and vorn.Duration: exact nanoseconds, numpy round trips, the library's range errors."""

import math

import numpy as np
import pytest

import vorn

LAST_TIME_NS = 4294967295 * 10**9 + 999999999
FIRST_DURATION_NS = -2147483648 * 10**9
LAST_DURATION_NS = 2147483647 * 10**9 + 999999999


@pytest.mark.parametrize(
    "made, nanoseconds",
    [
        (lambda: vorn.Time(), 0),
        (lambda: vorn.Time(1.5), 1_500_000_000),
        (lambda: vorn.Time(7), 7_000_000_000),
        (lambda: vorn.Time(0.9999999996), 1_000_000_000),  # rounds to the nearest nanosecond
        (lambda: vorn.Time(np.float32(0.5)), 500_000_000),
        (lambda: vorn.Time(nanoseconds=LAST_TIME_NS), LAST_TIME_NS),
        (lambda: vorn.Time.from_datetime64(np.datetime64(3, "s")), 3_000_000_000),
        (lambda: vorn.Time.from_datetime64(np.datetime64("2000", "Y")), 946_684_800 * 10**9),
        (lambda: vorn.Time.from_datetime64(np.datetime64("1970-03", "M")), 59 * 86_400 * 10**9),
        (lambda: vorn.Time.from_datetime64(np.array([4], "datetime64[25s]")[0]), 100 * 10**9),
        (lambda: vorn.Time.from_datetime64(np.datetime64(5_999, "ps")), 5),
        (lambda: vorn.Duration(-0.5), -500_000_000),
        (lambda: vorn.Duration(nanoseconds=FIRST_DURATION_NS), FIRST_DURATION_NS),
        (lambda: vorn.Duration.from_timedelta64(np.timedelta64(-2, "ms")), -2_000_000),
        (lambda: vorn.Duration.from_timedelta64(np.timedelta64(-1, "ps")), -1),
    ],
    ids=["zero", "seconds", "int seconds", "rounding", "numpy float", "last time", "datetime64",
         "years", "months", "unit multiple", "picoseconds round down", "negative span",
         "first span", "timedelta64", "negative picoseconds round down"],
)
def test_values_keep_exact_nanoseconds(made, nanoseconds):
    assert made().nanoseconds == nanoseconds


@pytest.mark.parametrize("nanoseconds", [0, 1, 1_500_000_001, LAST_TIME_NS])
def test_time_round_trips_through_datetime64_over_the_whole_range(nanoseconds):
    t = vorn.Time(nanoseconds=nanoseconds)
    as_numpy = t.to_datetime64()
    assert as_numpy == np.datetime64(nanoseconds, "ns")
    assert vorn.Time.from_datetime64(as_numpy) == t
    assert (t.sec, t.nsec) == divmod(nanoseconds, 10**9)


@pytest.mark.parametrize("nanoseconds", [FIRST_DURATION_NS, -1, 0, LAST_DURATION_NS])
def test_duration_round_trips_through_timedelta64_over_the_whole_range(nanoseconds):
    d = vorn.Duration(nanoseconds=nanoseconds)
    assert vorn.Duration.from_timedelta64(d.to_timedelta64()) == d
    assert d.to_timedelta64() == np.timedelta64(nanoseconds, "ns")


@pytest.mark.parametrize(
    "make, error, message",
    [
        (lambda: vorn.Time(-1e-9), ValueError, "Time cannot be negative."),
        (lambda: vorn.Time(math.nan), ValueError, "Time has to be finite."),
        (lambda: vorn.Time(math.inf), ValueError, "Time has to be finite."),
        (lambda: vorn.Time(2.0**32), OverflowError, "Time is out of dual 32-bit range"),
        (lambda: vorn.Time(2.0**63), OverflowError, "Time is out of 64-bit integer range"),
        (lambda: vorn.Time(nanoseconds=-1), ValueError, "Time cannot be negative."),
        (lambda: vorn.Time(nanoseconds=LAST_TIME_NS + 1), OverflowError,
         "Time is out of dual 32-bit range"),
        (lambda: vorn.Time(nanoseconds=2**80), OverflowError, "Time is out of dual 32-bit range"),
        (lambda: vorn.Time.MAX + vorn.Duration(nanoseconds=1), OverflowError,
         "Time is out of dual 32-bit range"),
        (lambda: vorn.Time.ZERO - vorn.Duration(nanoseconds=1), OverflowError,
         "Time is out of dual 32-bit range"),
        (lambda: vorn.Time.from_datetime64(np.datetime64("NaT")), ValueError,
         "Time has to be finite."),
        (lambda: vorn.Time.from_datetime64(np.datetime64(-1, "ns")), ValueError,
         "Time cannot be negative."),
        # Past what datetime64[ns] holds, where numpy's own conversion wraps around.
        (lambda: vorn.Time.from_datetime64(np.datetime64("2600-01-01", "s")), OverflowError,
         "Time is out of 64-bit integer range"),
        (lambda: vorn.Time.from_datetime64(np.datetime64("1500-01-01", "D")), OverflowError,
         "Time is out of 64-bit integer range"),
        (lambda: vorn.Time.from_datetime64(np.datetime64(10**6, "Y")), OverflowError,
         "Time is out of 64-bit integer range"),
        (lambda: vorn.Time.from_datetime64(np.datetime64("2200-01-01", "s")), OverflowError,
         "Time is out of dual 32-bit range"),
        (lambda: vorn.Duration.from_timedelta64(np.timedelta64(10**12, "s")), OverflowError,
         "Duration is out of 64-bit integer range"),
        (lambda: vorn.Duration(math.nan), ValueError, "Duration has to be finite."),
        (lambda: vorn.Duration(2.0**31), OverflowError, "Duration is out of dual 32-bit range"),
        (lambda: vorn.Duration(nanoseconds=LAST_DURATION_NS + 1), OverflowError,
         "Duration is out of dual 32-bit range"),
        (lambda: -vorn.Duration.MIN, OverflowError, "Duration is out of dual 32-bit range"),
        (lambda: vorn.Duration.MAX * 2.0, OverflowError, "Duration is out of dual 32-bit range"),
        (lambda: vorn.Time.MAX - vorn.Time.ZERO, OverflowError,
         "Duration is out of dual 32-bit range"),
    ],
)
def test_range_errors_carry_the_library_text(make, error, message):
    with pytest.raises(error) as raised:
        make()
    assert str(raised.value) == message


def test_seconds_and_nanoseconds_are_one_or_the_other():
    with pytest.raises(TypeError):
        vorn.Time(1.0, nanoseconds=1)


def test_arithmetic_and_comparison_are_exact():
    t = vorn.Time(nanoseconds=1_000_000_001)
    step = vorn.Duration(nanoseconds=999_999_999)
    assert (t + step).nanoseconds == 2_000_000_000
    assert (step + t) == t + step
    assert (t - step).nanoseconds == 2
    assert (t - vorn.Time(2.0)).nanoseconds == -999_999_999
    assert (-step).nanoseconds == -999_999_999
    assert (step * 2.0).nanoseconds == 1_999_999_998
    assert 2.0 * step == step * 2.0
    assert vorn.Time(1.0) < t <= t < vorn.Time(2.0)
    assert sorted([vorn.Time(3.0), vorn.Time(1.0), vorn.Time(2.0)])[0] == vorn.Time(1.0)
    assert len({vorn.Time(1.5), vorn.Time(nanoseconds=1_500_000_000)}) == 1
    assert vorn.Time(1.0) != vorn.Duration(1.0)


def test_text_forms():
    t = vorn.Time(nanoseconds=1_000_000_005)
    assert str(t) == "1.000000005"
    assert repr(t) == "vorn.Time(nanoseconds=1000000005)"
    assert eval(repr(t), {"vorn": vorn}) == t
    assert str(vorn.Duration(-0.5)) == "-0.500000000"
    assert vorn.Time(2.25).to_sec() == 2.25
    assert vorn.Duration(-0.25).to_sec() == -0.25
    assert vorn.Time().is_zero() and not vorn.Time.MIN.is_zero()
