// vorn_dds: transforms across processes and machines, over DDS (Eclipse Cyclone DDS).
//
//   Domain                 the process's participant in one DDS domain
//   TransformSender        writes time-varying transforms, one batch per sample
//   StaticTransformSender  offers static links, one instance per child, to late joiners too
//   TransformReceiver      inserts everything received into a BufferCore
//   limits.h               topic names and the bounds every sample keeps
//
//   // process A                                  // process B
//   vorn::dds::Domain domain;                     vorn::Buffer buffer;
//   vorn::dds::TransformSender sender(domain);    vorn::dds::Domain domain;
//   sender.send(odom_to_base);  // a record       vorn::dds::TransformReceiver rx(buffer, domain);
//                                                 buffer.lookupTransform("odom", "base", t);
#ifndef VORN_DDS_VORN_DDS_H
#define VORN_DDS_VORN_DDS_H

#include "vorn_dds/domain.h"
#include "vorn_dds/limits.h"
#include "vorn_dds/transform_receiver.h"
#include "vorn_dds/transform_sender.h"

#endif  // VORN_DDS_VORN_DDS_H
