#include "vorn/time_cache.h"

namespace vorn {

StaticCache::StaticCache() {
  storage_.rotation.setValue(0.0, 0.0, 0.0, 0.0);
  storage_.translation.setValue(0.0, 0.0, 0.0);
  storage_.frame_id = 0;
  storage_.child_frame_id = 0;
}

bool StaticCache::getData(Time time, TransformStorage& data_out, std::string*) const {
  data_out = storage_;
  data_out.stamp = time;
  return true;
}

bool StaticCache::insertData(const TransformStorage& new_data, std::string*) {
  storage_ = new_data;
  return true;
}

// A static transform survives the buffer's clear: only time-varying data is forgotten.
void StaticCache::clearList() {}

FrameNumber StaticCache::getParent(Time, std::string*) const { return storage_.frame_id; }

TimeAndFrameID StaticCache::getLatestTimeAndParent() const {
  return TimeAndFrameID(Time(), storage_.frame_id);
}

uint32_t StaticCache::getListLength() const { return 1; }

Time StaticCache::getLatestTimestamp() const { return Time(); }

Time StaticCache::getOldestTimestamp() const { return Time(); }

}  // namespace vorn
