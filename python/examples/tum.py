"""Reading and writing trajectories in the TUM text format, for the examples.

Each line is "timestamp tx ty tz qx qy qz qw": seconds, then the position and the orientation
quaternion (x, y, z, w) of the moving frame in the fixed one. Lines starting with '#' are comments.
"""

from typing import TextIO

import numpy as np
import numpy.typing as npt


def read_tum(path: str) -> tuple[npt.NDArray[np.float64], npt.NDArray[np.float64], npt.NDArray[np.float64]]:
    """The stamps (N,), translations (N, 3) and rotations (N, 4) of a TUM file."""
    rows = np.loadtxt(path, comments="#", ndmin=2)
    if rows.shape[1] != 8:
        raise ValueError(f"{path}: expected 8 columns per line, found {rows.shape[1]}")
    return rows[:, 0], rows[:, 1:4], rows[:, 4:8]


def write_tum(
    out: TextIO,
    stamps: npt.NDArray[np.float64],
    translations: npt.NDArray[np.float64],
    rotations: npt.NDArray[np.float64],
) -> None:
    """Writes one TUM line per stamp."""
    for stamp, t, q in zip(stamps, translations, rotations):
        values = " ".join(f"{value:.6f}" for value in (*t, *q))
        out.write(f"{stamp:.6f} {values}\n")
