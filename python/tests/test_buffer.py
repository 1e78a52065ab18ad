"""vorn.Buffer: insertion, single lookups, their errors, feasibility, reports and waiting."""

import math
import threading
import time
import warnings

import numpy as np
import pytest

import vorn

QUARTER_TURN = [0.0, 0.0, math.sqrt(0.5), math.sqrt(0.5)]
UNTURNED = [0.0, 0.0, 0.0, 1.0]


@pytest.fixture
def buffer():
    """world -> robot moving along x from 1 s to 3 s; robot -> sensor static, turned left."""
    b = vorn.Buffer(cache_time=10.0)
    assert b.set_transform("world", "robot", 1.0, [1.0, 0.0, 0.0], UNTURNED, authority="test")
    assert b.set_transform("world", "robot", 3.0, [3.0, 0.0, 0.0], UNTURNED, authority="test")
    assert b.set_transform("robot", "sensor", 0.0, [0.0, 1.0, 0.0], QUARTER_TURN, static=True)
    return b


def test_lookup_composes_and_interpolates(buffer):
    t = buffer.lookup_transform("world", "sensor", 2.0)
    assert isinstance(t, vorn.Transform)
    assert t.translation.shape == (3,) and t.rotation.shape == (4,)
    np.testing.assert_allclose(t.translation, [2.0, 1.0, 0.0])
    np.testing.assert_allclose(t.rotation, QUARTER_TURN)
    assert (t.parent, t.child, t.stamp) == ("world", "sensor", vorn.Time(2.0))
    # The matrix moves points as the transform does.
    m = t.matrix()
    assert m.shape == (4, 4)
    np.testing.assert_allclose(m @ [1.0, 0.0, 0.0, 1.0], [2.0, 2.0, 0.0, 1.0], atol=1e-12)
    np.testing.assert_allclose(m[3], [0, 0, 0, 1])


def test_time_zero_means_latest_common_data(buffer):
    assert buffer.lookup_transform("world", "sensor").stamp == vorn.Time(3.0)


@pytest.mark.parametrize(
    "time", [2.5, vorn.Time(2.5), np.datetime64(2500, "ms"), np.float64(2.5)],
    ids=["float", "Time", "datetime64", "numpy float"])
def test_every_time_form_gives_the_same_answer(buffer, time):
    np.testing.assert_array_equal(buffer.lookup_transform("world", "robot", time).translation,
                                  [2.5, 0.0, 0.0])


class NamedBuffer(vorn.Buffer):
    pass


@pytest.mark.parametrize(
    "call",
    [
        lambda b: b.lookup_transform("world", "sensor", 2.0),
        lambda b: b.lookup_transform("world", "sensor", time=2.0),
        lambda b: b.lookup_transform(target="world", source="sensor", time=vorn.Time(2.0)),
        lambda b: vorn.Buffer.lookup_transform(b, "world", "sensor", 2.0),
        lambda b: b.lookup_transform("world", 2.0, "sensor", 2.0, "robot"),
    ],
    ids=["positional", "time by keyword", "all by keyword", "unbound", "fixed frame"])
@pytest.mark.parametrize("kind", [vorn.Buffer, NamedBuffer], ids=["Buffer", "subclass"])
def test_every_form_of_the_lookup_call_gives_the_same_answer(buffer, call, kind):
    b = kind()
    for name in ("robot", "sensor"):
        t = buffer.lookup_transform(buffer.parent(name), name, 2.0)
        b.set_transform(t.parent, t.child, 2.0, t.translation, t.rotation)
    answer = call(b)
    assert isinstance(answer, vorn.Transform)
    np.testing.assert_allclose(answer.translation, [2.0, 1.0, 0.0])
    assert (answer.parent, answer.child, answer.stamp) == ("world", "sensor", vorn.Time(2.0))


