/*
 * Maps between the buffer's records and the wire structs, and guards both directions. Outgoing
 * records are checked by checkOutgoing, which throws, and then converted without copying their
 * strings. Received samples are judged by incomingFault, which returns a text instead of throwing,
 * and must pass it before fromWire reads their pointers. The topic's type and its QoS both follow
 * from the same TopicKind.
 */
#include "wire.h"

#include <cstring>
#include <stdexcept>

#include "vorn_dds/limits.h"

namespace vorn::dds {

// An empty prefix passes and gives the bare topic name. The character ranges are spelled out, so
// the answer does not depend on the locale.
std::string topicName(const std::string& prefix, const char* topic) {
  bool plain = prefix.size() <= kMaxPrefixLength;
  for (const char c : prefix) {
    plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_' || c == '/');
  }
  if (!plain) {
    throw std::invalid_argument("vorn_dds: topic prefix \"" + prefix +
                                "\" may hold only ASCII letters, digits, '_' and '/', at most " +
                                std::to_string(kMaxPrefixLength) + " of them");
  }
  return prefix + topic;
}

namespace detail {

namespace {

// The longest a name may be, then whether a NUL byte cuts it short.
void checkName(const std::string& name, std::size_t limit, const char* what) {
  if (name.size() > limit) {
    // The name is cut to 40 bytes so that an oversized one does not fill the message.
    throw std::invalid_argument("vorn_dds: " + std::string(what) + " \"" + name.substr(0, 40) +
                                "...\" is " + std::to_string(name.size()) +
                                " bytes long; at most " + std::to_string(limit) + " are sent");
  }
  // A C string ends at its first NUL, so "base\0x" would arrive as "base", another frame.
  if (name.find('\0') != std::string::npos) {
    throw std::invalid_argument("vorn_dds: " + std::string(what) +
                                " holds a NUL byte, which cannot be sent");
  }
}

// Length of a received string, or SIZE_MAX for a missing one; stops looking past `limit`.
std::size_t receivedLength(const char* text, std::size_t limit) {
  // SIZE_MAX exceeds the limits used here, so the one comparison in nameFault catches a missing
  // string as well.
  if (text == nullptr) return SIZE_MAX;
  // One byte past the limit is enough to tell: with a limit of 256, a name of 256 bytes gives 256
  // and passes, one of 300 gives 257 and fails without the rest being read.
  return strnlen(text, limit + 1);
}

std::string nameFault(const char* name, std::size_t limit, const char* what) {
  if (receivedLength(name, limit) > limit) {
    return std::string(what) + " longer than " + std::to_string(limit) + " bytes";
  }
  return {};
}

// The generated structs want a non-const pointer. It stays valid only while the string is neither
// changed nor destroyed.
char* wireString(const std::string& text) { return const_cast<char*>(text.c_str()); }

// Fills the fields that both wire types share under the same names; the authority of a static
// sample is left to the caller.
template <typename Wire>
void fillLink(Wire& wire, const TransformStampedMsg& transform) {
  wire.stamp.sec = transform.header.stamp.sec;
  wire.stamp.nanosec = transform.header.stamp.nsec;
  wire.seq = transform.header.seq;
  wire.parent_frame_id = wireString(transform.header.frame_id);
  wire.child_frame_id = wireString(transform.child_frame_id);
  const TransformMsg& t = transform.transform;
  wire.translation = {t.translation.x, t.translation.y, t.translation.z};
  // Positional, so the order x, y, z, w has to match the generated struct.
  wire.rotation = {t.rotation.x, t.rotation.y, t.rotation.z, t.rotation.w};
}

// Copies the names into the record, which can then outlive the loaned sample. Both name pointers
// must be non-null, which incomingFault establishes.
template <typename Wire>
TransformStampedMsg readLink(const Wire& wire) {
  TransformStampedMsg transform;
  transform.header.stamp = Time(wire.stamp.sec, wire.stamp.nanosec);
  transform.header.seq = wire.seq;
  transform.header.frame_id = wire.parent_frame_id;
  transform.child_frame_id = wire.child_frame_id;
  transform.transform.translation = {wire.translation.x, wire.translation.y, wire.translation.z};
  transform.transform.rotation = {wire.rotation.x, wire.rotation.y, wire.rotation.z,
                                  wire.rotation.w};
  return transform;
}

template <typename Wire>
std::string linkFault(const Wire& wire) {
  std::string fault = nameFault(wire.parent_frame_id, kMaxFrameIdLength, "a parent frame name");
  if (fault.empty())
    fault = nameFault(wire.child_frame_id, kMaxFrameIdLength, "a child frame name");
  return fault;
}

}  // namespace

Entity createTopic(const Participant& participant, TopicKind kind, const std::string& prefix) {
  const bool is_static = kind == TopicKind::kStatic;
  const std::string name = topicName(prefix, is_static ? kStaticTransformsTopic : kTransformsTopic);
  // The descriptor decides the memory layout of the samples, so it has to agree with the type the
  // receiver casts them to for this kind.
  const dds_topic_descriptor_t* descriptor =
      is_static ? &vorn_wire_StaticTransform_desc : &vorn_wire_TransformBatch_desc;
  return Entity(
      checked(dds_create_topic(participant.handle(), descriptor, name.c_str(), nullptr, nullptr),
              "creating the topic " + name));
}

Qos topicQos(TopicKind kind) {
  Qos qos(dds_create_qos());
  // A reader that lags blocks the writer for at most a second before a write fails, so a stuck
  // receiver cannot stall a sender for ever.
  dds_qset_reliability(qos.get(), DDS_RELIABILITY_RELIABLE, DDS_SECS(1));
  if (kind == TopicKind::kStatic) {
    dds_qset_durability(qos.get(), DDS_DURABILITY_TRANSIENT_LOCAL);
    // The depth counts per instance, so a new sample for one child replaces that child's old one
    // and does not push out another's.
    dds_qset_history(qos.get(), DDS_HISTORY_KEEP_LAST, 1);
  } else {
    dds_qset_durability(qos.get(), DDS_DURABILITY_VOLATILE);
    // Keeping a fixed depth would let new samples overwrite those a slow reader has not taken yet.
    dds_qset_history(qos.get(), DDS_HISTORY_KEEP_ALL, DDS_LENGTH_UNLIMITED);
  }
  return qos;
}

void checkAuthority(const std::string& authority) {
  checkName(authority, kMaxAuthorityLength, "authority");
}

void checkOutgoing(const std::vector<TransformStampedMsg>& transforms) {
  if (transforms.size() > kMaxTransformsPerBatch) {
    throw std::invalid_argument("vorn_dds: a batch of " + std::to_string(transforms.size()) +
                                " transforms is more than the " +
                                std::to_string(kMaxTransformsPerBatch) +
                                " one sample may carry; send it in parts");
  }
  // The names are looked at only once the count is known to be within bounds.
  for (const TransformStampedMsg& transform : transforms) {
    checkName(transform.header.frame_id, kMaxFrameIdLength, "parent frame name");
    checkName(transform.child_frame_id, kMaxFrameIdLength, "child frame name");
  }
}

vorn_wire_Transform toWire(const TransformStampedMsg& transform) {
  vorn_wire_Transform wire;
  fillLink(wire, transform);
  return wire;
}

// The result borrows from the authority as well as from the transform, so both must outlive it.
vorn_wire_StaticTransform toStaticWire(const TransformStampedMsg& transform,
                                       const std::string& authority) {
  vorn_wire_StaticTransform wire;
  fillLink(wire, transform);
  wire.authority = wireString(authority);
  return wire;
}

TransformStampedMsg fromWire(const vorn_wire_Transform& transform) { return readLink(transform); }

TransformStampedMsg fromWire(const vorn_wire_StaticTransform& transform) {
  return readLink(transform);
}

std::string incomingFault(const vorn_wire_TransformBatch& sample) {
  std::string fault = nameFault(sample.authority, kMaxAuthorityLength, "an authority");
  if (!fault.empty()) return fault;
  if (sample.transforms._length > kMaxTransformsPerBatch) {
    return std::to_string(sample.transforms._length) + " transforms, more than the " +
           std::to_string(kMaxTransformsPerBatch) + " a batch may carry";
  }
  // A batch of length zero may have no buffer; the loop below then never touches it.
  if (sample.transforms._length > 0 && sample.transforms._buffer == nullptr) {
    return "a batch without its transforms";
  }
  // Stops at the first fault, and the count check above bounds the number of rounds.
  for (uint32_t i = 0; i < sample.transforms._length && fault.empty(); ++i) {
    fault = linkFault(sample.transforms._buffer[i]);
  }
  return fault;
}

std::string incomingFault(const vorn_wire_StaticTransform& sample) {
  std::string fault = nameFault(sample.authority, kMaxAuthorityLength, "an authority");
  if (fault.empty()) fault = linkFault(sample);
  return fault;
}

}  // namespace detail
}  // namespace vorn::dds
