#pragma once

// The engine's only gate on user-supplied numbers, run before any file is read. Rules run in a
// fixed order and the first broken one decides the InvalidSettings text. Every range includes
// both ends and is compared in single precision; infinities and NaN fail every float rule.
//
// Not checked here (bounded by the stages that use them): lens yaw and roll and the sphere
// angles, multibandLevels, the two flags, and the sums of user and profile detail amounts.

#include "protocol/records.h"
#include "protocol/stitch_ids.h"
#include "protocol/worker_error.h"

WorkerResult<void> validate_settings(const StitchSettings& settings);
