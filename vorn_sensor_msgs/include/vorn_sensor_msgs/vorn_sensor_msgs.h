// Point-cloud support: layout, field iteration and the transformation of whole clouds.
//
// <sensor_msgs/point_cloud2_modifier.h>  sizeOfPointField, addPointField, PointCloud2Modifier
// <sensor_msgs/point_cloud2_iterator.h>  PointCloud2Iterator, PointCloud2ConstIterator

#ifndef VORN_SENSOR_MSGS_VORN_SENSOR_MSGS_H
#define VORN_SENSOR_MSGS_VORN_SENSOR_MSGS_H

#include <sensor_msgs/point_cloud2_iterator.h>
#include <sensor_msgs/point_cloud2_modifier.h>

#endif  // VORN_SENSOR_MSGS_VORN_SENSOR_MSGS_H
