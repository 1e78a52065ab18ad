// The geometry conversions in one include: `vorn::Stamped`, the conversions between message
// records and library values, and `doTransform` for poses with `transformCovariance`.
#ifndef VORN_GEOMETRY_MSGS_VORN_GEOMETRY_MSGS_H
#define VORN_GEOMETRY_MSGS_VORN_GEOMETRY_MSGS_H

#include "vorn_geometry_msgs/conversions.h"
#include "vorn_geometry_msgs/do_transform.h"
#include "vorn_geometry_msgs/stamped.h"

#endif  // VORN_GEOMETRY_MSGS_VORN_GEOMETRY_MSGS_H
