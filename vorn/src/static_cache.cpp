#include "epoch.h"
#include "vorn/time_cache.h"

namespace vorn {

namespace {

TransformStorage* zeroEntry() {
  auto* entry = new TransformStorage();
  entry->rotation.setValue(0.0, 0.0, 0.0, 0.0);
  entry->translation.setValue(0.0, 0.0, 0.0);
  entry->frame_id = 0;
  entry->child_frame_id = 0;
  return entry;
}

void destroyEntry(void* entry) { delete static_cast<const TransformStorage*>(entry); }

}  // namespace

StaticCache::StaticCache() : storage_(zeroEntry()) {}

// Nobody reads a history while it is destroyed, so its entry goes at once.
StaticCache::~StaticCache() { delete storage_.load(std::memory_order_relaxed); }

bool StaticCache::getData(Time time, TransformStorage& data_out, std::string*) const {
  data_out = *storage_.load();
  data_out.stamp = time;
  return true;
}

// A new entry replaces the old one, which lookups still reading it keep until they are done.
bool StaticCache::insertData(const TransformStorage& new_data, std::string*) {
  const TransformStorage* old = storage_.exchange(new TransformStorage(new_data));
  detail::retire(const_cast<TransformStorage*>(old), &destroyEntry);
  return true;
}

// A static transform survives the buffer's clear: only time-varying data is forgotten.
void StaticCache::clearList() {}

FrameNumber StaticCache::getParent(Time, std::string*) const { return storage_.load()->frame_id; }

TimeAndFrameID StaticCache::getLatestTimeAndParent() const {
  return TimeAndFrameID(Time(), getParent(Time()));
}

uint32_t StaticCache::getListLength() const { return 1; }

Time StaticCache::getLatestTimestamp() const { return Time(); }

Time StaticCache::getOldestTimestamp() const { return Time(); }

}  // namespace vorn