@pytest.mark.parametrize(
    "args, error, text",
    [
        (("world", "robot", -1.0), ValueError, "Time cannot be negative."),
        (("world", "robot", "2.0"), TypeError, "incompatible function arguments"),
        (("world",), TypeError, "incompatible function arguments"),
        (("world", "robot", 2.0, "extra"), TypeError, "incompatible function arguments"),
    ],
    ids=["negative time", "time as text", "one name", "four arguments"])
def test_lookup_call_errors(buffer, args, error, text):
    with pytest.raises(error, match=text):
        buffer.lookup_transform(*args)


def test_fixed_frame_lookup(buffer):
    # Where the robot at 1 s was, seen from the robot at 3 s, through the world.
    t = buffer.lookup_transform("robot", 3.0, "robot", 1.0, "world")
    np.testing.assert_allclose(t.translation, [-2.0, 0.0, 0.0])
    assert buffer.chain("robot", 3.0, "sensor", 1.0, "world") == ["sensor", "robot", "world",
                                                                  "robot"]


@pytest.mark.parametrize(
    "target, source, time, error, text",
    [
        ("world", "nowhere", 2.0, vorn.LookupException, '"nowhere" passed to lookupTransform'),
        ("", "robot", 2.0, vorn.InvalidArgumentException, "empty"),
        ("/world", "robot", 2.0, vorn.InvalidArgumentException, "/world"),
        ("world", "robot", 5.0, vorn.ExtrapolationException, "into the future"),
        ("world", "robot", 0.5, vorn.ExtrapolationException, "into the past"),
        ("world", "island", 2.0, vorn.ConnectivityException, "not part of the same tree"),
    ],
    ids=["unknown", "empty", "slash", "future", "past", "unconnected"])
def test_lookup_errors_are_the_library_exceptions(buffer, target, source, time, error, text):
    buffer.set_transform("sea", "island", 2.0, [0, 0, 0], UNTURNED)
    with pytest.raises(error) as raised:
        buffer.lookup_transform(target, source, time)
    assert isinstance(raised.value, vorn.TransformException)
    assert isinstance(raised.value, RuntimeError)
    assert text in str(raised.value)
    # The same question without raising (malformed names are logged instead of explained).
    assert buffer.can_transform(target, source, time)[0] is False


def test_can_transform_answers_with_a_pair(buffer):
    assert buffer.can_transform("world", "sensor", 2.0) == (True, "")
    assert buffer.can_transform("robot", 3.0, "robot", 1.0, "world") == (True, "")
    possible, explanation = buffer.can_transform("world", "robot", 9.0)
    assert not possible and "extrapolation" in explanation


@pytest.mark.parametrize("name", [b"world", 7, None], ids=["bytes", "int", "None"])
def test_names_must_be_str(buffer, name):
    with pytest.raises(TypeError):
        buffer.lookup_transform(name, "robot")
    with pytest.raises(TypeError):
        buffer.set_transform(name, "robot", 1.0, [0, 0, 0], UNTURNED)


@pytest.mark.parametrize(
    "parent, child, translation, rotation, log",
    [
        ("a", "a", [0, 0, 0], UNTURNED, "VELK_SELF_TRANSFORM"),
        ("a", "", [0, 0, 0], UNTURNED, "VELK_NO_CHILD_FRAME_ID"),
        ("a", "b", [math.nan, 0, 0], UNTURNED, "VELK_NAN_INPUT"),
        ("a", "b", [0, 0, 0], [0, 0, 0, 2], "VELK_DENORMALIZED_QUATERNION"),
        ("NO_PARENT", "b", [0, 0, 0], UNTURNED, "VELK_RESERVED_FRAME_ID"),
    ],
    ids=["self", "no child", "NaN", "denormalised", "reserved"])
def test_refused_transforms_give_false_and_a_warning(capfd, parent, child, translation, rotation,
                                                     log):
    b = vorn.Buffer()
    with pytest.warns(vorn.TransformWarning, match=log) as warned:
        assert b.set_transform(parent, child, 1.0, translation, rotation) is False
    assert [w.message.level for w in warned] == ["error"]
    assert warned[0].filename == __file__  # the caller's line, not the library's source
    assert capfd.readouterr().err == ""
    assert b.frames() == []


