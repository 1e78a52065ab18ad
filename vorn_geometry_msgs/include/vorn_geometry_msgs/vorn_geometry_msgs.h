// The geometry conversions in one include: `vorn::Stamped`, the conversions between message
// records and library values, `doTransform` for every geometry record with
// `transformCovariance`, the records' text output, and `vorn::Buffer`, the buffer that takes and
// gives records and robot time.
#ifndef VORN_GEOMETRY_MSGS_VORN_GEOMETRY_MSGS_H
#define VORN_GEOMETRY_MSGS_VORN_GEOMETRY_MSGS_H

#include "vorn_geometry_msgs/buffer.h"
#include "vorn_geometry_msgs/conversions.h"
#include "vorn_geometry_msgs/do_transform.h"
#include "vorn_geometry_msgs/record_output.h"
#include "vorn_geometry_msgs/stamped.h"

#endif  // VORN_GEOMETRY_MSGS_VORN_GEOMETRY_MSGS_H
