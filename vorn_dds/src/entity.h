// The small owners of Cyclone DDS handles that the public types hold through pointers, so that no
// public header sees a `dds_entity_t`.
#ifndef VORN_DDS_SRC_ENTITY_H
#define VORN_DDS_SRC_ENTITY_H

#include <dds/dds.h>

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

namespace vorn::dds::detail {

// checked(result, what): `result` when it is a valid handle or return code, else throws
// `std::runtime_error` "vorn_dds: <what> failed: <Cyclone's reason>".
dds_entity_t checked(dds_entity_t result, const std::string& what);

// Owns one DDS entity: deleting it deletes its children too (a waitset its conditions, a
// participant everything made from it).
class Entity {
 public:
  Entity() = default;
  explicit Entity(dds_entity_t handle) : handle_(handle) {}
  ~Entity() { reset(); }
  Entity(Entity&& other) noexcept : handle_(other.handle_) { other.handle_ = 0; }
  Entity& operator=(Entity&& other) noexcept {
    if (this != &other) {
      reset();
      handle_ = other.handle_;
      other.handle_ = 0;
    }
    return *this;
  }
  Entity(const Entity&) = delete;
  Entity& operator=(const Entity&) = delete;

  dds_entity_t get() const { return handle_; }

  void reset() {
    if (handle_ > 0) dds_delete(handle_);
    handle_ = 0;
  }

 private:
  dds_entity_t handle_ = 0;
};

// Owns a QoS object.
struct QosDeleter {
  void operator()(dds_qos_t* qos) const { dds_delete_qos(qos); }
};
using Qos = std::unique_ptr<dds_qos_t, QosDeleter>;

// The process's participant in one domain, shared by every `Domain` of that id and by the
// senders and receivers made from them.
class Participant {
 public:
  // forDomain(id): the participant of domain `id`, created on first use; the same object as long
  // as anybody holds it.
  static std::shared_ptr<Participant> forDomain(uint32_t id);

  explicit Participant(uint32_t id);

  uint32_t id() const { return id_; }
  dds_entity_t handle() const { return entity_.get(); }

 private:
  uint32_t id_;
  Entity entity_;
};

// waitForMatches(participant, endpoints, count, timeout): waits until the writers (or readers)
// in `endpoints` are matched by at least `count` readers (or writers) of other endpoints in all,
// at most `timeout`; true when they are.
bool waitForMatches(const Participant& participant, std::initializer_list<dds_entity_t> endpoints,
                    bool writers, std::size_t count, std::chrono::nanoseconds timeout);

}  // namespace vorn::dds::detail

#endif  // VORN_DDS_SRC_ENTITY_H
