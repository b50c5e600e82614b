// Renders the two export cases from one synthetic 4000 x 4000 fisheye pair: an 8192 x 4096
// 8-bit panorama (projection with colour, then the detail passes, as for a JPEG export) and a
// 16000 x 8000 16-bit one (as for PNG or TIFF), each flat and with the sphere turned as users
// turn it. Prints per case the wall time of each stage, the peak resident memory (sources
// included), nanoseconds per output pixel per core, and each turned case's projection time
// against the flat one of the same round.
//
// Usage: render_bench ["small", "large" or "all"] [repeats]
//        render_bench accuracy PREFIX [BASELINE_PREFIX]
//
// Each case runs `repeats` times (default 1) on the one fixture pair, so a profile of several
// repeats is not dominated by the pair's synthesis; the cases of one round run one after the
// other, so a busy machine weighs on all of them alike.
//
// "accuracy" projects 4096 x 2048 8-bit panoramas, flat and turned, with gains that undo the
// fixture's and neutral colour, prints each one's PSNR against the scene's own truth in the same
// turned directions, writes the samples to PREFIX_<case>.rgb, and, given the prefix of another
// build's files, prints the RMSE and largest difference in 8-bit levels against them.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <sys/resource.h>

#include "color/srgb.h"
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
    SphereRotation sphere;
};

// The sample pair's suggested tilt and a turn of all three angles.
constexpr SphereRotation kTilt{0.0f, 0.6f, -0.3f};
constexpr SphereRotation kTurn{35.0f, 12.0f, -8.0f};

bool is_flat(const SphereRotation& r) {
    return r.yawDegrees == 0.0f && r.pitchDegrees == 0.0f && r.rollDegrees == 0.0f;
}

struct Projected {
    double wall_s = 0.0, cpu_s = 0.0;
};

// Returns the projection's wall and CPU time.
Projected run_case(const Case& c, const FixturePair& pair, StitchSolution s) {
    s.settings.sphere = c.sphere;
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
    return Projected{project_s, project_cpu};
}

// The accuracy run: see the top of the file.
SceneDirection turned_direction(const SphereRotation& r, double x, double y, uint32_t w,
                                uint32_t h) {
    const double pi = 3.14159265358979323846;
    const double lat = pi * ((h - 1.0 - y) / h - 0.5);
    const double lon = 2.0 * pi * (1.0 - x / w - 0.5);
    double dx = std::cos(lat) * std::sin(lon), dy = std::sin(lat),
           dz = std::cos(lat) * std::cos(lon);
    const double a = -r.yawDegrees * pi / 180.0, b = -r.pitchDegrees * pi / 180.0,
                 c = -r.rollDegrees * pi / 180.0;
    const double ax = dx * std::cos(a) + dz * std::sin(a),
                 az = -dx * std::sin(a) + dz * std::cos(a);
    const double by = dy * std::cos(b) - az * std::sin(b), bz = dy * std::sin(b) + az * std::cos(b);
    dx = ax * std::cos(c) - by * std::sin(c);
    dy = ax * std::sin(c) + by * std::cos(c);
    dz = bz;
    return {dx, dy, dz};
}

int run_accuracy(const SyntheticScene& scene, const FixturePair& pair, const std::string& prefix,
                 const std::string& baseline) {
    const uint32_t w = 4096, h = 2048;
    StitchSolution s;
    s.settings.fovDegrees = 200.0f;
    s.settings.seamFeatherDegrees = 0.5f;
    s.settings.multibandLevels = 6;
    s.down_gains = {1.0f / 0.96f, 1.0f, 1.0f / 1.03f};
    const std::pair<const char*, SphereRotation> cases[] = {{"flat", {}},
                                                            {"tilt", kTilt},
                                                            {"turn", kTurn},
                                                            {"yaw", {35.0f, 0.0f, 0.0f}},
                                                            {"pole", {0.0f, 90.0f, 0.0f}},
                                                            {"roll", {0.0f, 0.0f, -120.0f}}};
    for (const auto& [name, sphere] : cases) {
        s.settings.sphere = sphere;
        const CancelFlag cancel{false};
        auto px = project_rgb8(pair.up, pair.down, s, w, h, cancel, {});
        if (!px) return 1;
        const LinearImage truth = render_scene_image(
            scene, w, h, [&](double x, double y) { return turned_direction(sphere, x, y, w, h); });
        double se = 0.0;
        for (size_t i = 0; i < px->size(); ++i) {
            const double d = srgb_u8_to_linear((*px)[i]) - truth.pixels[i];
            se += d * d;
        }
        std::printf("accuracy %-5s PSNR against the truth %.3f dB", name,
                    10.0 * std::log10(static_cast<double>(px->size()) / se));
        const std::string file = prefix + "_" + name + ".rgb";
        std::ofstream(file, std::ios::binary)
            .write(reinterpret_cast<const char*>(px->data()),
                   static_cast<std::streamsize>(px->size()));
        if (!baseline.empty()) {
            std::ifstream in(baseline + "_" + name + ".rgb", std::ios::binary);
            std::vector<char> base(px->size());
            if (in.read(base.data(), static_cast<std::streamsize>(base.size()))) {
                double sq = 0.0;
                int worst = 0;
                size_t differ = 0;
                for (size_t i = 0; i < base.size(); ++i) {
                    const int d = int{(*px)[i]} - int{static_cast<uint8_t>(base[i])};
                    sq += double(d) * d;
                    worst = std::max(worst, std::abs(d));
                    differ += d != 0;
                }
                std::printf("; against the baseline RMSE %.4f levels, largest %d, %zu of %zu "
                            "samples differ",
                            std::sqrt(sq / static_cast<double>(base.size())), worst, differ,
                            base.size());
            } else {
                std::printf("; no baseline file");
            }
        }
        std::printf("\n");
    }
    return 0;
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
    if (which == "accuracy")
        return run_accuracy(scene, pair, argc > 2 ? argv[2] : "render_accuracy",
                            argc > 3 ? argv[3] : "");
    const StitchSolution s = bench_solution();
    // Render only (projection, colour and detail): the 8-bit case at most 0.5 s. Each turned
    // case's projection is set against the flat one before it (the whole turned export may take
    // at most 1.25 times the flat one: stitch_job_bench.py).
    const Case cases[] = {{"8192 x 4096 8-bit", 8192, 4096, false, 0.5, {}},
                          {"  turned (0, 0.6, -0.3)", 8192, 4096, false, 0.5, kTilt},
                          {"  turned (35, 12, -8)", 8192, 4096, false, 0.5, kTurn},
                          {"16000 x 8000 16-bit", 16000, 8000, true, 4.0, {}},
                          {"  turned (35, 12, -8)", 16000, 8000, true, 4.0, kTurn}};
    for (int r = 0; r < repeats; ++r) {
        Projected flat;
        for (const Case& c : cases) {
            if (which == "small" && c.sixteen) continue;
            if (which == "large" && !c.sixteen) continue;
            const Projected projected = run_case(c, pair, s);
            if (is_flat(c.sphere))
                flat = projected;
            else if (flat.wall_s > 0.0)
                std::printf("%-22s projection+colour %.2fx the flat one's wall time, %.2fx its CPU "
                            "time\n",
                            "", projected.wall_s / flat.wall_s, projected.cpu_s / flat.cpu_s);
        }
    }
    return 0;
}
