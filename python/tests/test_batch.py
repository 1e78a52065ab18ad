"""Whole arrays at once: set_transforms, lookup_transforms (both forms) and transform_points."""

import math

import numpy as np
import pytest

import vorn


def turn_about_z(angles):
    return np.stack([np.zeros_like(angles), np.zeros_like(angles), np.sin(angles / 2),
                     np.cos(angles / 2)], axis=1)


@pytest.fixture
def buffer():
    """world -> base: a turning, climbing trajectory of 11 samples over 1 s; base -> arm moving
    over 0.5 s; base -> tool (through arm) static."""
    b = vorn.Buffer()
    stamps = np.linspace(10.0, 11.0, 11)
    angles = np.linspace(0.0, math.pi, 11)
    translations = np.stack([np.cos(angles), np.sin(angles), np.linspace(0, 1, 11)], axis=1)
    assert b.set_transforms("world", "base", stamps, translations, turn_about_z(angles)).all()
    assert b.set_transforms("base", "arm", [10.0, 10.5, 11.0], [[0, 0, 1], [0, 0.5, 1], [0, 1, 1]],
                            turn_about_z(np.array([0.0, 1.0, 2.0]))).all()
    assert b.set_transform("arm", "tool", 0.0, [0.2, 0.0, 0.0], [0, 0, 0, 1], static=True)
    return b


TIMES = np.concatenate([[10.0, 11.0], np.random.default_rng(7).uniform(10.0, 11.0, 200)])


def test_lookup_transforms_equals_single_lookups_exactly(buffer):
    translations, rotations, matrices = buffer.lookup_transforms("world", "tool", TIMES,
                                                                 matrices=True)
    assert translations.shape == (len(TIMES), 3)
    assert rotations.shape == (len(TIMES), 4)
    assert matrices.shape == (len(TIMES), 4, 4)
    for i, t in enumerate(TIMES):
        single = buffer.lookup_transform("world", "tool", t)
        assert np.array_equal(translations[i], single.translation), i
        assert np.array_equal(rotations[i], single.rotation), i
        assert np.array_equal(matrices[i], single.matrix()), i


def test_times_may_be_datetime64_and_zero(buffer):
    nanoseconds = (TIMES * 1e9).round().astype(np.int64)
    by_seconds, _ = buffer.lookup_transforms("world", "tool", nanoseconds / 1e9)
    by_numpy, _ = buffer.lookup_transforms("world", "tool", nanoseconds.astype("datetime64[ns]"))
    assert np.array_equal(by_seconds, by_numpy)
    by_time, _ = buffer.lookup_transforms("world", "tool", [vorn.Time(t) for t in TIMES])
    assert np.array_equal(by_seconds, by_time)
    latest, _ = buffer.lookup_transforms("world", "tool", [0.0])
    assert np.array_equal(latest[0], buffer.lookup_transform("world", "tool").translation)


def test_fixed_frame_batch_equals_single_lookups(buffer):
    source_times = TIMES[:20]
    translations, rotations = buffer.lookup_transforms("tool", 11.0, "tool", source_times, "world")
    for i, t in enumerate(source_times):
        single = buffer.lookup_transform("tool", 11.0, "tool", t, "world")
        assert np.array_equal(translations[i], single.translation), i
        assert np.array_equal(rotations[i], single.rotation), i
    pairwise, _ = buffer.lookup_transforms("tool", source_times, "tool", source_times, "world")
    np.testing.assert_allclose(pairwise, 0.0, atol=1e-12)
    with pytest.raises(ValueError, match=r"target_times \(3,\) and source_times \(2,\)"):
        buffer.lookup_transforms("tool", [10, 10.5, 11], "tool", [10, 11], "world")


def test_the_first_failing_time_raises_and_names_its_index(buffer):
    with pytest.raises(vorn.ExtrapolationException) as raised:
        buffer.lookup_transforms("world", "tool", [10.5, 10.6, 12.0, 13.0])
    single_message = str(pytest.raises(vorn.ExtrapolationException, buffer.lookup_transform,
                                       "world", "tool", 12.0).value)
    assert str(raised.value) == single_message
    assert raised.value.__notes__ == ["raised for times[2]"]
    with pytest.raises(vorn.LookupException):
        buffer.lookup_transforms("world", "nowhere", [10.5])


@pytest.mark.parametrize(
    "times, error, text",
    [
        (np.zeros((2, 2)), ValueError, "times must have shape (N,), got (2, 2)"),
        (["a", "b"], TypeError, "times must be seconds, vorn.Time or numpy.datetime64 with shape"),
        ([vorn.Time(1.0), "b"], TypeError, "times[1] must be seconds, vorn.Time or numpy.datetime64"),
        ([-1.0], ValueError, "Time cannot be negative."),
        (np.array([-1], "datetime64[ns]"), ValueError, "Time cannot be negative."),
        (np.array(["NaT"], "datetime64[ns]"), ValueError, "Time has to be finite."),
        ([2.0**32], OverflowError, "Time is out of dual 32-bit range"),
        (np.array(["2600-01-01"], "datetime64[s]"), OverflowError,
         "Time is out of 64-bit integer range"),
        (np.array([np.datetime64("2600-01-01", "s")], object), OverflowError,
         "Time is out of 64-bit integer range"),
        (np.ones(2, np.longdouble), TypeError,
         "times must be seconds, vorn.Time or numpy.datetime64 with shape (N,), got float128"),
    ],
    ids=["2-D", "strings", "objects", "negative", "negative datetime64", "NaT", "past the end",
         "past datetime64[ns]", "past datetime64[ns] as objects", "float128"])
