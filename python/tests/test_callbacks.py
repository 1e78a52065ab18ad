"""Python request callbacks and change listeners: when they run, what they may do, and how their
exceptions reach the caller of set_transform."""

import threading

import pytest

import vorn

UNTURNED = [0.0, 0.0, 0.0, 1.0]
TOO_OLD = 2**64 - 1


def insert(buffer, parent, child, stamp):
    return buffer.set_transform(parent, child, stamp, [0.0, 0.0, 0.0], UNTURNED)


def test_a_request_is_called_back_once_when_it_becomes_available():
    buffer = vorn.Buffer()
    calls = []
    handle = buffer.add_transformable_callback(
        lambda *args: calls.append((args, threading.get_ident())))
    insert(buffer, "world", "robot", 0.0)
    request = buffer.add_transformable_request(handle, "world", "robot", 1.0)
    assert request not in (0, TOO_OLD)
    insert(buffer, "world", "robot", 2.0)
    assert calls == [((request, "world", "robot", vorn.Time(1.0),
                       vorn.TransformableResult.AVAILABLE), threading.get_ident())]
    insert(buffer, "world", "robot", 3.0)
    assert len(calls) == 1
    assert buffer.add_transformable_request(handle, "world", "robot", 2.5) == 0
    insert(buffer, "world", "robot", 30.0)
    assert buffer.add_transformable_request(handle, "world", "robot", 2.5) == TOO_OLD


def test_a_cancelled_or_removed_request_is_not_called_back():
    buffer = vorn.Buffer()
    calls = []
    handle = buffer.add_transformable_callback(lambda *args: calls.append(args))
    buffer.cancel_transformable_request(buffer.add_transformable_request(handle, "a", "b", 1.0))
    buffer.add_transformable_request(handle, "a", "c", 1.0)
    buffer.remove_transformable_callback(handle)
    insert(buffer, "a", "b", 2.0)
    insert(buffer, "a", "c", 2.0)
    assert calls == []


def test_an_exception_in_a_request_callback_reaches_set_transform_and_the_request_retries():
    buffer = vorn.Buffer()
    calls = []

    def callback(request, target, source, time, result):
        calls.append(request)
        if len(calls) == 1:
            raise KeyError("from the callback")

    handle = buffer.add_transformable_callback(callback)
    insert(buffer, "world", "robot", 0.0)
    buffer.add_transformable_request(handle, "world", "robot", 1.0)
    with pytest.raises(KeyError, match="from the callback"):
        insert(buffer, "world", "robot", 2.0)
    # The transform was stored; the buffer stays usable and retries the request.
    assert buffer.lookup_transform("world", "robot", 1.5).stamp == vorn.Time(1.5)
    insert(buffer, "world", "robot", 3.0)
    assert len(calls) == 2


def test_a_request_callback_may_look_up_but_not_insert():
    buffer = vorn.Buffer()
    seen = []

    def callback(request, target, source, time, result):
        seen.append(buffer.lookup_transform(target, source, time).stamp)
        insert(buffer, "world", "other", 5.0)

    looking = buffer.add_transformable_callback(callback)
    insert(buffer, "world", "robot", 0.0)
    buffer.add_transformable_request(looking, "world", "robot", 1.0)
    with pytest.raises(RuntimeError, match="set_transform cannot be called from a transformable "
                                           "callback of the same buffer"):
        insert(buffer, "world", "robot", 2.0)
    assert seen == [vorn.Time(1.0)]
    # Inserting into another buffer is allowed.
    buffer.remove_transformable_callback(looking)
    other = vorn.Buffer()
    handle = buffer.add_transformable_callback(lambda *args: insert(other, "x", "y", 1.0))
    buffer.add_transformable_request(handle, "world", "robot", 2.5)
    insert(buffer, "world", "robot", 3.0)
    assert other.frames() == ["y", "x"]


def test_listeners_run_after_every_insertion_and_may_insert():
    buffer = vorn.Buffer()
    stamps = []

    def listener():
        stamps.append(len(stamps))
        if len(stamps) == 1:
            insert(buffer, "world", "echo", 1.0)

    connection = buffer.add_transforms_changed_listener(listener)
    assert connection.connected
    insert(buffer, "world", "robot", 1.0)
    assert stamps == [0, 1] and buffer.frame_exists("echo")
    assert not insert(buffer, "world", "robot", 1.0)  # refused: no call
    assert stamps == [0, 1]
    buffer.remove_transforms_changed_listener(connection)
    assert not connection.connected
    insert(buffer, "world", "robot", 2.0)
    assert stamps == [0, 1]


def test_an_exception_in_a_listener_reaches_set_transform():
    buffer = vorn.Buffer()

    def listener():
        raise ValueError("from the listener")

    buffer.add_transforms_changed_listener(listener)
    with pytest.raises(ValueError, match="from the listener"):
        insert(buffer, "world", "robot", 1.0)
    assert buffer.can_transform("world", "robot", 1.0) == (True, "")
    with pytest.raises(ValueError):
        buffer.set_transforms("world", "robot", [2.0, 3.0], [[0, 0, 0]] * 2, [UNTURNED] * 2)
    assert buffer.can_transform("world", "robot", 2.0)[0]
    assert not buffer.can_transform("world", "robot", 3.0)[0]


def test_callbacks_from_several_threads_take_the_gil_in_turn():
    buffer = vorn.Buffer(cache_time=1000.0)
    counts = {"listener": 0, "request": 0}

    def listener():
        counts["listener"] += 1

    def callback(*args):
        counts["request"] += 1

    buffer.add_transforms_changed_listener(listener)
    handle = buffer.add_transformable_callback(callback)

    def writer(child):
        for i in range(1, 201):
            insert(buffer, "world", child, float(i))
            buffer.add_transformable_request(handle, "world", child, i + 0.5)
            buffer.lookup_transform("world", child)

    threads = [threading.Thread(target=writer, args=(f"robot{n}",)) for n in range(4)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    assert counts["listener"] == 800
    assert counts["request"] == 4 * 199
