// gpu_preview_bench [side] [runs]
//
// The preview (1024 x 512) of a side x side fisheye JPEG pair (default 4000: the synthetic scene
// with a little grain, as stitch_job_pair makes it) on both of its paths, next to the time our
// decoder alone takes for the pair. Prints the best of `runs` (default 3) wall-clock times, each
// with the least CPU time of the process (all threads, the device's own included) over the runs,
// which a loaded machine disturbs less, of:
//   - the decode of the pair alone (both sources at once, as the preview flow decodes them);
//   - the whole preview flow (run_preview: decode, alignment, projection, grading, JPEG) on the
//     CPU path (Vulkan's drivers hidden from the loader, so the GPU pass finds no adapter) and on
//     the GPU path (whatever device Vulkan offers first by the pass's own choice: lavapipe on a
//     machine without a GPU, where the "GPU" pass runs on the CPU as well);
//   - the two projections alone on the decoded pair, the GPU pass with its steps, both whole (it
//     opens its own device) and on a device opened beforehand, and the steps of a pass run as the
//     preview flow runs it (the device opened and the sources reduced into it ahead of the pass);
// and the ratios against the targets: CPU preview at most 1.2 x the decode of the pair, GPU
// preview no slower than the CPU preview. Build with -DCMAKE_BUILD_TYPE=Release and without
// sanitizers for meaningful figures; on a shared machine note the load average beside them.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <numbers>
#include <optional>
#include <string>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "bench_timing.h"
#include "color/srgb.h"
#include "flows/flows.h"
#include "gpu/gpu.h"
#include "image_io/source_decode.h"
#include "render/equirect_project.h"
#include "testing/sample_files.h"
#include "testing/synthetic_scene.h"

namespace {

constexpr double kCpuOverDecodeTarget = 1.2;
constexpr double kGpuOverCpuTarget = 1.0;

// The settings the page sends by default, for a 4096-wide panorama (a 1024 x 512 preview).
StitchSettings preview_settings() {
    StitchSettings s;
    s.presetId = "dji-avata360";
    s.presetVersion = 2;
    s.renderProfileId = "dji-avata360-natural-v1";
    s.outputWidth = 4096;
    s.fovDegrees = 194.0f;
    s.seamFeatherDegrees = 4.0f;
    s.down.rollDegrees = 180.0f;
    s.autoAlign = true;
    s.exposureMatch = true;
    s.multibandLevels = 4;
    return s;
}

// A solution as the optimiser shapes it: every list 1024 long, feathers within half a degree.
StitchSolution bench_solution(const StitchSettings& settings) {
    StitchSolution s;
    s.settings = settings;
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

// Hides every Vulkan driver from the loader while alive; the pass then finds no adapter.
struct VulkanHidden {
    std::optional<std::string> icd, drivers;
    VulkanHidden() {
        if (const char* v = std::getenv("VK_ICD_FILENAMES")) icd = v;
        if (const char* v = std::getenv("VK_DRIVER_FILES")) drivers = v;
        setenv("VK_ICD_FILENAMES", "/nonexistent/orbelune_icd.json", 1);
        setenv("VK_DRIVER_FILES", "/nonexistent/orbelune_icd.json", 1);
    }
    ~VulkanHidden() {
        if (icd)
            setenv("VK_ICD_FILENAMES", icd->c_str(), 1);
        else
            unsetenv("VK_ICD_FILENAMES");
        if (drivers)
            setenv("VK_DRIVER_FILES", drivers->c_str(), 1);
        else
            unsetenv("VK_DRIVER_FILES");
    }
};

double process_cpu_ms() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return (static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec)) * 1e3 +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

// The best wall time of `runs` calls (-1 when one fails), and the least process CPU time.
struct Timed {
    double wall_ms = -1.0;
    double cpu_ms = -1.0;
};
Timed best_timed(int runs, const std::function<bool()>& body) {
    Timed t;
    t.wall_ms = best_ms(runs, [&] {
        const double start = process_cpu_ms();
        const bool ok = body();
        const double cpu = process_cpu_ms() - start;
        t.cpu_ms = t.cpu_ms < 0 ? cpu : std::min(t.cpu_ms, cpu);
        return ok;
    });
    return t;
}

void print_timed(const char* what, Timed t) {
    std::printf("  %-38s %8.1f ms  (CPU %.1f ms)\n", what, t.wall_ms, t.cpu_ms);
}

void print_ratio(const char* what, double ratio, double target) {
    std::printf("  %-40s %6.2f  (target at most %.1f: %s)\n", what, ratio, target,
                ratio <= target ? "met" : "missed");
}

} // namespace