def test_bad_times(buffer, times, error, text):
    with pytest.raises(error) as raised:
        buffer.lookup_transforms("world", "tool", times)
    assert text in str(raised.value)


def test_empty_batches():
    b = vorn.Buffer()
    assert b.set_transforms("a", "b", [], np.zeros((0, 3)), np.zeros((0, 4))).shape == (0,)
    translations, rotations = b.lookup_transforms("a", "a", [])
    assert translations.shape == (0, 3) and rotations.shape == (0, 4)


def test_set_transforms_reports_each_element_and_copies_strided_input():
    b = vorn.Buffer()
    everything = np.zeros((8, 7))
    everything[:, 6] = 1.0  # w
    everything[:, 0] = np.arange(8)
    everything[2, 6] = math.nan
    stamps = np.arange(4.0)
    with pytest.warns(vorn.TransformWarning, match="VELK_NAN_INPUT"):
        accepted = b.set_transforms("a", "b", stamps, everything[::2, 0:3], everything[::2, 3:7])
    assert accepted.dtype == np.bool_
    assert accepted.tolist() == [True, False, True, True]
    assert b.lookup_transform("a", "b", 3.0).translation.tolist() == [6.0, 0.0, 0.0]


def test_a_flood_of_refusals_warns_a_bounded_number_of_times():
    rotations = np.tile([0.0, 0.0, 0.0, 1.0], (250, 1))
    with pytest.warns(vorn.TransformWarning) as warned:
        accepted = vorn.Buffer().set_transforms("a", "a", np.arange(250.0), np.zeros((250, 3)),
                                                rotations)
    assert not accepted.any()
    assert len(warned) == 101
    assert str(warned[-1].message) == "150 more lines of the library's log were dropped"


@pytest.mark.parametrize(
    "translations, rotations, error, text",
    [
        (np.zeros((3, 2)), np.zeros((3, 4)), ValueError,
         "translations must have shape (3, 3), got (3, 2)"),
        (np.zeros((2, 3)), np.zeros((3, 4)), ValueError,
         "translations must have shape (3, 3), got (2, 3)"),
        (np.zeros((3, 3)), np.zeros(4), ValueError, "rotations must have shape (3, 4), got (4,)"),
        (np.zeros((3, 3), complex), np.zeros((3, 4)), TypeError,
         "translations must be real numbers with shape (3, 3), got complex128"),
        (np.zeros((3, 3)), np.zeros((3, 4), np.longdouble), TypeError,
         "rotations must be real numbers with shape (3, 4), got float128"),
    ],
    ids=["columns", "rows", "1-D rotations", "complex", "float128"])
def test_set_transforms_names_the_expected_shapes(translations, rotations, error, text):
    with pytest.raises(error) as raised:
        vorn.Buffer().set_transforms("a", "b", [1.0, 2.0, 3.0], translations, rotations)
    assert text in str(raised.value)


@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_transform_points_agrees_with_the_matrix(buffer, dtype):
    t = buffer.lookup_transform("world", "tool", 10.3)
    points = np.random.default_rng(1).normal(size=(100, 3)).astype(dtype)
    moved = vorn.transform_points(t, points)
    assert moved.dtype == dtype and moved.shape == (100, 3)
    m = t.matrix()
    expected = points.astype(np.float64) @ m[:3, :3].T + m[:3, 3]
    np.testing.assert_allclose(moved, expected, rtol=1e-6 if dtype == np.float32 else 1e-12,
                               atol=1e-6 if dtype == np.float32 else 1e-12)
    strided = np.asfortranarray(points)
    assert np.array_equal(vorn.transform_points(t, strided), moved)
    assert vorn.transform_points(t, points[:0]).shape == (0, 3)


@pytest.mark.parametrize(
    "points, error, text",
    [
        (np.zeros((4, 2)), ValueError, "points must have shape (N, 3), got (4, 2)"),
        (np.zeros(3), ValueError, "points must have shape (N, 3), got (3,)"),
        (np.zeros((4, 3), np.int64), TypeError,
         "points must be float32 or float64 with shape (N, 3), got int64"),
    ],
    ids=["columns", "1-D", "int64"])
def test_transform_points_names_the_expected_shape(points, error, text):
    with pytest.raises(error) as raised:
        vorn.transform_points(vorn.Transform(), points)
    assert text in str(raised.value)
