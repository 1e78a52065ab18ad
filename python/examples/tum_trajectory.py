"""A trajectory from a TUM file into a buffer, in one call, then looked up between its samples.

    python3 tum_trajectory.py [trajectory.tum]
"""

import os
import sys

import vorn
from tum import read_tum

DEFAULT_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "trajectory.tum")


def main() -> None:
    path = sys.argv[1] if len(sys.argv) > 1 else DEFAULT_PATH
    stamps, translations, rotations = read_tum(path)

    buffer = vorn.Buffer(cache_time=60.0)
    accepted = buffer.set_transforms("world", "robot", stamps, translations, rotations, authority="tum")
    print(f"stored {int(accepted.sum())} of {len(stamps)} poses of robot in world")

    # Halfway between two samples the buffer interpolates: linear for the position, spherical
    # for the orientation.
    halfway = vorn.Time((stamps[0] + stamps[-1]) / 2 + 0.05)
    pose = buffer.lookup_transform("world", "robot", halfway)
    x, y, z = pose.translation
    print(f"robot at {pose.stamp}: x={x:.3f} y={y:.3f} z={z:.3f}")
    print(buffer.all_frames_as_string(), end="")


if __name__ == "__main__":
    main()