def test_old_and_repeated_data_are_refused_with_a_warning(buffer):
    with pytest.warns(vorn.TransformWarning, match="VELK_REPEATED_DATA") as warned:
        assert buffer.set_transform("world", "robot", 3.0, [0, 0, 0], UNTURNED) is False
    assert [w.message.level for w in warned] == ["warning"]
    buffer.set_transform("world", "robot", 20.0, [0, 0, 0], UNTURNED)
    with pytest.warns(vorn.TransformWarning, match="VELK_OLD_DATA"):
        assert buffer.set_transform("world", "robot", 2.0, [0, 0, 0], UNTURNED) is False


def test_malformed_names_warn_from_can_transform_and_wait(buffer):
    with pytest.warns(vorn.TransformWarning, match='"/world" passed to canTransform'):
        assert buffer.can_transform("/world", "robot")[0] is False
    with pytest.warns(vorn.TransformWarning, match="canTransform argument source_frame"):
        assert buffer.wait_for_transform("world", "", 0, timeout=0.0) is False


def test_warnings_made_errors_raise_from_the_call(buffer):
    with warnings.catch_warnings():
        warnings.simplefilter("error", vorn.TransformWarning)
        with pytest.raises(vorn.TransformWarning, match="VELK_SELF_TRANSFORM"):
            buffer.set_transform("world", "world", 4.0, [0, 0, 0], UNTURNED)
        assert buffer.can_transform("world", "robot", 2.0) == (True, "")


@pytest.mark.parametrize(
    "translation, rotation, error, text",
    [
        ([0, 0], UNTURNED, ValueError, "translation must have shape (3,), got (2,)"),
        (np.zeros((1, 3)), UNTURNED, ValueError, "translation must have shape (3,), got (1, 3)"),
        ([0, 0, 0], [0, 0, 1], ValueError, "rotation must have shape (4,), got (3,)"),
        (["a", "b", "c"], UNTURNED, TypeError, "translation must be real numbers with shape (3,)"),
        (np.zeros(3, np.longdouble), UNTURNED, TypeError,
         "translation must be real numbers with shape (3,), got float128"),
        ([0, 0, 0], np.array(UNTURNED, np.longdouble), TypeError,
         "rotation must be real numbers with shape (4,), got float128"),
    ],
    ids=["short", "2-D", "short rotation", "strings", "float128", "float128 rotation"])
def test_bad_vectors_name_the_expected_shape(buffer, translation, rotation, error, text):
    with pytest.raises(error) as raised:
        buffer.set_transform("world", "robot", 4.0, translation, rotation)
    assert text in str(raised.value)
    with pytest.raises(error) as raised:
        vorn.Transform(translation, rotation)
    assert text in str(raised.value)


def test_vectors_may_be_any_real_sequence(buffer):
    assert buffer.set_transform("world", "robot", 4.0, (4, 0, 0), np.array(UNTURNED, np.float32))
    assert buffer.set_transform("world", "robot", 5.0, np.arange(6.0)[::2], UNTURNED)
    np.testing.assert_array_equal(buffer.lookup_transform("world", "robot", 5.0).translation,
                                  [0.0, 2.0, 4.0])


def test_a_transform_goes_back_in_as_it_came_out(buffer):
    t = buffer.lookup_transform("world", "sensor", 2.0)
    t.parent, t.child = "map", "sensor_copy"
    t.translation = [5.0, 6.0, 7.0]
    other = vorn.Buffer()
    assert other.set_transform(t, authority="copy")
    np.testing.assert_array_equal(other.lookup_transform("map", "sensor_copy").translation,
                                  [5.0, 6.0, 7.0])
    made = vorn.Transform([1, 2, 3], UNTURNED, 4.0, "a", "b")
    assert (made.parent, made.child, made.stamp.to_sec()) == ("a", "b", 4.0)


