"""vorn.dds: senders and receivers on a loopback domain of this process's own.

ctest gives CYCLONEDDS_URI the loopback-only configuration; the domain id and the topic prefixes
come from the pid, so that parallel tests and other DDS programs on the machine stay apart.
"""

import itertools
import os
import signal
import sys
import threading
import time

import pytest

import vorn

dds = pytest.importorskip("vorn.dds")

DOMAIN_ID = 10 + os.getpid() % 200
_prefixes = itertools.count()
UNTURNED = [0.0, 0.0, 0.0, 1.0]


@pytest.fixture
def domain():
    assert "loopback.xml" in os.environ.get("CYCLONEDDS_URI", ""), "run with the loopback config"
    return dds.Domain(DOMAIN_ID)


@pytest.fixture
def prefix():
    return f"py{os.getpid()}_{next(_prefixes)}_"


def link(parent, child, stamp, x=0.0):
    return vorn.Transform([x, 0.0, 0.0], UNTURNED, stamp, parent, child)


def connected(sender, receiver):
    assert sender.wait_for_receivers(1, 10.0)
    assert receiver.wait_for_senders(1, 10.0)


def test_domain_ids(monkeypatch):
    assert dds.Domain(DOMAIN_ID).id == DOMAIN_ID
    monkeypatch.setenv("VORN_DOMAIN_ID", str(DOMAIN_ID))
    assert dds.Domain().id == DOMAIN_ID
    with pytest.raises(ValueError):
        dds.Domain(231)
    monkeypatch.setenv("VORN_DOMAIN_ID", "seven")
    with pytest.raises(ValueError):
        dds.Domain()


def test_the_receiver_thread_inserts_without_taking_the_gil(domain, prefix):
    buffer = vorn.Buffer()
    sender = dds.TransformSender(domain, prefix=prefix, authority="odometry")
    with dds.TransformReceiver(buffer, domain, prefix=prefix) as receiver:
        connected(sender, receiver)
        sender.send([link("map", "robot", 1.0, 1.0), link("map", "robot", 2.0, 2.0)])
        # This thread now keeps the GIL for as long as the loop runs (no switch for 100 s): the
        # transforms can only arrive if the receiving thread inserts without it.
        interval = sys.getswitchinterval()
        sys.setswitchinterval(100.0)
        try:
            deadline = time.monotonic() + 10.0
            while not buffer.can_transform("map", "robot", 2.0)[0] and time.monotonic() < deadline:
                pass
        finally:
            sys.setswitchinterval(interval)
        assert buffer.lookup_transform("map", "robot", 1.5).translation.tolist() == [1.5, 0, 0]
        assert "broadcaster: 'odometry'" in buffer.all_frames_as_yaml()


def test_python_callbacks_run_on_the_receiving_thread(domain, prefix):
    buffer = vorn.Buffer()
    listener_threads = []
    batches = []
    buffer.add_transforms_changed_listener(lambda: listener_threads.append(threading.get_ident()))
    static_sender = dds.StaticTransformSender(domain, prefix=prefix, authority="mount")
    static_sender.send(link("robot", "lidar", 0.0, 0.5))
    # A receiver that starts after the static link was sent still receives it.
    with dds.TransformReceiver(buffer, domain, prefix=prefix, on_batch=batches.append):
        assert buffer.wait_for_transform("robot", "lidar", 0.0, timeout=10.0)
        deadline = time.monotonic() + 10.0
        while not batches and time.monotonic() < deadline:
            time.sleep(0.01)
    assert listener_threads and threading.get_ident() not in listener_threads
    batch = batches[0]
    assert (batch.authority, batch.is_static) == ("mount", True)
    assert [(t.parent, t.child) for t in batch.transforms] == [("robot", "lidar")]
    assert batch.receive_time_ns > 0


def test_an_exception_in_on_batch_is_logged_and_reception_goes_on(domain, prefix, caplog):
    buffer = vorn.Buffer()

    def on_batch(batch):
        raise KeyError("from on_batch")

    sender = dds.TransformSender(domain, prefix=prefix)
    with dds.TransformReceiver(buffer, domain, prefix=prefix, on_batch=on_batch) as receiver:
        connected(sender, receiver)
        sender.send(link("map", "robot", 1.0))
        sender.send(link("map", "robot", 2.0))
        assert buffer.wait_for_transform("map", "robot", 2.0, timeout=10.0)
    # Logged on the receiver's thread, so through Python's logging, from the main thread.
    deadline = time.monotonic() + 10.0
    while not caplog.records and time.monotonic() < deadline:
        time.sleep(0.01)
    assert any(r.name == "vorn" and r.levelname == "ERROR" and "from on_batch" in r.getMessage()
               for r in caplog.records)


