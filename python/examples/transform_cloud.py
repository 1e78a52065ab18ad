"""A lidar's point cloud moved into the map frame, and the same points as a plain array.

    python3 transform_cloud.py
"""

import numpy as np

import vorn

QUARTER_TURN_LEFT = [0.0, 0.0, np.sqrt(0.5), np.sqrt(0.5)]


def main() -> None:
    buffer = vorn.Buffer()
    buffer.set_transform("map", "robot", 2.0, [3.0, 0.0, 0.0], QUARTER_TURN_LEFT)
    buffer.set_transform("robot", "lidar", 0.0, [0.0, 0.0, 1.0], [0.0, 0.0, 0.0, 1.0], static=True)

    # Two points one metre ahead of the lidar and one to its left, each with an intensity.
    points = np.zeros(2, dtype=[("x", "f4"), ("y", "f4"), ("z", "f4"), ("intensity", "f4")])
    points["x"] = [1.0, 0.0]
    points["y"] = [0.0, 1.0]
    points["intensity"] = [0.25, 0.75]
    cloud = vorn.PointCloud.from_array(points, frame_id="lidar", stamp=2.0)

    lidar_in_map = buffer.lookup_transform("map", cloud.frame_id, cloud.stamp)
    moved = vorn.transform_cloud(cloud, lidar_in_map)
    print(f"cloud in {moved.frame_id} at {moved.stamp}:")
    for point in moved.to_array():
        print(f"  x={point['x']:.3f} y={point['y']:.3f} z={point['z']:.3f} intensity={point['intensity']:.2f}")

    xyz = np.stack([points["x"], points["y"], points["z"]], axis=1)
    print("as an (N, 3) array:")
    print(vorn.transform_points(lidar_in_map, xyz.astype(np.float64)).round(3))


if __name__ == "__main__":
    main()
