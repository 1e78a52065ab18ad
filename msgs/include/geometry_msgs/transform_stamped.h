// geometry_msgs::TransformStamped: the transform from a parent frame to a child frame at a time.
//
// The header's `frame_id` names the parent and `child_frame_id` the child; `transform` maps
// coordinates in the child frame into the parent frame. Same shape as the buffer's own stamped
// transform record, into which it converts field by field.

#ifndef GEOMETRY_MSGS_TRANSFORM_STAMPED_H
#define GEOMETRY_MSGS_TRANSFORM_STAMPED_H

#include <string>

#include <geometry_msgs/transform.h>
#include <std_msgs/header.h>

namespace geometry_msgs {

// The transform from the parent frame `header.frame_id` to the frame `child_frame_id`.
struct TransformStamped {
  std_msgs::Header header;     // the stamp and the parent frame
  std::string child_frame_id;  // the child frame
  Transform transform;         // child-frame coordinates into parent-frame coordinates
};

}  // namespace geometry_msgs

#endif  // GEOMETRY_MSGS_TRANSFORM_STAMPED_H
