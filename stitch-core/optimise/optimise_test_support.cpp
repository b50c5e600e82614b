/*
 * Builds the settings and the uniform seam grid that tests start from, so that a test need only
 * change what it is about.
 */
#include "optimise/optimise_test_support.h"

StitchSettings optimiser_settings(uint32_t output_width) {
    StitchSettings s;
    s.presetId = "dji-avata360";
    s.presetVersion = 2;
    s.renderProfileId = "dji-avata360-natural-v1";
    s.outputWidth = output_width;
    s.fovDegrees = 200.0f;
    s.seamFeatherDegrees = 0.5f;
    s.autoAlign = true;
    s.exposureMatch = true;
    s.multibandLevels = 5;
    return s;
}

SeamGrid flat_grid(uint32_t columns, bool version2) {
    SeamGrid g;
    g.columns = columns;
    g.rows = version2 ? 129 : 65;
    g.band_half_degrees = version2 ? 9.5f : 1.5f;
    g.corridor = version2;
    g.cells.assign(size_t{columns} * g.rows, SeamCell{0.0f, 0.3f, 0.3f, true, true, true});
    // Runs last, once the size, band, corridor flag and cells it may work from are set.
    apply_seam_corridor(g);
    return g;
}
