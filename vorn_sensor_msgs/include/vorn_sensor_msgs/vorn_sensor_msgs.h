// Point-cloud support: layout, field iteration and the transformation of whole clouds.
//
// <sensor_msgs/point_cloud2_modifier.h>  sizeOfPointField, addPointField, PointCloud2Modifier
// <sensor_msgs/point_cloud2_iterator.h>  PointCloud2Iterator, PointCloud2ConstIterator
// <vorn_sensor_msgs/do_transform.h>      vorn::doTransform for whole clouds

#ifndef VORN_SENSOR_MSGS_VORN_SENSOR_MSGS_H
#define VORN_SENSOR_MSGS_VORN_SENSOR_MSGS_H

#include <sensor_msgs/point_cloud2_iterator.h>
#include <sensor_msgs/point_cloud2_modifier.h>

#include "vorn_sensor_msgs/do_transform.h"

#endif  // VORN_SENSOR_MSGS_VORN_SENSOR_MSGS_H
