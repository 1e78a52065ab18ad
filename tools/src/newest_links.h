// The newest transform of every link, shared by the receiving thread and the clients of
// `vorn view`, each client with its own place in it.
//
// Every update of a link takes the next version number of the table. A client keeps the version
// it has seen and asks for what changed since: only each link's newest transform, however many
// arrived in between. That is each client's queue, coalesced per link and bounded by the number
// of links, so a slow client costs the receiver nothing and misses no link, only stale stamps.
//
// Transforms the buffer would refuse for their own faults (see vorn/transform_faults.h), or
// with an infinite number, are left out. Links are named by their child frame without a leading
// slash. A moving link keeps the
// transform with the newest stamp (one that arrives late changes nothing); a static link keeps
// the last one sent. The table holds at most `kMaxLinks` links; later new links are left out.
// Thread-safe.
//
//   vorn_tools::NewestLinks links;
//   links.update(batch);                          // receiving thread
//   uint64_t seen = 0;
//   std::vector<vorn_tools::ViewLink> changed;
//   seen = links.changedSince(seen, changed);    // a client's thread
#ifndef VORN_TOOLS_NEWEST_LINKS_H
#define VORN_TOOLS_NEWEST_LINKS_H

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "view_protocol.h"
#include "vorn_dds/transform_receiver.h"

namespace vorn_tools {

class NewestLinks {
 public:
  // The most links the table holds.
  static constexpr std::size_t kMaxLinks = 65536;

  // update(batch): takes in the batch's transforms; returns whether any link changed.
  bool update(const vorn::dds::ReceivedBatch& batch);

  // changedSince(seen, changed): appends to `changed` every link updated after version `seen`,
  // and the receive time of the newest of them to `newest_receive_ns` when given; returns the
  // version to pass next time. Version 0 is before everything.
  uint64_t changedSince(uint64_t seen, std::vector<ViewLink>& changed,
                        int64_t* newest_receive_ns = nullptr) const;

 private:
  struct Entry {
    ViewLink link;
    int64_t receive_time_ns = 0;
    uint64_t version = 0;
  };

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> links_;
  uint64_t version_ = 0;
};

}  // namespace vorn_tools

#endif  // VORN_TOOLS_NEWEST_LINKS_H