def test_reports(buffer):
    assert buffer.all_frames_as_string() == (
        "Frame robot exists with parent world.\nFrame sensor exists with parent robot.\n")
    yaml = buffer.all_frames_as_yaml()
    assert "robot: \n  parent: 'world'\n  broadcaster: 'test'" in yaml
    assert "transform_delay" in buffer.all_frames_as_yaml(current_time=4.0)
    assert buffer.all_frames_as_dot().startswith("digraph G {")
    assert buffer.frames() == ["robot", "world", "sensor"]
    assert buffer.frame_exists("sensor") and not buffer.frame_exists("/sensor")
    assert buffer.parent("sensor") == "robot"
    assert buffer.parent("world") is None
    buffer.clear()
    assert buffer.frames() == ["robot", "world", "sensor"]
    assert not buffer.can_transform("world", "robot", 2.0)[0]
    assert buffer.can_transform("robot", "sensor", 2.0)[0]


def test_cache_time_is_a_span():
    assert vorn.Buffer(cache_time=vorn.Duration(2.0)) is not None
    assert vorn.Buffer(cache_time=np.timedelta64(2, "s")) is not None
    with pytest.raises(ValueError, match="cache_time must not be negative"):
        vorn.Buffer(cache_time=-1.0)


def test_wait_for_transform_returns_once_another_thread_inserts(buffer):
    def insert_later():
        time.sleep(0.05)
        buffer.set_transform("world", "robot", 4.0, [4.0, 0.0, 0.0], UNTURNED)

    inserter = threading.Thread(target=insert_later)
    inserter.start()
    started = time.monotonic()
    assert buffer.wait_for_transform("world", "sensor", 4.0, timeout=10.0) is True
    inserter.join()
    assert time.monotonic() - started < 5.0
    assert buffer.lookup_transform("world", "sensor", 4.0).stamp == vorn.Time(4.0)


def test_wait_for_transform_gives_up(buffer):
    assert buffer.wait_for_transform("world", "robot", 2.0, timeout=0.0) is True
    assert buffer.wait_for_transform("world", "robot", 9.0, timeout=0.05) is False
    buffer.set_transform("world", "robot", 30.0, [0, 0, 0], UNTURNED)
    assert buffer.wait_for_transform("world", "robot", 1.0, timeout=10.0) is False  # too old
    with pytest.raises(ValueError):
        buffer.wait_for_transform("world", "robot", 9.0, timeout=-1.0)


# The chain odom -> base_link -> laser: the moving link stamped well past the cache time, where a
# zero-time request is reported too old once its frames connect, though the lookup then succeeds.
MOVING = ("odom", "base_link", 100.0, [1.0, 0.0, 0.0], UNTURNED)
STATIC = ("base_link", "laser", 0.0, [0.0, 0.0, 1.0], UNTURNED)


@pytest.mark.parametrize(
    "before, during, expected",
    [
        ([STATIC], [MOVING], True),
        ([MOVING], [STATIC], True),
        ([], [STATIC, MOVING], True),
        ([], [MOVING, STATIC], True),
        ([MOVING], [], False),
        ([], [], False),
    ],
    ids=["static first", "moving first", "both during, static first",
         "both during, moving first", "static never", "neither"])
def test_wait_at_time_zero_waits_for_a_latest_common_time(before, during, expected):
    b = vorn.Buffer(cache_time=10.0)

    def insert(links):
        for parent, child, stamp, translation, rotation in links:
            assert b.set_transform(parent, child, stamp, translation, rotation,
                                   static=(child == "laser"))

    insert(before)
    inserter = threading.Timer(0.05, insert, [during])
    inserter.start()
    timeout = 10.0 if expected else 0.2
    assert b.wait_for_transform("odom", "laser", 0, timeout=timeout) is expected
    inserter.join()
    assert b.can_transform("odom", "laser", 0)[0] is expected
