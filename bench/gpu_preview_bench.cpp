// gpu_preview_bench [source_width] [source_height] [runs]
//
// Projects one 1024 x 512 preview from a pair of source_width x source_height fisheyes (default
// 4000 x 3000, the camera's size) and prints the best of `runs` (default 5) wall-clock times of:
//   - the GPU pass as the preview flow runs it (source reduction to 2048, instance, device,
//     pipeline, upload, dispatch, read-back, sRGB encoding), and its source reduction alone;
//   - the CPU fallback (project_rgb8 on the full sources, single band as the optimiser's
//     feathers make it).
// The device is whatever Vulkan offers first by the pass's own choice (lavapipe on a machine
// without a GPU, where the "GPU" pass runs on the CPU as well). Build with
// -DCMAKE_BUILD_TYPE=Release and without sanitizers for meaningful figures.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <numbers>
#include <vector>

#include "bench_timing.h"
#include "gpu/gpu.h"
#include "render/equirect_project.h"

namespace {

// Any texture will do: the cost does not depend on the pixels.
LinearImage pattern(uint32_t width, uint32_t height, float phase) {
    LinearImage image;
    image.width = width;
    image.height = height;
    image.pixels.resize(static_cast<size_t>(width) * height * 3);
    for (uint32_t y = 0; y < height; ++y)
        for (uint32_t x = 0; x < width; ++x)
            for (int c = 0; c < 3; ++c)
                image.pixels[(static_cast<size_t>(y) * width + x) * 3 + c] =
                    0.3f + 0.2f * std::sin(0.01f * x + 0.013f * y + phase + c);
    return image;
}

StitchSolution bench_solution() {
    StitchSolution s;
    s.settings.fovDegrees = 200.0f;
    s.settings.seamFeatherDegrees = 0.3f;
    s.settings.multibandLevels = 5;
    s.settings.sphere = {30.0f, -10.0f, 5.0f};
    for (int i = 0; i < 1024; ++i) {
        const float t = 2.0f * std::numbers::pi_v<float> * static_cast<float>(i) / 1024.0f;
        s.seam_latitudes.push_back(0.03f * std::sin(2 * t));
        s.seam_feathers.push_back(0.006f);
        s.up_local_gains.push_back(1.0f + 0.05f * std::sin(t));
        s.down_local_gains.push_back(1.0f);
    }
    return s;
}

} // namespace

int main(int argc, char** argv) {
    const uint32_t width = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 4000;
    const uint32_t height = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 3000;
    const int runs = argc > 3 ? std::atoi(argv[3]) : 5;
    const LinearImage up = pattern(width, height, 0.0f);
    const LinearImage down = pattern(width, height, 1.0f);
    const StitchSolution solution = bench_solution();

    std::printf("preview 1024 x 512 from two %u x %u sources, best of %d\n", width, height, runs);
    std::printf("  probe_gpu: %s (%.1f ms)\n", probe_gpu().c_str(),
                best_ms(runs, [] { return !probe_gpu().empty(); }));
    const double reduce = best_ms(runs, [&] {
        const LinearImage a = limit_source_size(up, kGpuSourceLimit);
        const LinearImage b = limit_source_size(down, kGpuSourceLimit);
        return a.width > 0 && b.width > 0;
    });
    std::printf("  source reduction to %u (both)   %8.1f ms\n", kGpuSourceLimit, reduce);
    const double gpu = best_ms(runs, [&] {
        const auto out = render_preview_gpu(up, down, solution, 1024, 512);
        if (!out) std::printf("  GPU pass failed: %s\n", format_worker_error(out.error()).c_str());
        return out.has_value();
    });
    if (gpu < 0)
        std::printf("  GPU preview pass                 unavailable\n");
    else
        std::printf("  GPU preview pass (whole)         %8.1f ms\n", gpu);
    const CancelFlag cancel{false};
    const double cpu = best_ms(runs, [&] {
        return project_rgb8(up, down, solution, 1024, 512, cancel, nullptr).has_value();
    });
    std::printf("  CPU fallback (project_rgb8)       %6.1f ms\n", cpu);
    if (gpu > 0 && cpu > 0) std::printf("  GPU / CPU                        %8.2f\n", gpu / cpu);
    return 0;
}
