"""vorn.Recording: a recording of the vorn command read with the command's checks and texts."""

import os
import sqlite3
import subprocess
import threading

import numpy as np
import pytest

import vorn

PROGRAM = os.environ["VORN_PROGRAM"]


def vorn_command(*arguments):
    subprocess.run([PROGRAM, *arguments], check=True, capture_output=True)


@pytest.fixture
def recording(tmp_path):
    """world -> robot moving at 1, 2 and 3 s; robot -> camera from another sender at 1 and 3 s."""
    (tmp_path / "wr.txt").write_text("1 1 0 0 0 0 0 1\n2 2 0 0 0 0 0 1\n3 3 0 0 0 0 0 1\n")
    (tmp_path / "rc.txt").write_text("1 0 1 0 0 0 0 1\n3.000000001 0 1 0 0 0 0 1\n")
    path = str(tmp_path / "r.db")
    vorn_command("import", "tum", str(tmp_path / "wr.txt"), "--parent", "world", "--child",
                 "robot", "--out", path)
    vorn_command("import", "tum", str(tmp_path / "rc.txt"), "--parent", "robot", "--child",
                 "camera", "--out", path, "--authority", "mount")
    return path


def test_names_range_and_rows_are_those_recorded(recording):
    with vorn.Recording(recording) as r:
        assert len(r) == 5
        assert r.schema_version == 2
        assert r.frames == ["world", "robot", "camera"]
        assert r.senders == ["vorn import tum", "mount"]
        begin, end = r.time_range
        assert (begin.nanoseconds, end.nanoseconds) == (1_000_000_000, 3_000_000_001)
        rows = r.transforms
    assert rows.shape == (5,)
    assert list(rows["child"]) == ["robot"] * 3 + ["camera"] * 2
    assert list(rows["sender"]) == ["vorn import tum"] * 3 + ["mount"] * 2
    assert list(rows["batch"]) == [1, 2, 3, 4, 5]
    assert not rows["is_static"].any()
    assert rows["stamp"][4] == np.datetime64(3_000_000_001, "ns")
    assert rows["receive_time"].dtype == np.dtype("datetime64[ns]")
    np.testing.assert_array_equal(rows["translation"][:3, 0], [1.0, 2.0, 3.0])
    assert rows["rotation"].shape == (5, 4)
    np.testing.assert_array_equal(rows["rotation"][:, 3], np.ones(5))


def test_to_buffer_answers_over_the_whole_recording(recording):
    buffer = vorn.Recording(recording).to_buffer()
    t = buffer.lookup_transform("world", "camera", 2.5)
    np.testing.assert_allclose(t.translation, [2.5, 1.0, 0.0])
    assert "mount" in buffer.all_frames_as_yaml()


def test_errors_are_the_commands_own(recording, tmp_path):
    text = tmp_path / "text.db"
    text.write_text("not a recording\n")
    damaged = tmp_path / "damaged.db"
    damaged.write_bytes(open(recording, "rb").read())
    with sqlite3.connect(damaged) as db:
        db.execute("UPDATE transforms SET tx = 'far' WHERE rowid = 2")
    cases = [
        (tmp_path / "missing.db", "cannot read {}: No such file or directory"),
        (text, "{} is not a vorn recording (file is not a database)"),
    ]
    for path, message in cases:
        with pytest.raises(vorn.RecordingError) as error:
            vorn.Recording(str(path))
        assert str(error.value) == message.format(path), path
    # A damaged row is found when the rows are read, before any is given out.
    for read in (lambda r: r.transforms, lambda r: r.to_buffer()):
        with pytest.raises(vorn.RecordingError, match="is damaged: the column tx of a row holds no number"):
            read(vorn.Recording(str(damaged)))
    assert issubclass(vorn.RecordingError, OSError)


def test_a_closed_recording_says_so(recording):
    r = vorn.Recording(recording)
    r.close()
    with pytest.raises(ValueError, match="the recording is closed"):
        r.frames


def test_a_close_from_another_thread_waits_for_the_read_in_progress(tmp_path):
    lines = "".join(f"{k * 0.01:.2f} {k} 0 0 0 0 0 1\n" for k in range(1, 100001))
    (tmp_path / "long.txt").write_text(lines)
    path = str(tmp_path / "long.db")
    vorn_command("import", "tum", str(tmp_path / "long.txt"), "--parent", "world", "--child",
                 "robot", "--out", path)
    r = vorn.Recording(path)
    outcome = []

    def read():
        try:
            outcome.append(len(r.transforms))
        except ValueError as error:  # closed before the read began
            outcome.append(str(error))

    reader = threading.Thread(target=read)
    reader.start()
    r.close()
    reader.join()
    assert outcome in ([100000], ["the recording is closed"])
