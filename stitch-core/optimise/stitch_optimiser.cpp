/*
 * Chains the stages so that each works on what the earlier ones found: the aligned lens feeds the
 * gains, the gains feed the curves, and all of them feed the grid from which the seam and its
 * feathers come. Reordering them would measure with stale values.
 */
#include "optimise/stitch_optimiser.h"

#include <algorithm>

#include "optimise/exposure_match.h"
#include "optimise/lens_alignment.h"
#include "optimise/render_profile.h"
#include "optimise/seam_feathers.h"
#include "optimise/seam_path.h"

StitchSolution optimise_stitch(const LinearImage& up, const LinearImage& down,
                               const StitchSettings& settings, uint32_t analysis_width) {
    const uint32_t a = std::clamp(analysis_width, kMinAnalysisWidth, kMaxAnalysisWidth);
    StitchSolution solution;
    solution.settings = settings;
    solution.render_params = resolve_render_params(up, down, settings);
    if (settings.autoAlign) solution.settings.down = align_down_lens(up, down, settings, a);
    // A reference to the solution's own settings, so later stages see the aligned DOWN lens, or
    // the requested one when autoAlign is off.
    const StitchSettings& aligned = solution.settings;

    ColourGains gains;
    if (settings.exposureMatch) gains = measure_colour_gains(up, down, aligned, a);
    solution.up_gains = gains.up;
    solution.down_gains = gains.down;

    const bool both_jpeg = up.format == SourceFormat::Jpeg && down.format == SourceFormat::Jpeg;
    LocalGainCurves curves = settings.exposureMatch && both_jpeg
                                 ? measure_local_gain_curves(up, down, aligned, gains, a)
                                 : neutral_gain_curves(a);

    const SeamGrid grid = build_seam_grid(up, down, aligned, gains, curves, a);
    solution.seam_latitudes = find_seam_latitudes(grid);
    solution.seam_feathers =
        seam_feathers(grid, solution.seam_latitudes,
                      FeatherInputs{settings.seamFeatherDegrees, settings.multibandLevels});
    // Moved only now, because build_seam_grid still had to read the curves.
    solution.up_local_gains = std::move(curves.up);
    solution.down_local_gains = std::move(curves.down);
    return solution;
}
