/*
 * Wraps a flow's progress function in a callback that owns copies of all it captures and turns
 * finished rows into a percent within that flow's range.
 */
#include "flows/projection_progress.h"

#include <algorithm>
#include <cmath>
#include <string_view>

namespace {

struct Share {
    uint8_t base;
    std::string_view message;
};

Share share_of(ProjectionFlow flow) {
    switch (flow) {
    case ProjectionFlow::Export:
        return {40, "Projecting panorama"};
    case ProjectionFlow::CpuPreview:
        return {58, "Projecting preview on CPU"};
    }
    return {40, "Projecting panorama"};
}

} // namespace

BandDone projection_progress(ProjectionFlow flow, uint32_t height,
                             const ProgressCallback& progress) {
    if (!progress) return {};
    return [flow, height, progress](uint32_t rows_done) {
        const Share share = share_of(flow);
        const float part =
            static_cast<float>(rows_done) / static_cast<float>(height) * 100.0f;
        // At the cap of 255 the export formula gives 40 + 107 = 147, which still fits the uint8_t
        // cast below.
        const auto p = static_cast<uint32_t>(std::clamp(std::round(part), 0.0f, 255.0f));
        // Integer division drops the fraction: 32 of 70 rows give p = 46, so export reports 40 +
        // 19 = 59 and the CPU preview 58 + 15 = 73.
        const uint32_t percent =
            flow == ProjectionFlow::CpuPreview ? share.base + p / 3 : share.base + 42 * p / 100;
        progress(ProgressStage::Project, static_cast<uint8_t>(percent), share.message);
    };
}
