/*
 * Answers a preview request with a GPU-unavailable error at once, ignoring its arguments.
 */
#include "gpu/gpu.h"

WorkerResult<std::vector<uint8_t>> render_preview_gpu(const LinearImage&, const LinearImage&,
                                                      const StitchSolution&, uint32_t, uint32_t) {
    return std::unexpected(gpu_unavailable("no GPU back end in this build"));
}
