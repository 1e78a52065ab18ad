"""The scripts of python/examples run and print what they promise, and type-check."""

import os
import subprocess
import sys

import pytest

EXAMPLES = os.environ.get(
    "VORN_PYTHON_EXAMPLES",
    os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir, "examples"))


def run(script, *args):
    result = subprocess.run([sys.executable, os.path.join(EXAMPLES, script), *args],
                            capture_output=True, text=True, check=True, timeout=60)
    return result.stdout


def test_tum_trajectory():
    out = run("tum_trajectory.py")
    assert out.startswith("stored 21 of 21 poses of robot in world\n")
    assert "robot at 101.050000000: x=1.468 y=0.643 z=0.000\n" in out
    assert out.endswith("Frame robot exists with parent world.\n")


def test_compose_trajectory_writes_the_camera_at_every_stamp():
    lines = run("compose_trajectory.py").splitlines()
    assert len(lines) == 21
    # At the start the robot stands at the origin unturned: the camera is its mounting offset.
    assert lines[0].split() == ["100.000000", "0.300000", "0.000000", "0.500000", "0.000000",
                                "0.000000", "0.000000", "1.000000"]
    # At the end the robot stands at (2, 2) turned left by 90 degrees: 0.3 m ahead is +y.
    assert lines[-1].split()[:4] == ["102.000000", "2.000000", "2.300000", "0.500000"]


def test_transform_cloud():
    out = run("transform_cloud.py")
    assert out.splitlines()[:3] == [
        "cloud in map at 2.000000000:",
        "  x=3.000 y=1.000 z=1.000 intensity=0.25",
        "  x=2.000 y=0.000 z=1.000 intensity=0.75",
    ]


def test_the_examples_type_check(tmp_path):
    build = os.environ.get("VORN_PYTHON_BUILD")
    if build is None:
        pytest.skip("VORN_PYTHON_BUILD names the package in the build tree")
    result = subprocess.run(
        [sys.executable, "-m", "mypy", "--strict", "--cache-dir", str(tmp_path), EXAMPLES],
        capture_output=True, text=True, env={**os.environ, "MYPYPATH": build}, timeout=300)
    assert result.returncode == 0, result.stdout + result.stderr
