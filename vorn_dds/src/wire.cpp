#include "wire.h"

#include <algorithm>
#include <cstdint>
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

// The longest a reliable write may wait for room in the writer's history. Both histories keep
// the last samples only (KEEP_LAST), so a write replaces the oldest sample, acknowledged or not,
// and never waits: a stopped reader costs the writer its depth of samples and nothing else
// (unlike KEEP_ALL, where the writer waits above its cache's high watermark, 500 KiB by default,
// then fails). The wait matters only to Cyclone's own throttling, which KEEP_LAST never reaches.
constexpr dds_duration_t kMaxBlocking = DDS_MSECS(10);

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

static_assert(vorn_wire_MAX_NAME_LENGTH == kMaxFrameIdLength &&
                  vorn_wire_MAX_NAME_LENGTH == kMaxAuthorityLength,
              "the wire's name bound is the library's");
static_assert(vorn_wire_MAX_TRANSFORMS_PER_BATCH == kMaxTransformsPerBatch,
              "the wire's batch bound is the library's");

template <typename Wire>
void fillLink(Wire& wire, const TransformStampedMsg& transform) {
  wire.stamp.sec = transform.header.stamp.sec;
  wire.stamp.nanosec = transform.header.stamp.nsec;
  wire.seq = transform.header.seq;
  copyName(transform.header.frame_id, wire.parent_frame_id);
  copyName(transform.child_frame_id, wire.child_frame_id);
  const TransformMsg& t = transform.transform;
  wire.translation = {t.translation.x, t.translation.y, t.translation.z};
  wire.rotation = {t.rotation.x, t.rotation.y, t.rotation.z, t.rotation.w};
}

// A received bounded name (DDS has checked that it ends within its array) into `name`, left as it
// is when it already holds it: a steady sender sends the same links in the same places, and
// comparing a short name costs less than writing it. True when it was left.
template <std::size_t N>
bool readName(const char (&wire)[N], std::string& name) {
  // The same name exactly when the wire holds its bytes and then its end.
  const std::size_t size = name.size();
  if (size < N && wire[size] == '\0' && std::memcmp(name.data(), wire, size) == 0) return true;
  name.assign(wire, strnlen(wire, N));
  return false;
}

template <typename Wire>
bool readLink(const Wire& wire, TransformStampedMsg& transform) {
  transform.header.stamp = Time(wire.stamp.sec, wire.stamp.nanosec);
  transform.header.seq = wire.seq;
  const bool same_parent = readName(wire.parent_frame_id, transform.header.frame_id);
  const bool same_child = readName(wire.child_frame_id, transform.child_frame_id);
  transform.transform.translation = {wire.translation.x, wire.translation.y, wire.translation.z};
  transform.transform.rotation = {wire.rotation.x, wire.rotation.y, wire.rotation.z,
                                  wire.rotation.w};
  return same_parent && same_child;
}

std::string versionFault(uint32_t version) {
  if (version == vorn_wire_WIRE_VERSION) return {};
  return "wire version " + std::to_string(version) + "; this receiver reads version " +
         std::to_string(vorn_wire_WIRE_VERSION);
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

namespace {

// qosOf(kind, delivery, reader): what writerQos and readerQos share.
Qos qosOf(TopicKind kind, const Delivery& delivery, bool reader) {
  Qos qos(dds_create_qos());
  if (kind == TopicKind::kStatic) {
    dds_qset_reliability(qos.get(), DDS_RELIABILITY_RELIABLE, kMaxBlocking);
    dds_qset_durability(qos.get(), DDS_DURABILITY_TRANSIENT_LOCAL);
    dds_qset_history(qos.get(), DDS_HISTORY_KEEP_LAST, 1);
    return qos;
  }
  if (delivery.depth == 0) {
    throw std::invalid_argument("vorn_dds: a history depth of 0 keeps no sample; use 1 or more");
  }
  const int32_t depth = static_cast<int32_t>(std::min<uint32_t>(delivery.depth, INT32_MAX));
  dds_qset_reliability(
      qos.get(), delivery.best_effort ? DDS_RELIABILITY_BEST_EFFORT : DDS_RELIABILITY_RELIABLE,
      kMaxBlocking);
  dds_qset_durability(qos.get(), DDS_DURABILITY_VOLATILE);
  dds_qset_history(qos.get(), DDS_HISTORY_KEEP_LAST, depth);
  // The topic has no key, so one instance holds every sample.
  if (reader) dds_qset_resource_limits(qos.get(), depth, 1, depth);
  return qos;
}

}  // namespace

Qos writerQos(TopicKind kind, const Delivery& delivery) { return qosOf(kind, delivery, false); }

Qos readerQos(TopicKind kind, const Delivery& delivery) { return qosOf(kind, delivery, true); }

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
  for (const TransformStampedMsg& transform : transforms) {
    checkName(transform.header.frame_id, kMaxFrameIdLength, "parent frame name");
    checkName(transform.child_frame_id, kMaxFrameIdLength, "child frame name");
    if (!isTime({transform.header.stamp.sec, transform.header.stamp.nsec})) {
      throw std::invalid_argument("vorn_dds: the stamp of child frame \"" +
                                  transform.child_frame_id.substr(0, 40) + "\" has " +
                                  std::to_string(transform.header.stamp.nsec) +
                                  " nanoseconds; a stamp holds fewer than 1000000000");
    }
  }
}

void toWire(const TransformStampedMsg& transform, vorn_wire_Transform& wire) {
  fillLink(wire, transform);
}

void toStaticWire(const TransformStampedMsg& transform, const std::string& authority,
                  vorn_wire_StaticTransform& wire) {
  wire.version = vorn_wire_WIRE_VERSION;
  fillLink(wire, transform);
  copyName(authority, wire.authority);
}

bool fromWire(const vorn_wire_Transform& transform, TransformStampedMsg& record) {
  return readLink(transform, record);
}

bool fromWire(const vorn_wire_StaticTransform& transform, TransformStampedMsg& record) {
  return readLink(transform, record);
}

void releaseTransforms(vorn_wire_TransformBatch& sample) {
  dds_sequence_vorn_wire_Transform& transforms = sample.transforms;
  if (transforms._release) dds_free(transforms._buffer);
  transforms._buffer = nullptr;
  transforms._length = 0;
  transforms._maximum = 0;
  transforms._release = false;
}

std::string incomingFault(const vorn_wire_TransformBatch& sample) {
  return versionFault(sample.version);
}

std::string incomingFault(const vorn_wire_StaticTransform& sample) {
  return versionFault(sample.version);
}

}  // namespace detail
}  // namespace vorn::dds
