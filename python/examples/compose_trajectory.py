"""A camera's trajectory, composed from the robot's and the fixed mounting, written as TUM.

The robot's trajectory comes from a TUM file, the camera sits 0.3 m ahead of the robot's origin
and 0.5 m up; one batch lookup gives the camera in the world at every stamp.

    python3 compose_trajectory.py [trajectory.tum] > camera.tum
"""

import os
import sys

import vorn
from tum import read_tum, write_tum

DEFAULT_PATH = os.path.join(os.path.dirname(os.path.abspath(__file__)), "data", "trajectory.tum")


def main() -> None:
    path = sys.argv[1] if len(sys.argv) > 1 else DEFAULT_PATH
    stamps, translations, rotations = read_tum(path)

    buffer = vorn.Buffer(cache_time=60.0)
    buffer.set_transforms("world", "robot", stamps, translations, rotations)
    buffer.set_transform("robot", "camera", 0.0, [0.3, 0.0, 0.5], [0.0, 0.0, 0.0, 1.0], static=True)

    camera_translations, camera_rotations = buffer.lookup_transforms("world", "camera", stamps)
    write_tum(sys.stdout, stamps, camera_translations, camera_rotations)


if __name__ == "__main__":
    main()
