// One entry of a frame's transform history.
//
// A `TransformStorage` says where a child frame sits in its parent at one stamp: a rotation and a
// translation, plus the frame numbers of parent and child. Frame numbers are the buffer's compact
// names for frames; 0 means no frame. Histories store and return them but never interpret them.
// Entries are ordered by stamp alone (`operator>`), which is how a history keeps them sorted.
//
//   vorn::TransformStorage entry(msg, parent_number, child_number);
//   bool newer = entry > other;   // compares the stamps only
#ifndef VORN_TRANSFORM_STORAGE_H
#define VORN_TRANSFORM_STORAGE_H

#include <cstdint>
#include <utility>

#include "vorn/quaternion.h"
#include "vorn/time.h"
#include "vorn/transform_msgs.h"
#include "vorn/vector3.h"

namespace vorn {

// The buffer's number for a frame name; 0 is the reserved "no frame".
using FrameNumber = uint32_t;

// A stamp paired with the parent frame that holds at it.
using TimeAndFrameID = std::pair<Time, FrameNumber>;

// A plain value: the child frame's orientation and position in the parent frame at `stamp`.
class TransformStorage {
 public:
  // The zero stamp; rotation, translation and frame numbers stay unset.
  TransformStorage() {}

  // Copies stamp, rotation and translation out of `data`. The frame names inside the record are
  // not consulted: the caller has already resolved them to `frame_id` (parent) and
  // `child_frame_id`.
  TransformStorage(const TransformStampedMsg& data, FrameNumber frame_id,
                   FrameNumber child_frame_id)
      : rotation(data.transform.rotation.x, data.transform.rotation.y, data.transform.rotation.z,
                 data.transform.rotation.w),
        translation(data.transform.translation.x, data.transform.translation.y,
                    data.transform.translation.z),
        stamp(data.header.stamp),
        frame_id(frame_id),
        child_frame_id(child_frame_id) {}

  Quaternion rotation;         // the child frame's orientation in the parent
  Vector3 translation;         // the child frame's origin in the parent
  Time stamp;                  // when this holds
  FrameNumber frame_id;        // the parent frame
  FrameNumber child_frame_id;  // the child frame
};

// a > b: a's stamp is later than b's. Nothing but the stamp takes part.
inline bool operator>(const TransformStorage& a, const TransformStorage& b) {
  return a.stamp > b.stamp;
}

}  // namespace vorn

#endif  // VORN_TRANSFORM_STORAGE_H
