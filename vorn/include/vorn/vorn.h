// The transform library in one include: value types, records, errors, histories and the buffer.
// The Eigen conversions are apart, in <vorn/eigen.h> (target vorn::vorn_eigen), so that including
// this header never compiles Eigen.
#ifndef VORN_VORN_H
#define VORN_VORN_H

#include "vorn/buffer_core.h"
#include "vorn/exceptions.h"
#include "vorn/matrix3x3.h"
#include "vorn/quaternion.h"
#include "vorn/scalar.h"
#include "vorn/slotted_shared_mutex.h"
#include "vorn/time.h"
#include "vorn/time_cache.h"
#include "vorn/transform.h"
#include "vorn/transform_accum.h"
#include "vorn/transform_faults.h"
#include "vorn/transform_msgs.h"
#include "vorn/transform_storage.h"
#include "vorn/vector3.h"

#endif  // VORN_VORN_H
