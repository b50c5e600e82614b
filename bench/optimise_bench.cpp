// optimise_bench [width] [height] [runs]
//
// Renders a fisheye pair of the synthetic scene (default 4000 x 3000, DOWN spun by 0.6 degrees
// and slightly off-centre), writes it once as two JPEGs and once as two DNGs, and prints the
// best of `runs` (default 3) wall-clock times of:
//   - decode_source for the UP and the DOWN file together (what a preview pays first), and
//   - optimise_stitch on the decoded pair at analysis width 1024, preset version 2, with
//     autoAlign and exposureMatch on: on the whole thread pool and on one thread.
// The JPEG pair runs the five-parameter descent, the DNG pair the yaw and roll grid.
// Targets: the optimiser at most half the pair's decode time on the pool, and at most 0.3 s on
// one thread. Build with -DCMAKE_BUILD_TYPE=Release and without sanitizers.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "bench_timing.h"
#include "color/srgb.h"
#include "image_io/source_decode.h"
#include "optimise/exposure_match.h"
#include "optimise/lens_alignment.h"
#include "optimise/seam_feathers.h"
#include "optimise/seam_path.h"
#include "optimise/stitch_optimiser.h"
#include "parallel/thread_pool.h"
#include "testing/sample_files.h"
#include "testing/synthetic_scene.h"

namespace {

using Clock = std::chrono::steady_clock;

// CPU time of the calling thread: with the pool limited to one thread all the optimiser's work
// runs here, so this figure holds even when other programs load the machine.
double thread_cpu_ms() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double best_cpu_ms(int runs, const std::function<void()>& body) {
    double best = -1.0;
    for (int i = 0; i < runs; ++i) {
        const double start = thread_cpu_ms();
        body();
        const double ms = thread_cpu_ms() - start;
        best = best < 0 ? ms : std::min(best, ms);
    }
    return best;
}

std::vector<uint8_t> to_srgb8(const LinearImage& img) {
    std::vector<uint8_t> out(img.pixels.size());
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = linear_to_srgb_u8(img.pixels[i]);
    return out;
}

// Scaled to stay below 3/4 of white, where the fixture DNG develops to its raw values.
std::vector<uint16_t> to_u16(const LinearImage& img) {
    std::vector<uint16_t> out(img.pixels.size());
    for (size_t i = 0; i < out.size(); ++i) {
        const float v = std::clamp(img.pixels[i], 0.0f, 1.0f) * 0.7f * 65535.0f + 0.5f;
        out[i] = static_cast<uint16_t>(v);
    }
    return out;
}

bool write_jpeg(const LinearImage& img, const std::string& path) {
    const std::vector<uint8_t> px = to_srgb8(img);
    JpegFixture f;
    f.pixels = Rgb8View{px.data(), img.width, img.height};
    f.quality = 95;
    const auto bytes = encode_fixture_jpeg(f);
    return bytes && write_file_bytes(path, *bytes).has_value();
}

bool write_dng(const LinearImage& img, const std::string& path) {
    const std::vector<uint16_t> px = to_u16(img);
    DngFixture f;
    f.width = img.width;
    f.height = img.height;
    f.cfa = mosaic_rggb(Rgb16View{px.data(), img.width, img.height});
    f.baseline_exposure_ev = -0.3;
    const auto bytes = build_fixture_dng(f);
    return bytes && write_file_bytes(path, *bytes).has_value();
}

StitchSettings bench_settings() {
    StitchSettings s;
    s.presetId = "dji-avata360";
    s.presetVersion = 2;
    s.renderProfileId = "dji-avata360-natural-v1";
    s.outputWidth = 8192;
    s.fovDegrees = 200.0f;
    s.seamFeatherDegrees = 0.5f;
    s.autoAlign = true;
    s.exposureMatch = true;
    s.multibandLevels = 5;
    return s;
}

// Where the optimiser's time goes, stage by stage, on the current thread setting.
void print_stages(const LinearImage& up, const LinearImage& down, const StitchSettings& settings) {
    const auto ms_since = [](Clock::time_point t) {
        return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
    };
    auto t = Clock::now();
    StitchSettings aligned = settings;
    aligned.down = align_down_lens(up, down, settings, kAnalysisWidth);
    const double align = ms_since(t);
    t = Clock::now();
    const ColourGains gains = measure_colour_gains(up, down, aligned, kAnalysisWidth);
    const LocalGainCurves curves =
        up.format == SourceFormat::Jpeg && down.format == SourceFormat::Jpeg
            ? measure_local_gain_curves(up, down, aligned, gains, kAnalysisWidth)
            : neutral_gain_curves(kAnalysisWidth);
    const double exposure = ms_since(t);
    t = Clock::now();
    const SeamGrid grid = build_seam_grid(up, down, aligned, gains, curves, kAnalysisWidth);
    const double cells = ms_since(t);
    t = Clock::now();
    const SeamCosts costs = seam_unary_costs(grid);
    const double unary = ms_since(t);
    t = Clock::now();
    const auto path =
        closed_seam_path(costs.unary, grid.columns, grid.rows, costs.row_change_weight);
    const double dp = ms_since(t);
    t = Clock::now();
    const auto lat = seam_latitudes_from_path(path, costs.spans, grid.rows, grid.band_half_degrees);
    const auto feathers = seam_feathers(grid, lat, {settings.seamFeatherDegrees, 5});
    const double rest = ms_since(t);
    std::printf("      stages: align %.1f, exposure %.1f, seam cells %.1f, unary %.1f, path %.1f, "
                "latitudes and feathers %.1f ms\n",
                align, exposure, cells, unary, dp, rest);
}

struct Figures {
    double decode_ms = -1.0;
    double optimise_ms = -1.0;
    double optimise_one_thread_ms = -1.0;
    double optimise_one_thread_cpu_ms = -1.0;
    StitchSolution solution;
};

Figures measure(const std::string& up_path, const std::string& down_path, int runs) {
    Figures f;
    LinearImage up;
    LinearImage down;
    f.decode_ms = best_ms(runs, [&] {
        auto u = decode_source(up_path);
        auto d = decode_source(down_path);
        if (!u || !d) return false;
        up = std::move(*u);
        down = std::move(*d);
        return true;
    });
    if (f.decode_ms < 0) return f;
    const StitchSettings settings = bench_settings();
    f.optimise_ms = best_ms(runs, [&] {
        f.solution = optimise_stitch(up, down, settings, kAnalysisWidth);
        return true;
    });
    print_stages(up, down, settings);
    run_with_max_threads(1, [&] {
        f.optimise_one_thread_ms = best_ms(runs, [&] {
            optimise_stitch(up, down, settings, kAnalysisWidth);
            return true;
        });
        f.optimise_one_thread_cpu_ms =
            best_cpu_ms(runs, [&] { optimise_stitch(up, down, settings, kAnalysisWidth); });
        print_stages(up, down, settings);
    });
    return f;
}

void report(const char* what, const Figures& f) {
    if (f.decode_ms < 0) {
        std::printf("%-5s decoding failed\n", what);
        return;
    }
    const LensTransform& d = f.solution.settings.down;
    std::printf("%-5s decode pair %8.1f ms   optimise %7.1f ms (%.2f of decode, target <= 0.50)"
                "   one thread %7.1f ms, %7.1f ms CPU (target <= 300)\n",
                what, f.decode_ms, f.optimise_ms, f.optimise_ms / f.decode_ms,
                f.optimise_one_thread_ms, f.optimise_one_thread_cpu_ms);
    std::printf("      found DOWN spin %.3f deg, centre (%.5f, %.5f), radius %.5f\n",
                d.yawDegrees + d.rollDegrees, d.centerX, d.centerY, d.radiusScale);
}

} // namespace