def test_a_polled_receiver_inserts_only_when_polled(domain, prefix):
    buffer = vorn.Buffer()
    sender = dds.TransformSender(domain, prefix=prefix)
    receiver = dds.TransformReceiver(buffer, domain, prefix=prefix, own_thread=False)
    connected(sender, receiver)
    sender.send(link("map", "robot", 1.0))
    taken = 0
    deadline = time.monotonic() + 10.0
    while taken == 0 and time.monotonic() < deadline:
        taken = receiver.poll(0.1)
    assert taken == 1 and buffer.can_transform("map", "robot", 1.0)[0]
    receiver.close()
    with pytest.raises(RuntimeError, match="the receiver is closed"):
        receiver.poll(0.0)
    with dds.TransformReceiver(buffer, domain, prefix=prefix) as threaded:
        with pytest.raises(RuntimeError):
            threaded.poll(0.0)


def test_senders_refuse_what_breaks_the_bounds(domain, prefix):
    sender = dds.TransformSender(domain, prefix=prefix)
    with pytest.raises(ValueError):
        sender.send(link("map", "x" * 300, 1.0))
    with pytest.raises(ValueError):
        dds.TransformSender(domain, prefix="no spaces")
    with pytest.raises(TypeError):
        sender.send("map")


def test_the_receiver_counts_each_senders_samples(domain, prefix):
    buffer = vorn.Buffer()
    numbers = []
    sender = dds.TransformSender(domain, prefix=prefix, authority="counted", depth=10)
    with dds.TransformReceiver(
        buffer, domain, prefix=prefix, on_batch=lambda b: numbers.append(b.sample_number)
    ) as receiver:
        connected(sender, receiver)
        sender.send([link("map", "a", 1.0), link("map", "b", 1.0)])
        sender.send(link("map", "a", 2.0))
        sender.send(link("map", "a", 3.0))
        assert sender.wait_for_acknowledgements(10.0)
        deadline = time.monotonic() + 10.0
        while len(numbers) < 3 and time.monotonic() < deadline:
            time.sleep(0.01)
        [stats] = receiver.senders()
    assert numbers == [1, 2, 3]
    assert (stats.authority, stats.samples, stats.transforms, stats.gaps) == ("counted", 3, 4, 0)
    assert (stats.last_sample_number, stats.is_static) == (3, False)
    assert stats.last_receive_time_ns > 0
    with pytest.raises(ValueError):
        dds.TransformSender(domain, prefix=prefix, depth=0)


def test_close_from_another_thread_during_a_poll_ends_the_poll(domain, prefix):
    buffer = vorn.Buffer()
    for _ in range(5):
        receiver = dds.TransformReceiver(buffer, domain, prefix=prefix, own_thread=False)
        outcomes = []

        def keep_polling():
            try:
                while True:
                    receiver.poll(1.0)
            except RuntimeError as error:
                outcomes.append(str(error))

        poller = threading.Thread(target=keep_polling)
        poller.start()
        time.sleep(0.05)
        receiver.close()
        poller.join(5.0)
        assert not poller.is_alive() and outcomes == ["the receiver is closed"]


def test_a_receiver_refuses_to_close_or_poll_from_its_own_callbacks(domain, prefix):
    sender = dds.TransformSender(domain, prefix=prefix)
    for own_thread, call in [(True, "close"), (False, "close"), (False, "poll")]:
        buffer = vorn.Buffer()
        errors = []
        receiver = None

        def on_batch(batch):
            try:
                receiver.close() if call == "close" else receiver.poll(0.0)
            except RuntimeError as error:
                errors.append(str(error))

        receiver = dds.TransformReceiver(
            buffer, domain, prefix=prefix, own_thread=own_thread, on_batch=on_batch
        )
        connected(sender, receiver)
        sender.send(link("map", "robot", 1.0))
        deadline = time.monotonic() + 10.0
        while not errors and time.monotonic() < deadline:
            if not own_thread:
                receiver.poll(0.1)
            time.sleep(0.01)
        assert len(errors) == 1 and "from inside" in errors[0], (own_thread, call, errors)
        receiver.close()  # from this thread it closes


@pytest.mark.parametrize("wait", ["poll", "wait_for_senders", "wait_for_receivers"])
def test_ctrl_c_ends_a_wait_at_once(domain, prefix, wait):
    receiver = dds.TransformReceiver(vorn.Buffer(), domain, prefix=prefix, own_thread=False)
    sender = dds.TransformSender(domain, prefix=prefix + "alone_")
    calls = {
        "poll": lambda: receiver.poll(20.0),
        "wait_for_senders": lambda: receiver.wait_for_senders(99, 20.0),
        "wait_for_receivers": lambda: sender.wait_for_receivers(99, 20.0),
    }
    main = threading.main_thread().ident
    timer = threading.Timer(0.2, lambda: signal.pthread_kill(main, signal.SIGINT))
    start = time.monotonic()
    timer.start()
    with pytest.raises(KeyboardInterrupt):
        calls[wait]()
    assert time.monotonic() - start < 2.0
    receiver.close()
