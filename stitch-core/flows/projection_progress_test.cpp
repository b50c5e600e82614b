/*
 * Runs the 8-bit and 16-bit projections on small flat images and checks the percentages, stage and
 * message that reach the progress function. Each case is run twice, once to the end and once with
 * the cancel flag already set. The completed run must return a full-size buffer and the exact list
 * of percentages; the cancelled one must return a Cancelled error without a single report.
 */
#include "flows/projection_progress.h"

#include <array>
#include <optional>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "testing/synthetic_scene.h"

namespace {

// Flat sources tell the lenses apart by colour: UP red, DOWN blue.
struct FlatPair {
    LinearImage up = flat_image(64, 64, {0.5f, 0.0f, 0.0f});
    LinearImage down = flat_image(64, 64, {0.0f, 0.0f, 0.25f});
};

// Neutral gains and a seam at latitude zero all round. The feather list holds 0.5 degrees in
// radians (0.5 * pi / 180 = 0.008726646), the same as seamFeatherDegrees, so change the two
// together.
StitchSolution hand_made_solution(uint8_t levels) {
    StitchSolution s;
    s.settings.fovDegrees = 200.0f;
    s.settings.seamFeatherDegrees = 0.5f;
    s.settings.multibandLevels = levels;
    const size_t n = 1024;
    s.up_local_gains.assign(n, 1.0f);
    s.down_local_gains.assign(n, 1.0f);
    s.seam_latitudes.assign(n, 0.0f);
    s.seam_feathers.assign(n, 0.008726646f);
    return s;
}

} // namespace

TEST(ProjectionProgress, BandsReportProgressAndCancelBeforeTheFirstBand) {
    const FlatPair pair;
    const StitchSolution s = hand_made_solution(3);
    enum class Variant { Rgb8, Rgb16, Preview };
    struct Case {
        const char* name;
        Variant variant;
        uint32_t height;
        // One entry per band, in order. Height 70 in bands of 32 reports after 32, 64 and 70 rows,
        // so p = 46, 91, 100 and export gives 59, 78, 82; other band sizes need other lists.
        std::vector<int> percents;
        const char* message;
    };
    // Heights that are no multiple of the band: the short last band reports the final percent.
    const Case kCases[] = {
        {"rgb8, bands of 32", Variant::Rgb8, 70, {59, 78, 82}, "Projecting panorama"},
        {"rgb16, bands of 16", Variant::Rgb16, 40, {56, 73, 82}, "Projecting panorama"},
        {"preview, bands of 32", Variant::Preview, 70, {73, 88, 91}, "Projecting preview on CPU"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        for (bool cancel_first : {false, true}) {
            std::vector<int> seen;
            const ProgressCallback progress = [&](ProgressStage stage, uint8_t pct,
                                                  std::string_view msg) {
                EXPECT_EQ(stage, ProgressStage::Project);
                EXPECT_EQ(msg, c.message);
                seen.push_back(pct);
            };
            // Set before the projection starts, so the cancelled run shows that the flag is looked
            // at ahead of the first report and not just between bands.
            CancelFlag cancel{cancel_first};
            const uint32_t w = 2 * c.height;
            std::optional<WorkerError> error;
            size_t size = 0;
            if (c.variant == Variant::Rgb16) {
                auto r = project_rgb16(pair.up, pair.down, s, w, c.height, cancel,
                                       projection_progress(ProjectionFlow::Export, c.height, progress));
                if (r)
                    size = r->size();
                else
                    error = r.error();
            } else {
                auto r =
                    c.variant == Variant::Rgb8
                        ? project_rgb8(pair.up, pair.down, s, w, c.height, cancel,
                                       projection_progress(ProjectionFlow::Export, c.height,
                                                           progress))
                        : project_rgb8(pair.up, pair.down, s, w, c.height, cancel,
                                       projection_progress(ProjectionFlow::CpuPreview, c.height,
                                                           progress));
                if (r)
                    size = r->size();
                else
                    error = r.error();
            }
            if (cancel_first) {
                // ASSERT leaves the test here when there is no error, which keeps the dereference
                // on the next line from reading an empty optional.
                ASSERT_TRUE(error.has_value());
                EXPECT_EQ(error->kind, WorkerErrorKind::Cancelled);
                EXPECT_TRUE(seen.empty());
            } else {
                ASSERT_FALSE(error.has_value());
                // Three channels per pixel; the count is in elements, so the same formula holds
                // for 8-bit and 16-bit output.
                EXPECT_EQ(size, size_t{w} * c.height * 3);
                EXPECT_EQ(seen, c.percents);
            }
        }
    }
}
