// Between the buffer's records and the samples of vorn_transforms.idl: topics and their QoS,
// the bounds, and the conversions both ways.
#ifndef VORN_DDS_SRC_WIRE_H
#define VORN_DDS_SRC_WIRE_H

#include <cstdint>
#include <cstring>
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

// How the time-varying topic's samples travel between one writer and one reader: the samples
// each side keeps, and whether lost ones are sent again.
struct Delivery {
  uint32_t depth = 100;
  bool best_effort = false;
};

// writerQos(kind, delivery), readerQos(kind, delivery): the time-varying topic volatile, keeping
// the last `delivery.depth` samples, reliable unless `delivery.best_effort`; the static topic
// reliable and transient-local with the last sample of every child, whatever `delivery` says.
// Neither history ever makes a writer wait: a reader that lags loses the oldest samples. Readers
// have resource limits of the same size, so what a reader holds is bounded by its own options.
// Throws `std::invalid_argument` for a depth of 0.
Qos writerQos(TopicKind kind, const Delivery& delivery);
Qos readerQos(TopicKind kind, const Delivery& delivery);

// checkAuthority(authority): throws `std::invalid_argument` unless `authority` keeps the bounds.
void checkAuthority(const std::string& authority);

// checkOutgoing(transforms): throws `std::invalid_argument`, naming the first fault, when the
// batch holds more than kMaxTransformsPerBatch transforms, a name is too long or holds a NUL
// byte (which the wire's strings cannot carry), or a stamp is not a time (see isTime).
void checkOutgoing(const std::vector<TransformStampedMsg>& transforms);

// copyName(name, wire): `name` into a bounded wire string; checkOutgoing or checkAuthority has
// checked its length.
template <std::size_t N>
void copyName(const std::string& name, char (&wire)[N]) {
  static_assert(N == vorn_wire_MAX_NAME_LENGTH + 1, "a bounded name and its NUL byte");
  std::memcpy(wire, name.c_str(), name.size() + 1);
}

// isTime(stamp): whether `stamp` names a time: its nanoseconds below one second. A stamp of
// (1 s, 4294967295 ns) names none; carrying the excess into the seconds would invent a time its
// sender never meant, so such a stamp is refused rather than normalised, by senders and receivers
// alike.
inline bool isTime(const vorn_wire_Stamp& stamp) { return stamp.nanosec < 1000000000u; }

// The wire form of `transform`, the names copied in (checkOutgoing has checked their length).
void toWire(const TransformStampedMsg& transform, vorn_wire_Transform& wire);
void toStaticWire(const TransformStampedMsg& transform, const std::string& authority,
                  vorn_wire_StaticTransform& wire);

// fromWire(transform, record): the record form of a received transform, written over `record`,
// whose names keep their memory when it is large enough: a receiver reuses its records from one
// sample to the next, so that a steady sender's names cost no allocation. True when `record`
// already held both names, which were then left as they were.
bool fromWire(const vorn_wire_Transform& transform, TransformStampedMsg& record);
bool fromWire(const vorn_wire_StaticTransform& transform, TransformStampedMsg& record);

// releaseTransforms(sample): frees the sequence of transforms a taken sample owns, leaving it
// empty, as returning the sample's loan would, but in one call: the loan's return walks the
// type's description for every transform of the sequence, although a transform owns nothing
// (its names are bounded, held in place), and that walk costs a receiver as much as a third of
// the take. A sequence owns its buffer exactly when `_release` is set, and DDS allocated it with
// `dds_alloc`, whose counterpart is `dds_free`.
void releaseTransforms(vorn_wire_TransformBatch& sample);

// incomingFault(sample): empty when this receiver can read the received sample, else why not
// ("wire version 3; this receiver reads version 2"). The bounds of names and batches DDS itself
// has enforced on arrival, from the types' own bounds.
std::string incomingFault(const vorn_wire_TransformBatch& sample);
std::string incomingFault(const vorn_wire_StaticTransform& sample);

}  // namespace vorn::dds::detail

#endif  // VORN_DDS_SRC_WIRE_H