int main(int argc, char** argv) {
    const uint32_t side = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 4000;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    const std::filesystem::path folder = std::filesystem::temp_directory_path() /
                                         ("orb_gpu_preview_bench_" + std::to_string(getpid()));
    std::filesystem::create_directories(folder);
    const std::string up_path = (folder / "SCENE_UP.jpg").string();
    const std::string down_path = (folder / "SCENE_DOWN.jpg").string();
    const std::string preview_path = (folder / "preview.jpg").string();
    if (!write_scene_jpeg_pair(up_path, down_path, side)) {
        std::fprintf(stderr, "gpu_preview_bench: cannot write the pair\n");
        return 1;
    }
    std::printf("preview 1024 x 512 from a %u x %u JPEG pair, best of %d\n", side, side, runs);
    std::printf("  probe_gpu: %s\n", probe_gpu().c_str());

    std::optional<LinearImage> up, down;
    const Timed decode_timed = best_timed(runs, [&] {
        auto down_decode = std::async(std::launch::async, [&] { return decode_source(down_path); });
        auto up_image = decode_source(up_path);
        auto down_image = down_decode.get();
        if (!up_image || !down_image) return false;
        up = std::move(*up_image);
        down = std::move(*down_image);
        return true;
    });
    const double decode = decode_timed.wall_ms;
    print_timed("decode of the pair alone", decode_timed);
    if (decode < 0) return 1;

    const StitchSettings settings = preview_settings();
    const CancelFlag cancel{false};
    const ProgressCallback quiet = [](ProgressStage, uint8_t, std::string_view) {};
    auto preview_ms = [&](bool expect_gpu) {
        return best_timed(runs, [&] {
            auto info =
                run_preview(up_path, down_path, preview_path, settings, false, cancel, quiet);
            if (!info)
                std::printf("  preview failed: %s\n", format_worker_error(info.error()).c_str());
            if (info && info->usedGpu != expect_gpu)
                std::printf("  (the preview ran on the %s path)\n", info->usedGpu ? "GPU" : "CPU");
            return info.has_value();
        });
    };
    Timed cpu_timed;
    {
        const VulkanHidden hidden;
        cpu_timed = preview_ms(false);
    }
    const Timed gpu_timed = preview_ms(true);
    const double cpu_preview = cpu_timed.wall_ms;
    const double gpu_preview = gpu_timed.wall_ms;
    print_timed("preview, CPU path (run_preview)", cpu_timed);
    print_timed("preview, GPU path (run_preview)", gpu_timed);

    const StitchSolution solution = bench_solution(settings);
    GpuPassTimes t;
    const Timed gpu_pass = best_timed(runs, [&] {
        auto pass = render_preview_gpu(*up, *down, solution, 1024, 512);
        if (pass) t = pass->times;
        return pass.has_value();
    });
    // The device opened outside the timing, as the preview flow opens it beside the decode.
    Timed gpu_pass_opened;
    for (int i = 0; i < runs; ++i) {
        GpuDeviceHandle device = open_gpu_device();
        const Timed one = best_timed(1, [&] {
            return render_preview_gpu(std::move(device), *up, *down, solution, 1024, 512)
                .has_value();
        });
        if (one.wall_ms < 0) {
            gpu_pass_opened = one;
            break;
        }
        if (gpu_pass_opened.wall_ms < 0 || one.wall_ms < gpu_pass_opened.wall_ms)
            gpu_pass_opened.wall_ms = one.wall_ms;
        if (gpu_pass_opened.cpu_ms < 0 || one.cpu_ms < gpu_pass_opened.cpu_ms)
            gpu_pass_opened.cpu_ms = one.cpu_ms;
    }
    // As the preview flow runs the pass: the device opened beside the decode, the sources reduced
    // into its memory beside the optimiser.
    GpuPassTimes flow;
    {
        GpuDeviceHandle device = open_gpu_device();
        stage_preview_sources_gpu(device.get(), *up, *down, solution.settings, 1024);
        if (auto pass = render_preview_gpu(std::move(device), *up, *down, solution, 1024, 512))
            flow = pass->times;
    }
    const Timed cpu_projection = best_timed(runs, [&] {
        return project_rgb8(*up, *down, solution, 1024, 512, cancel, nullptr).has_value();
    });
    print_timed("projection alone, CPU (project_rgb8)", cpu_projection);
    if (gpu_pass.wall_ms < 0) {
        std::printf("  projection alone, GPU pass            unavailable\n");
    } else {
        print_timed("projection alone, GPU pass (whole)", gpu_pass);
        std::printf(
            "    of its last run: instance and adapter %.1f, device %.1f, pipeline %.1f, buffers "
            "%.1f,\n    then the upload (source reduction) %.1f, bind %.1f,\n    dispatch %.1f, "
            "read-back and encode %.1f ms\n",
            t.instance_ms, t.device_ms, t.pipeline_ms, t.buffers_ms, t.upload_ms, t.bind_ms,
            t.dispatch_ms, t.read_back_ms);
        print_timed("GPU pass on a device opened before", gpu_pass_opened);
        std::printf("    run as in the GPU preview: pipeline %.1f (with the device, beside the "
                    "decode),\n    source reduction %.1f (beside the optimiser), the pass's own "
                    "upload %.1f, dispatch %.1f ms\n",
                    flow.pipeline_ms, flow.sources_ahead_ms, flow.upload_ms, flow.dispatch_ms);
    }
    if (cpu_preview > 0)
        print_ratio("CPU preview / decode of the pair", cpu_preview / decode, kCpuOverDecodeTarget);
    if (cpu_preview > 0 && gpu_preview > 0)
        print_ratio("GPU preview / CPU preview", gpu_preview / cpu_preview, kGpuOverCpuTarget);
    std::filesystem::remove_all(folder);
    return 0;
}
