#pragma once

// The preview's GPU pass. This build has no GPU back end yet: the pass always reports
// GpuUnavailable, and the preview flow renders on the CPU instead.

#include <cstdint>
#include <vector>

#include "gpu/gpu_probe.h"
#include "image_io/source_decode.h"
#include "protocol/worker_error.h"
#include "stitch/stitch_solution.h"

// The preview panorama projected on the GPU: width x height x 3 bytes of sRGB-encoded RGB, top
// row first, with the sphere orientation, lens geometry, global gains and local gain curves
// applied and no colour, tone or detail. Every failure is GpuUnavailable with the reason.
WorkerResult<std::vector<uint8_t>> render_preview_gpu(const LinearImage& up,
                                                      const LinearImage& down,
                                                      const StitchSolution& solution,
                                                      uint32_t width, uint32_t height);
