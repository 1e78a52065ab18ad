/*
 * Resolves a domain id, checks its range and attaches the `Domain` to the one participant the
 * process keeps for that id. An explicit id wins and leaves the environment unread. The lookup
 * table holds weak references, so ownership rests with the users of a participant, not with the
 * table.
 */
#include "vorn_dds/domain.h"

#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>

#include "cyclone_log.h"
#include "entity.h"

namespace vorn::dds {
namespace detail {

Participant::Participant(uint32_t id)
    : id_(id),
      entity_(checked(dds_create_participant(id, nullptr, nullptr),
                      "creating the participant of DDS domain " + std::to_string(id))) {}

std::shared_ptr<Participant> Participant::forDomain(uint32_t id) {
  // Weak entries: the participant leaves the domain with its last user, and a later user
  // creates a new one.
  static std::mutex mutex;
  static std::map<uint32_t, std::weak_ptr<Participant>> participants;
  std::lock_guard<std::mutex> lock(mutex);
  std::weak_ptr<Participant>& entry = participants[id];
  std::shared_ptr<Participant> participant = entry.lock();
  // Null for an id never used and for one whose last user is gone. The lock is held through
  // creation, so two threads asking at once cannot create two participants.
  if (!participant) {
    // Installed before the participant is created, so that what Cyclone logs during creation
    // already reaches the sink.
    routeCycloneLog();
    participant = std::make_shared<Participant>(id);
    // Reached only if creation did not throw; after a failure the entry stays empty and the next
    // call tries again.
    entry = participant;
  }
  return participant;
}

}  // namespace detail

namespace {

constexpr const char* kDomainIdVariable = "VORN_DOMAIN_ID";

// The id the environment names, or 0. Only plain decimal digits are taken: "7 ", "0x7" or "-1"
// would otherwise join a domain nobody meant.
uint32_t domainIdFromEnvironment() {
  const char* text = std::getenv(kDomainIdVariable);
  if (text == nullptr || *text == '\0') return 0;
  uint64_t id = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    // Testing `id` before each further digit keeps a long number from overflowing: "9999" throws
    // at its fourth digit, when `id` is 999. "231" passes the loop and is caught by the check
    // after it.
    if (*c < '0' || *c > '9' || id > kMaxDomainId) {
      throw std::invalid_argument(std::string("vorn_dds: ") + kDomainIdVariable + "=\"" + text +
                                  "\" is not a domain id; use a number from 0 to " +
                                  std::to_string(kMaxDomainId));
    }
    id = id * 10 + static_cast<uint64_t>(*c - '0');
  }
  if (id > kMaxDomainId) {
    throw std::invalid_argument(std::string("vorn_dds: ") + kDomainIdVariable + "=" + text +
                                " is above the highest domain id " + std::to_string(kMaxDomainId));
  }
  return static_cast<uint32_t>(id);
}

}  // namespace

Domain::Domain(std::optional<uint32_t> domain_id) {
  const uint32_t id = domain_id ? *domain_id : domainIdFromEnvironment();
  if (id > kMaxDomainId) {
    throw std::invalid_argument("vorn_dds: domain id " + std::to_string(id) +
                                " is above the highest domain id " + std::to_string(kMaxDomainId));
  }
  participant_ = detail::Participant::forDomain(id);
}

Domain::~Domain() = default;

uint32_t Domain::id() const { return participant_->id(); }

}  // namespace vorn::dds
