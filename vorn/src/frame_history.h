// How every room of the buffer reaches a frame's history: through the frame table, by number,
// touching no reference count. Inline, because each climb of the walk calls it once per link.
#ifndef VORN_SRC_FRAME_HISTORY_H
#define VORN_SRC_FRAME_HISTORY_H

#include "frame_table.h"
#include "vorn/buffer_core.h"

namespace vorn {

inline const TimeCacheInterface* BufferCore::frameHistory(FrameNumber frame_number) const {
  return frame_number < frames_->size() ? frames_->frame(frame_number).history.load() : nullptr;
}

}  // namespace vorn

#endif  // VORN_SRC_FRAME_HISTORY_H
