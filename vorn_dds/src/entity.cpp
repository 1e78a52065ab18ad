/*
 * Turns Cyclone DDS error codes into exceptions and, built on that, blocks a caller until enough
 * peers are matched or time runs out, using a waitset that lives for one call.
 */
#include "entity.h"

#include <stdexcept>

namespace vorn::dds::detail {

dds_entity_t checked(dds_entity_t result, const std::string& what) {
  if (result < 0) {
    throw std::runtime_error("vorn_dds: " + what + " failed: " + dds_strretcode(result));
  }
  return result;
}

bool waitForMatches(const Participant& participant, std::initializer_list<dds_entity_t> endpoints,
                    bool writers, std::size_t count, std::chrono::nanoseconds timeout) {
  const uint32_t status =
      writers ? DDS_PUBLICATION_MATCHED_STATUS : DDS_SUBSCRIPTION_MATCHED_STATUS;
  Entity waitset(checked(dds_create_waitset(participant.handle()), "creating a waitset"));
  // Attached before the first count, so a match arriving between counting and waiting still ends
  // the wait.
  for (const dds_entity_t endpoint : endpoints) {
    checked(dds_set_status_mask(endpoint, status), "asking for match changes");
    checked(dds_waitset_attach(waitset.get(), endpoint, 0), "attaching an endpoint");
  }
  // The deadline is absolute, so wake-ups that bring too few matches don't extend the timeout.
  const dds_time_t deadline = dds_time() + static_cast<dds_duration_t>(timeout.count());
  for (;;) {
    // Summed afresh each pass because current counts can also fall; endpoints with 1 and 2 matches
    // give 3.
    std::size_t matched = 0;
    for (const dds_entity_t endpoint : endpoints) {
      // Reading the status also resets the endpoint's trigger, so the wait below sleeps until
      // the next change.
      if (writers) {
        dds_publication_matched_status_t matches;
        checked(dds_get_publication_matched_status(endpoint, &matches), "reading matches");
        matched += matches.current_count;
      } else {
        dds_subscription_matched_status_t matches;
        checked(dds_get_subscription_matched_status(endpoint, &matches), "reading matches");
        matched += matches.current_count;
      }
    }
    if (matched >= count) return true;
    const dds_time_t now = dds_time();
    if (now >= deadline) return false;
    // A timeout returns 0, which passes `checked`, and the matches are counted once more before
    // giving up.
    checked(dds_waitset_wait_until(waitset.get(), nullptr, 0, deadline), "waiting for matches");
  }
}

}  // namespace vorn::dds::detail
