"""Point clouds: structured arrays in (copied) and out (zero-copy views), and whole-cloud moves."""

import gc
import math

import numpy as np
import pytest

import vorn

# x, y, z, a gap, then a colour and a 3-element subarray: offsets and padding must survive.
LIDAR = np.dtype({"names": ["x", "y", "z", "rgb", "normal"],
                  "formats": ["<f4", "<f4", "<f4", "<u4", ("<f8", (3,))],
                  "offsets": [0, 4, 8, 16, 24], "itemsize": 56})


def lidar_points(n):
    points = np.zeros(n, LIDAR)
    points["x"] = np.arange(n)
    points["y"] = 1.0
    points["rgb"] = 0xFF00FF
    points["normal"] = [0.0, 0.0, 1.0]
    return points


def test_from_array_keeps_the_layout_and_to_array_gives_it_back():
    points = lidar_points(4)
    cloud = vorn.PointCloud.from_array(points, frame_id="lidar", stamp=2.5)
    assert (cloud.height, cloud.width, cloud.point_step, cloud.row_step) == (1, 4, 56, 224)
    assert [(f.name, f.offset, f.datatype, f.count) for f in cloud.fields] == [
        ("x", 0, vorn.PointField.FLOAT32, 1), ("y", 4, vorn.PointField.FLOAT32, 1),
        ("z", 8, vorn.PointField.FLOAT32, 1), ("rgb", 16, vorn.PointField.UINT32, 1),
        ("normal", 24, vorn.PointField.FLOAT64, 3)]
    assert (cloud.frame_id, cloud.stamp, len(cloud)) == ("lidar", vorn.Time(2.5), 4)
    back = cloud.to_array()
    assert back.dtype == LIDAR and back.shape == (4,)
    assert back.tobytes() == points.tobytes()
    assert cloud.data.shape == (224,) and cloud.data.dtype == np.uint8


def test_organised_clouds_keep_their_rows():
    points = lidar_points(6).reshape(2, 3)
    cloud = vorn.PointCloud.from_array(points)
    assert (cloud.height, cloud.width) == (2, 3)
    assert np.array_equal(cloud.to_array(), points)


def test_to_array_is_a_view_that_keeps_the_cloud_alive():
    cloud = vorn.PointCloud.from_array(lidar_points(3))
    view = cloud.to_array()
    view["z"] = [7.0, 8.0, 9.0]
    assert cloud.to_array()["z"].tolist() == [7.0, 8.0, 9.0]
    assert np.frombuffer(cloud.data[8:12].tobytes(), "<f4")[0] == 7.0
    del cloud
    gc.collect()
    assert view["z"].tolist() == [7.0, 8.0, 9.0]
    assert view["x"].tolist() == [0.0, 1.0, 2.0]


def test_from_array_copies_non_contiguous_input():
    points = lidar_points(6)[::2]
    cloud = vorn.PointCloud.from_array(points)
    points["x"] = -1.0
    assert cloud.to_array()["x"].tolist() == [0.0, 2.0, 4.0]


def test_transform_cloud_moves_xyz_and_carries_the_rest():
    buffer = vorn.Buffer()
    quarter_left = [0.0, 0.0, math.sqrt(0.5), math.sqrt(0.5)]
    buffer.set_transform("map", "lidar", 2.0, [3.0, 0.0, 1.0], quarter_left)
    cloud = vorn.PointCloud.from_array(lidar_points(2), frame_id="lidar", stamp=2.0)
    cloud.seq = 5
    moved = vorn.transform_cloud(cloud, buffer.lookup_transform("map", "lidar", cloud.stamp))
    assert (moved.frame_id, moved.stamp, moved.seq) == ("map", vorn.Time(2.0), 5)
    out = moved.to_array()
    np.testing.assert_allclose(out["x"], [2.0, 2.0], atol=1e-6)
    np.testing.assert_allclose(out["y"], [0.0, 1.0], atol=1e-6)
    np.testing.assert_allclose(out["z"], [1.0, 1.0], atol=1e-6)
    assert out["rgb"].tolist() == [0xFF00FF] * 2
    assert np.array_equal(out["normal"], lidar_points(2)["normal"])
    assert cloud.frame_id == "lidar" and cloud.to_array()["x"].tolist() == [0.0, 1.0]


def test_a_cloud_without_z_cannot_be_moved():
    points = np.zeros(2, [("x", "f4"), ("y", "f4")])
    with pytest.raises(RuntimeError, match="Field z does not exist"):
        vorn.transform_cloud(vorn.PointCloud.from_array(points), vorn.Transform())


@pytest.mark.parametrize(
    "points, error, text",
    [
        (np.zeros((2, 3), "f4"), TypeError, "points must be a numpy structured array"),
        (np.zeros((1, 1, 1), LIDAR), ValueError, "points must have shape (N,) or (H, W), got (1, 1, 1)"),
        (np.zeros(2, [("x", "c8")]), TypeError, "field x has dtype complex64"),
        (np.zeros(2, [("x", "i8")]), TypeError, "field x has dtype int64"),
        (np.zeros(2, [("x", ">f4")]), ValueError, "field x is big-endian"),
        (np.zeros(2, [("x", "f4", (2, 2))]), TypeError, "field x must be a scalar or a 1-D subarray"),
    ],
    ids=["plain", "3-D", "complex", "int64", "big-endian", "2-D subarray"])
def test_from_array_refuses_what_a_cloud_cannot_hold(points, error, text):
    with pytest.raises(error) as raised:
        vorn.PointCloud.from_array(points)
    assert text in str(raised.value)


def test_an_empty_cloud():
    cloud = vorn.PointCloud()
    assert len(cloud) == 0 and cloud.fields == [] and cloud.to_array().shape == (0,)
