// Must not compile: doTransform of a type that has no form stops at the library's static_assert,
// whose message the test looks for, instead of compiling and failing to link.
#include <string>

#include "vorn_geometry_msgs/do_transform.h"

void moveAString(const vorn::TransformStampedMsg& transform) {
  std::string in = "not a record", out;
  vorn::doTransform(in, out, transform);
}
