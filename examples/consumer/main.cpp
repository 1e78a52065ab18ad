// vorn_consumer: a program that uses vorn the way an outside project does. It keeps a map ->
// robot -> lidar tree in a buffer, looks the lidar up in the map between two robot positions,
// moves a pose and a two-point cloud from the lidar into the map with the looked-up transform,
// and shows the two ways the buffer reports trouble: a lookup that throws and an insertion that
// is refused and logged, here through an output handler of the program's own.
#include <cmath>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>

#include <console_bridge/console.h>
#include <sensor_msgs/point_cloud2_iterator.h>
#include <sensor_msgs/point_cloud2_modifier.h>

#include "vorn/buffer_core.h"
#include "vorn/exceptions.h"
#include "vorn_geometry_msgs/vorn_geometry_msgs.h"
#include "vorn_sensor_msgs/vorn_sensor_msgs.h"

namespace {

// Receives every line the buffer logs, instead of console_bridge's default handler on stderr.
class PrintingOutputHandler : public console_bridge::OutputHandler {
 public:
  void log(const std::string& text, console_bridge::LogLevel level, const char* /*filename*/,
           int /*line*/) override {
    const char* name = level == console_bridge::CONSOLE_BRIDGE_LOG_ERROR ? "error" : "warning";
    std::cout << "logged " << name << ": " << text << "\n";
  }
};

vorn::TransformStampedMsg transform(const std::string& parent, const std::string& child,
                                    double stamp, double x, double y, double z,
                                    const vorn::QuaternionMsg& rotation) {
  vorn::TransformStampedMsg msg;
  msg.header.seq = 0;
  msg.header.stamp = vorn::Time::fromSec(stamp);
  msg.header.frame_id = parent;
  msg.child_frame_id = child;
  msg.transform.translation = {x, y, z};
  msg.transform.rotation = rotation;
  return msg;
}

// Three decimals, with rounding noise such as -1e-17 printed as 0.000 rather than -0.000.
std::string fixed3(double value) {
  std::ostringstream out;
  out << std::fixed << std::setprecision(3) << std::round(value * 1000.0) / 1000.0 + 0.0;
  return out.str();
}

std::string triple(double x, double y, double z) {
  return "(" + fixed3(x) + ", " + fixed3(y) + ", " + fixed3(z) + ")";
}

}  // namespace

int main() {
  PrintingOutputHandler handler;
  console_bridge::useOutputHandler(&handler);

  // The robot drives from x = 2 to x = 4 between 1 s and 3 s, turned a quarter left; the lidar
  // sits 1 m above the robot's origin.
  const vorn::QuaternionMsg quarter_left = {0.0, 0.0, std::sqrt(0.5), std::sqrt(0.5)};
  const vorn::QuaternionMsg unturned = {0.0, 0.0, 0.0, 1.0};
  vorn::BufferCore buffer(vorn::Duration(10.0));
  buffer.setTransform(transform("map", "robot", 1.0, 2.0, 0.0, 0.0, quarter_left), "consumer",
                      false);
  buffer.setTransform(transform("map", "robot", 3.0, 4.0, 0.0, 0.0, quarter_left), "consumer",
                      false);
  buffer.setTransform(transform("robot", "lidar", 0.0, 0.0, 0.0, 1.0, unturned), "consumer", true);

  const vorn::TransformStampedMsg lidar_in_map =
      buffer.lookupTransform("map", "lidar", vorn::Time::fromSec(2.0));
  const vorn::Vector3Msg& t = lidar_in_map.transform.translation;
  std::cout << "lidar in map at " << lidar_in_map.header.stamp.toSec() << " s: translation "
            << triple(t.x, t.y, t.z) << "\n";

  // A pose one metre ahead of the lidar, seen in the map.
  geometry_msgs::PoseStamped pose;
  pose.header.frame_id = "lidar";
  pose.header.stamp = robot::Time(2, 0);
  pose.pose.position.x = 1.0;
  pose.pose.orientation.w = 1.0;
  geometry_msgs::PoseStamped pose_in_map;
  vorn::doTransform(pose, pose_in_map, lidar_in_map);
  const geometry_msgs::Point& p = pose_in_map.pose.position;
  std::cout << "pose in " << pose_in_map.header.frame_id << " at " << pose_in_map.header.stamp
            << ": position " << triple(p.x, p.y, p.z) << "\n";

  // Two lidar points, seen in the map.
  sensor_msgs::PointCloud2 cloud;
  cloud.header.frame_id = "lidar";
  sensor_msgs::PointCloud2Modifier modifier(cloud);
  modifier.setPointCloud2FieldsByString(1, "xyz");
  modifier.resize(2);
  sensor_msgs::PointCloud2Iterator<float> x(cloud, "x");
  sensor_msgs::PointCloud2Iterator<float> y(cloud, "y");
  *x = 1.0f;
  ++y;
  *y = 2.0f;
  sensor_msgs::PointCloud2 cloud_in_map;
  vorn::doTransform(cloud, cloud_in_map, lidar_in_map);
  std::cout << "cloud in " << cloud_in_map.header.frame_id << ":";
  sensor_msgs::PointCloud2ConstIterator<float> mx(cloud_in_map, "x");
  sensor_msgs::PointCloud2ConstIterator<float> my(cloud_in_map, "y");
  sensor_msgs::PointCloud2ConstIterator<float> mz(cloud_in_map, "z");
  for (; mx != mx.end(); ++mx, ++my, ++mz) std::cout << " " << triple(*mx, *my, *mz);
  std::cout << "\n";

  // Lookups throw; insertions log and return false.
  try {
    buffer.lookupTransform("map", "camera", vorn::Time());
  } catch (const vorn::LookupException& e) {
    std::cout << "lookup failed: " << e.what() << "\n";
  }
  const bool stored = buffer.setTransform(transform("lidar", "lidar", 2.0, 0.0, 0.0, 0.0, unturned),
                                          "consumer", false);
  std::cout << "self transform stored: " << std::boolalpha << stored << "\n";

  console_bridge::restorePreviousOutputHandler();
  return 0;
}
