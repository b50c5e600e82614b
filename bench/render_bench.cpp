// Renders the two export cases from one synthetic 4000 x 4000 fisheye pair: an 8192 x 4096
// 8-bit panorama (projection with colour, then the detail passes, as for a JPEG export) and a
// 16000 x 8000 16-bit one (as for PNG or TIFF). Prints per case the wall time of each stage,
// the peak resident memory (sources included) and nanoseconds per output pixel per core.
//
// Usage: render_bench ["small", "large" or "all"] [repeats]
//
// Each case runs `repeats` times (default 1) on the one fixture pair, so a profile of several
// repeats is not dominated by the pair's synthesis.

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "detail/detail_passes.h"
#include "render/equirect_project.h"
#include "testing/synthetic_scene.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Peak resident set since the last reset, in bytes (Linux: VmHWM).
uint64_t peak_rss() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

void reset_peak_rss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

// User and system CPU time of the whole process so far, in seconds.
double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

StitchSolution bench_solution() {
    StitchSolution s;
    s.settings.fovDegrees = 200.0f;
    s.settings.seamFeatherDegrees = 0.5f;
    s.settings.multibandLevels = 6;
    s.up_local_gains.assign(1024, 1.0f);
    s.down_local_gains.assign(1024, 1.0f);
    for (int i = 0; i < 1024; ++i) {
        // A gently varying seam and local gains, as the optimiser would leave them.
        s.up_local_gains[i] = 1.0f + 0.03f * static_cast<float>((i % 64) - 32) / 32.0f;
        s.down_local_gains[i] = 1.0f - 0.02f * static_cast<float>((i % 80) - 40) / 40.0f;
    }
    s.seam_latitudes.assign(1024, 0.01f);
    s.seam_feathers.assign(1024, 0.008726646f);
    s.down_gains = {1.04f, 1.0f, 0.97f};
    ColorAdjustments& c = s.settings.color;
    c.exposureEv = 0.3f;
    c.contrast = 10.0f;
    c.highlights = -20.0f;
    c.shadows = 15.0f;
    c.saturation = 5.0f;
    c.vibrance = 10.0f;
    c.warmth = 5.0f;
    c.clarity = 10.0f;
    c.sharpening = 20.0f;
    c.noiseReduction = 10.0f;
    return s;
}

struct Case {
    const char* name;
    uint32_t width, height;
    bool sixteen;
    double target_s;
};

void run_case(const Case& c, const FixturePair& pair, const StitchSolution& s) {
    reset_peak_rss();
    const unsigned cores = std::thread::hardware_concurrency();
    CancelFlag cancel{false};
    const ColorAdjustments& a = s.settings.color;
    const auto t0 = Clock::now();
    const double cpu0 = cpu_seconds();
    double project_s = 0, detail_s = 0, project_cpu = 0;
    bool ok = true;
    if (c.sixteen) {
        auto px = project_rgb16(pair.up, pair.down, s, c.width, c.height, cancel, {});
        project_s = seconds_since(t0);
        project_cpu = cpu_seconds() - cpu0;
        const auto t1 = Clock::now();
        ok = px &&
             apply_detail_rgb16(*px, c.width, c.height, a.clarity, a.sharpening, a.noiseReduction)
                 .has_value();
        detail_s = seconds_since(t1);
    } else {
        auto px = project_rgb8(pair.up, pair.down, s, c.width, c.height, cancel, {});
        project_s = seconds_since(t0);
        project_cpu = cpu_seconds() - cpu0;
        const auto t1 = Clock::now();
        ok = px &&
             apply_detail_rgb8(*px, c.width, c.height, a.clarity, a.sharpening, a.noiseReduction)
                 .has_value();
        detail_s = seconds_since(t1);
    }
    const double total = seconds_since(t0);
    const double cpu = cpu_seconds() - cpu0;
    const double pixels = static_cast<double>(c.width) * c.height;
    std::printf("%-22s %s  wall %.3f s (target %.1f s)  projection+colour %.3f s  detail %.3f s\n",
                c.name, ok ? "ok" : "FAILED", total, c.target_s, project_s, detail_s);
    std::printf("%-22s CPU time: projection+colour %.2f s, detail %.2f s\n", "", project_cpu,
                cpu - project_cpu);
    // On a busy machine the wall time stretches; the CPU time per pixel does not, and divided
    // by the core count it gives the wall time an idle machine would show.
    std::printf("%-22s peak RSS %.0f MiB  wall %.1f ns and CPU %.1f ns per output pixel per core "
                "(%u cores; CPU time / cores = %.3f s)\n",
                "", static_cast<double>(peak_rss()) / 1048576.0, total * 1e9 * cores / pixels,
                cpu * 1e9 / pixels, cores, cpu / cores);
}

} // namespace

int main(int argc, char** argv) {
    const std::string which = argc > 1 ? argv[1] : "all";
    const int repeats = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
    const auto t0 = Clock::now();
    const SyntheticScene scene = make_synthetic_scene(3);
    FixtureLens lens;
    lens.width = 4000;
    lens.height = 4000;
    lens.fov_degrees = 200.0;
    lens.supersample = 1;
    FixtureLens down = lens;
    down.gain = {0.96, 1.0, 1.03};
    const FixturePair pair = render_fixture_pair(scene, lens, down, SourceFormat::Jpeg);
    std::printf("synthetic 4000 x 4000 fisheye pair rendered in %.1f s\n", seconds_since(t0));
    const StitchSolution s = bench_solution();
    // Render only (projection, colour and detail): the 8-bit case at most 0.5 s.
    const Case cases[] = {{"8192 x 4096 8-bit", 8192, 4096, false, 0.5},
                          {"16000 x 8000 16-bit", 16000, 8000, true, 4.0}};
    for (const Case& c : cases) {
        if (which == "small" && c.sixteen) continue;
        if (which == "large" && !c.sixteen) continue;
        for (int r = 0; r < repeats; ++r)
            run_case(c, pair, s);
    }
    return 0;
}
