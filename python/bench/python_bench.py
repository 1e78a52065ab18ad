"""Benchmarks of the Python package against baselines measured in the same run.

Every figure is a ratio (or a difference) of two medians taken in this process, with the
repetitions of both sides interleaved, so that drift on a busy machine falls on both alike:

  lookup_transforms       100,000 times in one call / the same lookups in a plain C++ loop
                          (a rate ratio; target at least 0.8)
  lookup_transform        one call from Python, written as a loop writes it, - the same call
                          from C++ (target at most 0.25 us)
  transform_points        1,000,000 float64 points / numpy's own points @ R.T + t on the same
                          array (a time ratio; target at most 1.3)

    PYTHONPATH=build-bench/python /usr/bin/python3 python/bench/python_bench.py [--out file.json]
"""

import argparse
import json
import math
import statistics
import time
from typing import Callable

import numpy as np

import vorn
from vorn import _vorn

REPETITIONS = 15
SINGLE_CALLS = 20_000


def chain_buffer() -> vorn.Buffer:
    """world -> base moving (1,001 samples over 10 s), base -> arm moving (101 samples), arm ->
    tool static: a lookup from tool to world interpolates two links and composes three."""
    buffer = vorn.Buffer(cache_time=20.0)
    stamps = np.linspace(0.0, 10.0, 1001)
    angles = stamps * 0.3
    turning = np.stack([np.zeros_like(angles), np.zeros_like(angles), np.sin(angles / 2),
                        np.cos(angles / 2)], axis=1)
    buffer.set_transforms("world", "base", stamps, np.stack([stamps, np.sin(stamps), 0 * stamps], 1),
                          turning)
    arm_stamps = np.linspace(0.0, 10.0, 101)
    buffer.set_transforms("base", "arm", arm_stamps,
                          np.stack([0 * arm_stamps, 0 * arm_stamps, 1 + 0 * arm_stamps], 1),
                          turning[::10])
    buffer.set_transform("arm", "tool", 0.0, [0.2, 0.0, 0.1], [0.0, 0.0, 0.0, 1.0], static=True)
    return buffer


def interleaved(sides: dict[str, Callable[[], float]]) -> dict[str, list[float]]:
    """Runs each side REPETITIONS times, alternating, and returns each side's seconds."""
    times: dict[str, list[float]] = {name: [] for name in sides}
    for _ in range(REPETITIONS):
        for name, run in sides.items():
            times[name].append(run())
    return times


def timed(call: Callable[[], object]) -> Callable[[], float]:
    def run() -> float:
        start = time.perf_counter()
        call()
        return time.perf_counter() - start
    return run


def spread(values: list[float]) -> float:
    """How far the repetitions scattered: the interquartile range over the median."""
    q1, _, q3 = statistics.quantiles(values, n=4)
    return (q3 - q1) / statistics.median(values)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--out", help="write the raw medians and ratios as JSON here")
    args = parser.parse_args()

    buffer = chain_buffer()
    times = np.random.default_rng(3).uniform(0.5, 9.5, 100_000)
    rows = []

    # Batch lookups against the same lookups in a C++ loop.
    batch = interleaved({
        "batch": timed(lambda: buffer.lookup_transforms("world", "tool", times)),
        "cpp": lambda: _vorn._bench.lookup_loop(buffer, "world", "tool", times),
    })
    batch_ratio = statistics.median(batch["cpp"]) / statistics.median(batch["batch"])
    rows.append(("python/lookup_transforms/100000", statistics.median(batch["batch"]),
                 "cpp/lookup_loop/100000", statistics.median(batch["cpp"]),
                 f"{batch_ratio:.2f}x rate", ">= 0.80x", batch_ratio >= 0.8,
                 max(spread(batch["batch"]), spread(batch["cpp"]))))

    # One call from Python against one call from C++. The Python side pays the method's lookup
    # on the buffer and its loop, as a program's loop does.
    stamp = vorn.Time(4.321)

    def python_calls() -> float:
        start = time.perf_counter()
        for _ in range(SINGLE_CALLS):
            buffer.lookup_transform("world", "tool", stamp)
        return (time.perf_counter() - start) / SINGLE_CALLS

    def cpp_calls() -> float:
        seconds, _ = _vorn._bench.repeat_lookup(buffer, "world", "tool", stamp, SINGLE_CALLS)
        return float(seconds) / SINGLE_CALLS

    single = interleaved({"python": python_calls, "cpp": cpp_calls})
    overhead_us = (statistics.median(single["python"]) - statistics.median(single["cpp"])) * 1e6
    rows.append(("python/lookup_transform", statistics.median(single["python"]),
                 "cpp/lookupTransform", statistics.median(single["cpp"]),
                 f"+{overhead_us:.2f} us", "<= +0.25 us", overhead_us <= 0.25,
                 max(spread(single["python"]), spread(single["cpp"]))))

    # A million points against numpy's own expression on the same array.
    transform = buffer.lookup_transform("world", "tool", 4.321)
    matrix = transform.matrix()
    rotation, translation = matrix[:3, :3], matrix[:3, 3]
    points = np.random.default_rng(5).normal(size=(1_000_000, 3))
    points_times = interleaved({
        "vorn": timed(lambda: vorn.transform_points(transform, points)),
        "numpy": timed(lambda: points @ rotation.T + translation),
    })
    points_ratio = statistics.median(points_times["vorn"]) / statistics.median(points_times["numpy"])
    rows.append(("python/transform_points/1000000", statistics.median(points_times["vorn"]),
                 "numpy/points@R.T+t/1000000", statistics.median(points_times["numpy"]),
                 f"{points_ratio:.2f}x time", "<= 1.30x", points_ratio <= 1.3,
                 max(spread(points_times["vorn"]), spread(points_times["numpy"]))))
    assert np.allclose(vorn.transform_points(transform, points), points @ rotation.T + translation)

    print()
    print(f"Python benchmarks: medians of {REPETITIONS} interleaved repetitions, wall-clock time")
    header = f"{'benchmark':34} {'median':>11}  {'baseline':28} {'median':>11}  {'figure':>13}  " \
             f"{'target':>11}  {'met':>3}  {'spread':>6}"
    print(header)
    print("-" * len(header))
    for name, value, base_name, base_value, figure, target, met, scatter in rows:
        print(f"{name:34} {format_seconds(value):>11}  {base_name:28} {format_seconds(base_value):>11}"
              f"  {figure:>13}  {target:>11}  {'yes' if met else 'NO':>3}  {scatter:6.1%}")

    if args.out:
        with open(args.out, "w") as out:
            json.dump([{"benchmark": r[0], "median_s": r[1], "baseline": r[2], "baseline_median_s": r[3],
                        "figure": r[4], "target": r[5], "met": r[6], "spread": r[7]} for r in rows],
                      out, indent=2)


def format_seconds(seconds: float) -> str:
    if seconds >= 1e-3:
        return f"{seconds * 1e3:.3f} ms"
    if seconds >= 1e-6:
        return f"{seconds * 1e6:.3f} us"
    return f"{seconds * 1e9:.1f} ns"


if __name__ == "__main__":
    main()
