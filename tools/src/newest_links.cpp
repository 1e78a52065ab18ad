/*
 * Keeps one entry per child frame and numbers each accepted transform from a rising counter.
 * `update` filters a sample, finds or creates its entry and overwrites it; `changedSince` copies
 * out entries by version. Both hold the same mutex throughout, so the version returned matches the
 * links copied.
 */
#include "newest_links.h"

#include <algorithm>
#include <cmath>

#include "vorn/buffer_core.h"
#include "vorn/transform_faults.h"

namespace vorn_tools {

namespace {

bool finite(const vorn::TransformMsg& t) {
  return std::isfinite(t.translation.x) && std::isfinite(t.translation.y) &&
         std::isfinite(t.translation.z) && std::isfinite(t.rotation.x) &&
         std::isfinite(t.rotation.y) && std::isfinite(t.rotation.z) && std::isfinite(t.rotation.w);
}

}  // namespace

bool NewestLinks::update(const vorn::dds::ReceivedBatch& batch) {
  std::lock_guard<std::mutex> lock(mutex_);
  bool changed = false;
  for (const vorn::TransformStampedMsg& transform : batch.transforms) {
    // What the buffer refuses is no frame to show, and JSON has no NaN nor infinity to send.
    if (!vorn::inputFaults(transform).empty() || !finite(transform.transform)) continue;
    std::string child = vorn::stripSlash(transform.child_frame_id);
    auto found = links_.find(child);
    if (found == links_.end()) {
      // A full table still updates the links it has; only a new child is passed over.
      if (links_.size() >= kMaxLinks) continue;
      found = links_.emplace(std::move(child), Entry()).first;
    } else if (!batch.is_static && !found->second.link.is_static &&
               transform.header.stamp < found->second.link.transform.header.stamp) {
      // Reached only when both are moving: stamp 5 after 7 is dropped, while an equal stamp
      // replaces.
      continue;
    }
    Entry& entry = found->second;
    entry.link.transform = transform;
    entry.link.is_static = batch.is_static;
    entry.receive_time_ns = batch.receive_time_ns;
    entry.version = ++version_;
    changed = true;
  }
  return changed;
}

uint64_t NewestLinks::changedSince(uint64_t seen, std::vector<ViewLink>& changed,
                                   int64_t* newest_receive_ns) const {
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& [child, entry] : links_) {
    // The first version given is 1, so a `seen` of 0 lets every entry through.
    if (entry.version <= seen) continue;
    changed.push_back(entry.link);
    // The caller's value takes part in the maximum, so it never goes down.
    if (newest_receive_ns) *newest_receive_ns = std::max(*newest_receive_ns, entry.receive_time_ns);
  }
  return version_;
}

}  // namespace vorn_tools
