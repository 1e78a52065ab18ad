// frame_demo: a three-frame tree, world -> robot -> sensor, built from two stamped transforms.
// The program prints both inputs and the sensor frame composed into the world frame, then moves
// the robot three times and prints the newest composed transform after each move. The sensor
// link keeps its single stamp, so the latest time common to both links, and with it every
// composed answer, stays at 1 second.
#include <chrono>
#include <exception>
#include <iostream>
#include <string>
#include <thread>

#include "vorn/buffer_core.h"
#include "vorn/time.h"
#include "vorn/transform_msgs.h"

namespace {

// The record's own text form: names, stamp in seconds, translation and rotation, four lines.
void printTransform(const vorn::TransformStampedMsg& msg) { std::cout << msg; }

// A record from the default constructor, filled in: stamped at 1 second, not rotated. The
// sequence number is left alone; nothing in the run depends on it.
vorn::TransformStampedMsg linkAtOneSecond(const std::string& parent, const std::string& child,
                                          const vorn::Vector3Msg& translation) {
  vorn::TransformStampedMsg record;
  record.header.frame_id = parent;
  record.child_frame_id = child;
  record.header.stamp = vorn::Time::fromSec(1.0);
  record.transform.translation = translation;
  record.transform.rotation = {0.0, 0.0, 0.0, 1.0};
  return record;
}

void insertAndPrint(vorn::BufferCore& buffer, const vorn::TransformStampedMsg& record) {
  buffer.setTransform(record, "example_authority", false);
  std::cout << "Inserted " << record.header.frame_id << "->" << record.child_frame_id
            << " transform:\n";
  printTransform(record);
}

}  // namespace

int main() {
  vorn::BufferCore buffer(vorn::Duration(10.0));

  vorn::TransformStampedMsg world_to_robot = linkAtOneSecond("world", "robot", {1.0, 2.0, 0.0});
  insertAndPrint(buffer, world_to_robot);
  const vorn::TransformStampedMsg robot_to_sensor =
      linkAtOneSecond("robot", "sensor", {0.1, 0.0, 0.2});
  insertAndPrint(buffer, robot_to_sensor);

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
