// mobile_robot: the frames of a small wheeled robot, fed as a robot program feeds them, with
// every answer taken through vorn::Buffer in message records and robot time.
//
//   map -> odom          localisation, a correction once a second
//   odom -> base_link    wheel odometry, 100 Hz, the robot driving a gentle left curve
//   base_link -> laser   static mount
//   base_link -> camera  static mount
//
// Six seconds of data arrive in stamp order, as they would live. Every laser scan (10 Hz) is
// moved into the map as it arrives. Looked up at its own stamp it fails for most scans: the
// newest correction is up to a second older than the scan, and only the scans stamped with a
// correction go through. Looked up through the fixed frame odom, which the odometry covers up to
// the scan's stamp, every scan goes through: the scan is placed in odom at its own stamp, then
// odom in the map at the newest correction. A camera
// detection is moved the same way, and a last one, stamped just after the data so far, waits
// for the odometry that covers it to arrive from another thread.
#include <chrono>
#include <cmath>
#include <future>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include <robot/duration.h>
#include <robot/time.h>

#include "vorn/exceptions.h"
#include "vorn_geometry_msgs/vorn_geometry_msgs.h"
#include "vorn_sensor_msgs/vorn_sensor_msgs.h"

namespace {

constexpr double kSpeed = 0.5;     // m/s along the robot's heading
constexpr double kTurnRate = 0.1;  // rad/s, to the left

robot::Time stampAt(int milliseconds) {
  return robot::Time(static_cast<uint32_t>(milliseconds / 1000),
                     static_cast<uint32_t>(milliseconds % 1000) * 1000000u);
}

geometry_msgs::TransformStamped link(const std::string& parent, const std::string& child,
                                     const robot::Time& stamp, double x, double y, double z,
                                     double yaw) {
  geometry_msgs::TransformStamped t;
  t.header.stamp = stamp;
  t.header.frame_id = parent;
  t.child_frame_id = child;
  t.transform.translation.x = x;
  t.transform.translation.y = y;
  t.transform.translation.z = z;
  t.transform.rotation = vorn::convertQuaternion(vorn::Quaternion::fromRPY(0, 0, yaw));
  return t;
}

// Where the wheels put the robot after `milliseconds`: an arc of constant speed and turn rate.
geometry_msgs::TransformStamped odometryAt(int milliseconds) {
  const double t = milliseconds / 1000.0;
  const double heading = kTurnRate * t;
  const double radius = kSpeed / kTurnRate;
  return link("odom", "base_link", stampAt(milliseconds), radius * std::sin(heading),
              radius * (1 - std::cos(heading)), 0, heading);
}

// Localisation's view: the odometry has drifted 2 cm per second along x.
geometry_msgs::TransformStamped correctionAt(int seconds) {
  return link("map", "odom", stampAt(1000 * seconds), 0.02 * seconds, 0, 0, 0);
}

// A scan of two returns, 3 m ahead of the laser and 1 m to its left.
sensor_msgs::PointCloud2 scanAt(int milliseconds) {
  sensor_msgs::PointCloud2 cloud;
  cloud.header.stamp = stampAt(milliseconds);
  cloud.header.frame_id = "laser";
  sensor_msgs::PointCloud2Modifier modifier(cloud);
  modifier.setPointCloud2FieldsByString(1, "xyz");
  modifier.resize(2);
  sensor_msgs::PointCloud2Iterator<float> x(cloud, "x"), y(cloud, "y"), z(cloud, "z");
  *x = 3, *y = 0, *z = 0;
  ++x, ++y, ++z;
  *x = 0, *y = 1, *z = 0;
  return cloud;
}

std::string firstPoint(const sensor_msgs::PointCloud2& cloud) {
  sensor_msgs::PointCloud2ConstIterator<float> x(cloud, "x"), y(cloud, "y"), z(cloud, "z");
  std::ostringstream out;
  out << std::fixed << std::setprecision(3) << "(" << *x << ", " << *y << ", " << *z << ")";
  return out.str();
}

}  // namespace

int main() {
  vorn::Buffer buffer;  // 10 s of history per frame
  buffer.setTransform(link("base_link", "laser", robot::Time(), 0.2, 0, 0.3, 0), "urdf", true);
  buffer.setTransform(link("base_link", "camera", robot::Time(), 0.1, 0, 0.5, 0), "urdf", true);

  int at_own_stamp = 0;
  int through_odom = 0;
  int scans = 0;
  sensor_msgs::PointCloud2 last_scan_in_map;
  geometry_msgs::PointStamped detection_in_map;
  for (int ms = 0; ms <= 6000; ms += 10) {
    buffer.setTransform(odometryAt(ms), "wheels");
    if (ms % 1000 == 0) buffer.setTransform(correctionAt(ms / 1000), "localisation");
    if (ms % 100 == 0) {
      const sensor_msgs::PointCloud2 scan = scanAt(ms);
      ++scans;
      try {
        buffer.transform(scan, "map");
        ++at_own_stamp;
      } catch (const vorn::ExtrapolationException&) {
        // The newest correction is older than the scan.
      }
      buffer.transform(scan, last_scan_in_map, "map", robot::Time(), "odom");
      ++through_odom;
    }
    if (ms == 5550) {
      geometry_msgs::PointStamped detection;
      detection.header.stamp = stampAt(ms);
      detection.header.frame_id = "camera";
      detection.point.x = 2;
      detection_in_map = buffer.transform(detection, "map", robot::Time(), "odom");
    }
  }

  std::cout << std::fixed << std::setprecision(3);
  std::cout << "Laser scans: " << scans << "\n";
  std::cout << "  moved into map at their own stamp: " << at_own_stamp << "\n";
  std::cout << "  moved into map through odom: " << through_odom << "\n";
  std::cout << "Last scan, first point in map: " << firstPoint(last_scan_in_map) << "\n";
  std::cout << "Camera detection in map:\n" << detection_in_map;

  const geometry_msgs::TransformStamped robot_in_map =
      buffer.lookupTransform("map", "base_link", robot::Time());
  std::cout << "Robot in map at the latest common time:\n" << robot_in_map;

  // A detection stamped 6.005 s: the odometry covering it is still on its way.
  auto later_odometry = std::async(std::launch::async, [&buffer] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    buffer.setTransform(odometryAt(6010), "wheels");
  });
  std::string error;
  const bool ready =
      buffer.canTransform("odom", "camera", stampAt(6005), robot::Duration(5, 0), &error);
  later_odometry.get();
  std::cout << "Detection at 6.005 s, waited for: " << (ready ? "available" : error) << "\n";
  return 0;
}