int main(int argc, char** argv) {
    const uint32_t width = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 4000;
    const uint32_t height = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 3000;
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    if (width < 256 || height < 256 || width > 12000 || height > 12000) {
        std::fprintf(stderr, "optimise_bench: sides must be between 256 and 12000\n");
        return 2;
    }
    std::printf("pool threads: %u; load average before the run: ",
                std::thread::hardware_concurrency());
    if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
        char line[128] = {};
        if (std::fgets(line, sizeof line, f)) std::fputs(line, stdout);
        std::fclose(f);
    } else {
        std::puts("unknown");
    }
    const SyntheticScene scene = make_synthetic_scene(42);
    FixtureLens up_lens;
    up_lens.width = width;
    up_lens.height = height;
    up_lens.fov_degrees = 200.0;
    up_lens.supersample = 1;
    up_lens.max_theta_degrees = 104.0; // the rest of a camera frame is black
    FixtureLens down_lens = up_lens;
    down_lens.yaw_degrees = 0.6;
    down_lens.center_x = 0.001;
    down_lens.gain = {0.95, 1.0, 1.05};
    const FixturePair pair = render_fixture_pair(scene, up_lens, down_lens, SourceFormat::Jpeg);

    ScratchDir dir;
    const std::string up_jpg = dir.file("up.jpg");
    const std::string down_jpg = dir.file("down.jpg");
    const std::string up_dng = dir.file("up.dng");
    const std::string down_dng = dir.file("down.dng");
    if (!write_jpeg(pair.up, up_jpg) || !write_jpeg(pair.down, down_jpg) ||
        !write_dng(pair.up, up_dng) || !write_dng(pair.down, down_dng)) {
        std::fprintf(stderr, "optimise_bench: cannot write the fixture files\n");
        return 1;
    }
    const Figures jpeg = measure(up_jpg, down_jpg, runs);
    const Figures dng = measure(up_dng, down_dng, runs);
    std::printf("%ux%u pair, analysis width %u, best of %d\n", width, height, kAnalysisWidth, runs);
    report("JPEG", jpeg);
    report("DNG", dng);
    return jpeg.decode_ms < 0 || dng.decode_ms < 0 ? 1 : 0;
}
