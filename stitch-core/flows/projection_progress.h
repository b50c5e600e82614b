#pragma once

// The projection's share of a flow's progress. The projection reports finished rows after each
// band; the flow that runs it turns them into its own percentages and message:
//   export:       40 + 42 p / 100, "Projecting panorama"        (40..82)
//   CPU preview:  58 + p / 3,      "Projecting preview on CPU"  (58..91)
// where p = round(100 rows_done / height), integer arithmetic after the rounding.

#include <cstdint>

#include "protocol/progress.h"
#include "render/equirect_project.h"

enum class ProjectionFlow { Export, CpuPreview };

// The callback to hand to the projection; empty when `progress` is.
BandDone projection_progress(ProjectionFlow flow, uint32_t height, const ProgressCallback& progress);
