// Between the buffer's records and the samples of vorn_transforms.idl: topics and their QoS,
// the bounds, and the conversions both ways.
#ifndef VORN_DDS_SRC_WIRE_H
#define VORN_DDS_SRC_WIRE_H

#include <string>
#include <vector>

#include "entity.h"
#include "vorn/transform_msgs.h"
#include "vorn_transforms.h"

namespace vorn::dds::detail {

// The two topics of the library.
enum class TopicKind { kTransforms, kStatic };

// createTopic(participant, kind, prefix): the prefixed topic of `kind` on `participant`.
Entity createTopic(const Participant& participant, TopicKind kind, const std::string& prefix);

// topicQos(kind): reliable for both; the time-varying topic volatile and keeping all samples
// until they are taken, the static one transient-local with the last sample of every child.
Qos topicQos(TopicKind kind);

// checkAuthority(authority): throws `std::invalid_argument` unless `authority` keeps the bounds.
void checkAuthority(const std::string& authority);

// checkOutgoing(transforms): throws `std::invalid_argument`, naming the first fault, when the
// batch holds more than kMaxTransformsPerBatch transforms or a name is too long or holds a NUL
// byte (which the wire's strings cannot carry).
void checkOutgoing(const std::vector<TransformStampedMsg>& transforms);

// The wire form of `transform`, pointing into its strings: valid while `transform` lives.
vorn_wire_Transform toWire(const TransformStampedMsg& transform);
vorn_wire_StaticTransform toStaticWire(const TransformStampedMsg& transform,
                                       const std::string& authority);

// The record form of a received transform.
TransformStampedMsg fromWire(const vorn_wire_Transform& transform);
TransformStampedMsg fromWire(const vorn_wire_StaticTransform& transform);

// incomingFault(sample): empty when the received sample keeps the bounds, else what it breaks
// ("a name longer than 256 bytes"). A missing string counts as too long to read.
std::string incomingFault(const vorn_wire_TransformBatch& sample);
std::string incomingFault(const vorn_wire_StaticTransform& sample);

}  // namespace vorn::dds::detail

#endif  // VORN_DDS_SRC_WIRE_H
