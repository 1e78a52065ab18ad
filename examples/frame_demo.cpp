// frame_demo: a three-frame tree, world -> robot -> sensor, built from two stamped transforms.
// The program prints both inputs and the sensor frame composed into the world frame, then moves
// the robot three times and prints the newest composed transform after each move. The sensor
// link keeps its single stamp, so the latest time common to both links, and with it every
// composed answer, stays at 1 second.
#include <chrono>
#include <exception>
#include <iostream>
#include <thread>

#include "vorn/buffer_core.h"
#include "vorn/time.h"
#include "vorn/transform_msgs.h"

namespace {

void printTransform(const vorn::TransformStampedMsg& msg) {
  const vorn::Vector3Msg& t = msg.transform.translation;
  const vorn::QuaternionMsg& r = msg.transform.rotation;
  std::cout << "Transform: [" << msg.header.frame_id << "] -> [" << msg.child_frame_id << "]\n";
  std::cout << "  stamp: " << msg.header.stamp.toSec() << "\n";
  std::cout << "  translation: (" << t.x << ", " << t.y << ", " << t.z << ")\n";
  std::cout << "  rotation: (" << r.x << ", " << r.y << ", " << r.z << ", " << r.w << ")\n";
}

}  // namespace

int main() {
  vorn::BufferCore buffer(vorn::Duration(10.0));

  vorn::TransformStampedMsg world_to_robot;
  world_to_robot.header.frame_id = "world";
  world_to_robot.child_frame_id = "robot";
  world_to_robot.header.stamp = vorn::Time::fromSec(1.0);
  world_to_robot.transform.translation = {1.0, 2.0, 0.0};
  world_to_robot.transform.rotation = {0.0, 0.0, 0.0, 1.0};
  buffer.setTransform(world_to_robot, "example_authority", false);
  std::cout << "Inserted world->robot transform:\n";
  printTransform(world_to_robot);

  vorn::TransformStampedMsg robot_to_sensor;
  robot_to_sensor.header.frame_id = "robot";
  robot_to_sensor.child_frame_id = "sensor";
  robot_to_sensor.header.stamp = vorn::Time::fromSec(1.0);
  robot_to_sensor.transform.translation = {0.1, 0.0, 0.2};
  robot_to_sensor.transform.rotation = {0.0, 0.0, 0.0, 1.0};
  buffer.setTransform(robot_to_sensor, "example_authority", false);
  std::cout << "Inserted robot->sensor transform:\n";
  printTransform(robot_to_sensor);

  try {
    const vorn::TransformStampedMsg composed =
        buffer.lookupTransform("world", "sensor", vorn::Time());
    std::cout << "Lookup: sensor -> world (composed):\n";
    printTransform(composed);
  } catch (const std::exception& e) {
    std::cerr << "lookupTransform failed: " << e.what() << std::endl;
  }

  for (int i = 0; i <= 2; ++i) {
    const double t = 2.0 + i;
    world_to_robot.header.stamp = vorn::Time::fromSec(t);
    world_to_robot.transform.translation.x += 0.5;
    buffer.setTransform(world_to_robot, "example_authority", false);
    std::cout << "Updated world->robot at t=" << t << "\n";

    const vorn::TransformStampedMsg latest =
        buffer.lookupTransform("world", "sensor", vorn::Time());
    std::cout << "Latest composed transform (sensor->world):\n";
    printTransform(latest);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return 0;
}
