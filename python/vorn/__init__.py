"""Time-stamped transforms between named coordinate frames, with numpy arrays in and out.

The C++ library vorn, bound: a Buffer keeps a bounded history per frame and answers where one
frame was relative to another at any time; Time and Duration are exact to the nanosecond;
batch lookups and point transformation loop in C++ with the GIL released.

    import numpy as np
    import vorn

    buffer = vorn.Buffer(cache_time=10.0)
    buffer.set_transform("world", "robot", 1.0, [1.0, 0.0, 0.0], [0.0, 0.0, 0.0, 1.0])
    buffer.set_transform("world", "robot", 2.0, [2.0, 0.0, 0.0], [0.0, 0.0, 0.0, 1.0])
    translations, rotations = buffer.lookup_transforms("world", "robot", np.linspace(1, 2, 5))
"""

from ._vorn import (
    Buffer,
    ConnectivityException,
    Duration,
    ExtrapolationException,
    InvalidArgumentException,
    ListenerConnection,
    LookupException,
    PointCloud,
    PointField,
    Time,
    Transform,
    TransformableResult,
    TransformException,
    TransformWarning,
    transform_cloud,
    transform_points,
)

__all__ = [
    "Buffer",
    "ConnectivityException",
    "Duration",
    "ExtrapolationException",
    "InvalidArgumentException",
    "ListenerConnection",
    "LookupException",
    "PointCloud",
    "PointField",
    "Time",
    "Transform",
    "TransformableResult",
    "TransformException",
    "TransformWarning",
    "transform_cloud",
    "transform_points",
]

# Recordings of the vorn command, when the package was built with it.
try:
    from ._vorn import Recording, RecordingError
except ImportError:
    pass
else:
    __all__ += ["Recording", "RecordingError"]
