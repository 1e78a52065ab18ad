// One DDS domain as seen from this process.
//
// A `Domain` stands for the process's participant in one DDS domain: every sender and receiver
// made from it shares that participant, and so does every other `Domain` of the same id in the
// process, so that a process appears on the network once per domain however many objects use
// it. Senders and receivers keep the participant alive, so a `Domain` may be destroyed before
// them.
//
// The id comes from the constructor, else from the environment variable `VORN_DOMAIN_ID`, else 0.
// Processes on different domain ids never hear each other. Cyclone DDS reads its own
// configuration (network interfaces, discovery peers) from `CYCLONEDDS_URI`, untouched.
//
//   vorn::dds::Domain domain;        // VORN_DOMAIN_ID, or 0
//   vorn::dds::Domain robot2(7);     // domain 7 whatever the environment says
#ifndef VORN_DDS_DOMAIN_H
#define VORN_DDS_DOMAIN_H

#include <cstdint>
#include <memory>
#include <optional>

#include "vorn_dds/vorn_dds_export.h"

namespace vorn::dds {

namespace detail {
class Participant;
}  // namespace detail

// The highest domain id accepted: Cyclone DDS's port mapping leaves room for ids 0 to 230.
inline constexpr uint32_t kMaxDomainId = 230;

// The process's participant in one DDS domain.
class VORN_DDS_EXPORT Domain {
 public:
  // Domain(domain_id): joins domain `domain_id`, or, when it is empty, the domain named by
  // `VORN_DOMAIN_ID`, or 0 when that is unset or empty. Throws `std::invalid_argument` for an id
  // above kMaxDomainId or a `VORN_DOMAIN_ID` that is not a plain decimal number, and
  // `std::runtime_error` with Cyclone's reason when the participant cannot be created (for
  // example a configuration in `CYCLONEDDS_URI` that does not parse).
  explicit Domain(std::optional<uint32_t> domain_id = std::nullopt);

  // Leaves the domain once the last sender, receiver and `Domain` of this id in the process is
  // gone.
  ~Domain();

  // Domains share their participant when copied.
  Domain(const Domain&) = default;
  // Domains share their participant when copied.
  Domain& operator=(const Domain&) = default;

  // id(): the domain id in use.
  uint32_t id() const;

  // participant(): the shared participant, for the senders and receivers of this library.
  const std::shared_ptr<detail::Participant>& participant() const { return participant_; }

 private:
  std::shared_ptr<detail::Participant> participant_;
};

}  // namespace vorn::dds

#endif  // VORN_DDS_DOMAIN_H
