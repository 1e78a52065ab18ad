// Accumulators of the buffer's chain walk.
//
// `BufferCore::walkToTopParent` climbs the frame tree from a source and from a target frame
// towards their common ancestor and hands every link it reads to an accumulator, a plain type
// chosen at compile time (no virtual dispatch). The walk calls three operations:
//
//   gather(history, time, error)  reads the link of one child frame at `time` and returns its
//                                 parent frame number, 0 when the history cannot answer;
//   accum(source_side)            adds the link just gathered to the source or the target side;
//   finalize(ending, time)        joins the two sides once the walk knows how it ended.
//
// `TransformAccum` composes the transform from the source into the target frame;
// `CanTransformAccum` only follows parents, for the yes-or-no questions. Each side's product maps
// its start frame into the top frame its climb reached: a link read higher up multiplies from the
// left.
//
//   vorn::TransformAccum accum;
//   if (buffer.walkToTopParent(accum, time, target, source, &why) == vorn::Success) {
//     use(accum.result_rotation, accum.result_translation, accum.time);
//   }
#ifndef VORN_TRANSFORM_ACCUM_H
#define VORN_TRANSFORM_ACCUM_H

#include <string>

#include "vorn/quaternion.h"
#include "vorn/time.h"
#include "vorn/time_cache.h"
#include "vorn/transform_storage.h"
#include "vorn/vector3.h"

namespace vorn {

// How a walk ended, which tells an accumulator how to join the two halves it gathered.
enum WalkEnding {
  SameFrame = 0,              // source and target are the same frame
  TargetIsAncestor = 1,       // the climb from the source reached the target
  SourceIsAncestor = 2,       // the climb from the target reached the source
  ThroughCommonAncestor = 3,  // both climbs ended at the same top frame
};

// Composes the links of a walk into the transform mapping source coordinates into the target.
// A fresh accumulator holds identities and a zero time; use one per walk.
struct TransformAccum {
  // gather(history, time, error_msg): reads the link at `time` into `scratch`.
  FrameNumber gather(const TimeCacheInterface& history, Time time, std::string* error_msg) {
    if (!history.getData(time, scratch, error_msg)) return 0;
    return scratch.frame_id;
  }

  // accum(source_side): multiplies the gathered link onto the source or the target side from the
  // left.
  void accum(bool source_side) {
    if (source_side) {
      compose(scratch, source_to_top_rotation, source_to_top_translation, source_started);
    } else {
      compose(scratch, target_to_top_rotation, target_to_top_translation, target_started);
    }
  }

  // compose(link, rotation, translation, started): turns a pose in the link's child frame into
  // the same pose in its parent frame, the link multiplied from the left. A side not yet
  // `started` holds the identity, onto which the link is the link itself, so it is taken as it
  // is, without the arithmetic; `started` is then set.
  static void compose(const TransformStorage& link, Quaternion& rotation, Vector3& translation,
                      bool& started) {
    if (!started) {
      rotation = link.rotation;
      translation = link.translation;
      started = true;
      return;
    }
    translation = quatRotate(link.rotation, translation) + link.translation;
    rotation = link.rotation * rotation;
  }

  // finalize(end, walk_time): the source side up to the top, then the inverse of the target
  // side back down; either side is skipped when its end is the other's ancestor.
  void finalize(WalkEnding end, Time walk_time) {
    const Quaternion top_to_target = target_to_top_rotation.inverse();
    switch (end) {
      case SameFrame:
        break;
      case TargetIsAncestor:
        result_rotation = source_to_top_rotation;
        result_translation = source_to_top_translation;
        break;
      case SourceIsAncestor:
        result_rotation = top_to_target;
        result_translation = quatRotate(top_to_target, -target_to_top_translation);
        break;
      case ThroughCommonAncestor:
        result_rotation = top_to_target * source_to_top_rotation;
        result_translation = quatRotate(top_to_target, source_to_top_translation) +
                             quatRotate(top_to_target, -target_to_top_translation);
        break;
    }
    time = walk_time;
  }

  TransformStorage scratch;  // the link just gathered
  Time time;                 // the time the walk used, set by finalize
  // The source side: the source frame's rotation and origin in the top frame of its climb.
  Quaternion source_to_top_rotation{0, 0, 0, 1};
  Vector3 source_to_top_translation{0, 0, 0};
  // The target side, likewise.
  Quaternion target_to_top_rotation{0, 0, 0, 1};
  Vector3 target_to_top_translation{0, 0, 0};
  // Whether each side holds a link yet; until then it is the identity.
  bool source_started = false;
  bool target_started = false;
  // The answer, set by finalize: source coordinates into target coordinates.
  Quaternion result_rotation{0, 0, 0, 1};
  Vector3 result_translation{0, 0, 0};
};

// Follows parents only; holds nothing.
struct CanTransformAccum {
  // gather: the parent at `time`, 0 when the history cannot say; accum and finalize do nothing.
  FrameNumber gather(const TimeCacheInterface& history, Time time, std::string* error_msg) {
    return history.getParent(time, error_msg);
  }
  void accum(bool) {}
  void finalize(WalkEnding, Time) {}
};

// Matches a (newest stamp, parent) link of the common-time search by its parent.
struct TimeAndFrameIDFrameComparator {
  // A comparator for links whose parent is `frame`.
  explicit TimeAndFrameIDFrameComparator(FrameNumber frame) : id(frame) {}
  // True when the link's parent is the frame looked for.
  bool operator()(const TimeAndFrameID& link) const { return link.second == id; }
  FrameNumber id;  // the frame looked for
};

}  // namespace vorn

#endif  // VORN_TRANSFORM_ACCUM_H
