// decode_bench [jpeg_side] [dng_side] [runs]
//
// Writes a jpeg_side x jpeg_side JPEG (default 8000) and a dng_side x dng_side CFA DNG (default
// 4000), once as a plain strip and once as 256 x 256 lossless-JPEG tiles as camera DNGs hold it,
// and a LinearRaw DNG of that size in 256 x 256 baseline-JPEG tiles as converters write lossy
// DNGs, into a scratch folder, then prints the best of `runs` (default 3) wall-clock times for:
//   - our bridge alone and decode_source (bridge plus the float conversion), and
//   - the plain library tool on the same file with the same settings: djpeg to PPM, and
//     dcraw_emu -w -o 1 -q 3 -4 (camera WB, sRGB, AHD, linear 16-bit), both writing to /dev/null,
// with the ratio ours / tool. The tools include process start and output formatting, so a ratio
// near 1 means the bridge adds nothing of note. A tool that is not installed is reported as such.
// The JPEG is decoded again arithmetic-coded (written by cjpeg), as the bridge decodes such
// frames through libjpeg itself: in one scan, in one scan per component and with a restart
// interval every MCU row, the last two read to coefficients twice more first to see where the
// data of each scan and interval ends.
// The last line prints the cost of merely faulting in buffers of the JPEG's output sizes: where
// page faults are expensive it explains most of the gap to the streaming tools.
// The two lines before it print decode_source of the DNG developed in a child process, as the
// worker does it (the worker program built beside the bench is the child), against developing on
// the calling thread, each in a fresh process as a worker decodes a source once: medians of
// alternate runs (at least 5), the median extra time, and the best of each. The develop itself
// varies by a few percent from run to run, more than the child costs; the best times come
// closest to that cost.
// Build with -DCMAKE_BUILD_TYPE=Release and without sanitizers for meaningful figures.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "image_io/dng_develop.h"
#include "image_io/source_decode.h"
#include "native/decode_bridge.h"
#include "testing/sample_files.h"

namespace {

// The floor any decoder that returns a whole image pays: faulting in a fresh buffer of that size.
// The library tools stream rows to their output and never hold the image.
double first_touch_ms(int runs, size_t bytes) {
    return best_ms(runs, [&] {
        void* p = std::malloc(bytes);
        if (p == nullptr) return false;
        std::memset(p, 1, bytes);
        // Keeps the compiler from dropping the unused buffer and its fill.
        asm volatile("" : : "r"(p) : "memory");
        std::free(p);
        return true;
    });
}

bool tool_available(const char* name) {
    const std::string probe = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(probe.c_str()) == 0;
}

bool run_quietly(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A smooth scene with fine noise, so the JPEG carries realistic entropy.
std::vector<uint8_t> scene_rgb8(uint32_t side) {
    std::vector<uint8_t> px(size_t{side} * side * 3);
    uint32_t noise = 12345;
    for (uint32_t y = 0; y < side; ++y) {
        for (uint32_t x = 0; x < side; ++x) {
            noise = noise * 1664525u + 1013904223u;
            const int n = static_cast<int>(noise >> 28) - 8;
            uint8_t* p = &px[(size_t{y} * side + x) * 3];
            p[0] = static_cast<uint8_t>(std::clamp(int(x * 255 / side) + n, 0, 255));
            p[1] = static_cast<uint8_t>(std::clamp(int(y * 255 / side) + n, 0, 255));
            p[2] = static_cast<uint8_t>(std::clamp(int((x + y) * 127 / side) + n, 0, 255));
        }
    }
    return px;
}

std::vector<uint16_t> scene_cfa(uint32_t side) {
    std::vector<uint16_t> cfa(size_t{side} * side);
    uint32_t noise = 777;
    for (uint32_t y = 0; y < side; ++y) {
        for (uint32_t x = 0; x < side; ++x) {
            noise = noise * 1664525u + 1013904223u;
            const uint32_t base = 4000 + (x + y) * 20000 / (2 * side);
            cfa[size_t{y} * side + x] = static_cast<uint16_t>(base + (noise >> 24));
        }
    }
    return cfa;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.size() % 2 == 1 ? v[v.size() / 2] : 0.5 * (v[v.size() / 2 - 1] + v[v.size() / 2]);
}

struct ChildCost {
    double here_ms = -1.0;  // median
    double child_ms = -1.0; // median
    double cost_ms = 0.0;   // median of the paired differences
    double here_best_ms = -1.0;
    double child_best_ms = -1.0;
};

// decode_source of the DNG in a fresh process, on its calling thread or in a child process, as
// a worker decodes each source once; -1 on failure.
double decode_once_ms(const std::string& path, bool in_child) {
    // popen runs a shell: name this program by its file, not as /proc/self/exe.
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string command =
        "'" + self + "' --decode-once " + (in_child ? "child" : "here") + " '" + path + "'";
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr) return -1.0;
    double ms = -1.0;
    if (std::fscanf(pipe, "%lf", &ms) != 1) ms = -1.0;
    return ::pclose(pipe) == 0 ? ms : -1.0;
}

// Both ways in turn, so both see the same load; medians, since a busy machine adds long
// outliers.
ChildCost child_cost(const std::string& path, int runs) {
    std::vector<double> here, child, cost;
    for (int i = 0; i < runs; ++i) {
        // Each way goes first in every other pair: a run pays for what the one before it left
        // behind (freed memory, a warm file cache).
        const bool child_first = i % 2 == 1;
        const double first = decode_once_ms(path, child_first);
        const double second = decode_once_ms(path, !child_first);
        const double a = child_first ? second : first;
        const double b = child_first ? first : second;
        if (a < 0 || b < 0) return {};
        here.push_back(a);
        child.push_back(b);
        cost.push_back(b - a);
    }
    return {median(here), median(child), median(cost), *std::min_element(here.begin(), here.end()),
            *std::min_element(child.begin(), child.end())};
}

void report(const char* what, double ours_ms, double bridge_ms, const char* tool, double tool_ms) {
    std::printf("%-28s bridge %9.1f ms   decode_source %9.1f ms", what, bridge_ms, ours_ms);
    if (tool_ms < 0) {
        std::printf("   %s: not available\n", tool);
    } else {
        std::printf("   %s %9.1f ms   ratio %.2f (bridge %.2f)\n", tool, tool_ms, ours_ms / tool_ms,
                    bridge_ms / tool_ms);
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::strcmp(argv[1], "--decode-once") == 0) {
        if (std::strcmp(argv[2], "child") == 0)
            develop_dngs_in_child_processes({ORB_WORKER_PROGRAM});
        const auto start = std::chrono::steady_clock::now();
        if (!decode_source(argv[3])) return 1;
        std::printf("%.3f\n", std::chrono::duration<double, std::milli>(
                                  std::chrono::steady_clock::now() - start)
                                  .count());
        return 0;
    }
    const uint32_t jpeg_side = argc > 1 ? static_cast<uint32_t>(std::atoi(argv[1])) : 8000;
    const uint32_t dng_side = argc > 2 ? static_cast<uint32_t>(std::atoi(argv[2])) : 4000;
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 3;
    if (jpeg_side < 32 || dng_side < 32 || jpeg_side > 16384 || dng_side > 16384) {
        std::fprintf(stderr, "decode_bench: sides must be between 32 and 16384\n");
        return 2;
    }
    ScratchDir dir;

    const std::string jpeg_path = dir.file("bench.jpg");
    // The same scene arithmetic-coded, which the bridge decodes through libjpeg itself to see
    // where its data ends (written by cjpeg: TurboJPEG writes no arithmetic coding).
    const std::string arithmetic_path = dir.file("bench_arithmetic.jpg");
    const std::string scans_path = dir.file("bench_arithmetic_scans.jpg");
    const std::string restart_path = dir.file("bench_arithmetic_restart.jpg");
    bool arithmetic_written = false;
    {
        const std::vector<uint8_t> px = scene_rgb8(jpeg_side);
        JpegFixture f;
        f.pixels = Rgb8View{px.data(), jpeg_side, jpeg_side};
        f.quality = 90;
        auto bytes = encode_fixture_jpeg(f);
        if (!bytes || !write_file_bytes(jpeg_path, *bytes)) {
            std::fprintf(stderr, "decode_bench: cannot write the JPEG\n");
            return 1;
        }
        const std::string ppm = dir.file("bench.ppm");
        const std::string head =
            "P6\n" + std::to_string(jpeg_side) + " " + std::to_string(jpeg_side) + "\n255\n";
        std::vector<uint8_t> ppm_bytes(head.begin(), head.end());
        ppm_bytes.insert(ppm_bytes.end(), px.begin(), px.end());
        const std::string script = dir.file("scans.txt");
        const std::string cjpeg = "cjpeg -arithmetic -quality 90 ";
        arithmetic_written =
            tool_available("cjpeg") && write_file_bytes(ppm, ppm_bytes) &&
            write_file_bytes(script, {'0', ';', '1', ';', '2', ';'}) &&
            run_quietly(cjpeg + "-outfile " + arithmetic_path + " " + ppm) &&
            run_quietly(cjpeg + "-scans " + script + " -outfile " + scans_path + " " + ppm) &&
            run_quietly(cjpeg + "-restart 1 -outfile " + restart_path + " " + ppm);
    }
    const std::string dng_path = dir.file("bench.dng");
    const std::string tiled_path = dir.file("bench_tiled.dng");
    const std::string lossy_path = dir.file("bench_lossy.dng");
    {
        DngFixture f;
        f.width = f.height = dng_side;
        f.cfa = scene_cfa(dng_side);
        auto bytes = build_fixture_dng(f);
        f.tiles = DngTiles{};
        auto tiled = build_fixture_dng(f);
        f.tiles.reset();
        f.lossy = DngLossy{};
        f.lossy->rgb = scene_rgb8(dng_side);
        f.lossy->tile_width = f.lossy->tile_length = 256;
        auto lossy = build_fixture_dng(f);
        if (!bytes || !write_file_bytes(dng_path, *bytes) || !tiled ||
            !write_file_bytes(tiled_path, *tiled) || !lossy ||
            !write_file_bytes(lossy_path, *lossy)) {
            std::fprintf(stderr, "decode_bench: cannot write the DNGs\n");
            return 1;
        }
    }

    // The bridge alone, decode_source and djpeg on one JPEG file.
    struct JpegTimes {
        double bridge = -1.0, ours = -1.0, djpeg = -1.0;
    };
    const bool have_djpeg = tool_available("djpeg");
    const auto time_jpeg = [&](const std::string& path) {
        const std::vector<uint8_t> bytes = read_file_bytes(path);
        JpegTimes t;
        t.bridge = best_ms(runs, [&] {
            BridgeJpegImage img{};
            const bool ok = bridge_decode_jpeg(bytes.data(), bytes.size(), &img, nullptr, 0) == 0;
            bridge_free_jpeg(&img);
            return ok;
        });
        t.ours = best_ms(runs, [&] { return decode_source(path).has_value(); });
        if (have_djpeg)
            t.djpeg =
                best_ms(runs, [&] { return run_quietly("djpeg -outfile /dev/null " + path); });
        return t;
    };
    const JpegTimes jpeg = time_jpeg(jpeg_path);
    const JpegTimes arithmetic = arithmetic_written ? time_jpeg(arithmetic_path) : JpegTimes{};
    const JpegTimes scans = arithmetic_written ? time_jpeg(scans_path) : JpegTimes{};
    const JpegTimes restart = arithmetic_written ? time_jpeg(restart_path) : JpegTimes{};

    const auto bridge_develop = [&](const std::string& path) {
        return best_ms(runs, [&] {
            BridgeDngImage img{};
            const bool ok = bridge_develop_dng(path.c_str(), &img, nullptr, 0) == 0;
            bridge_free_dng(&img);
            return ok;
        });
    };
    const auto dcraw_develop = [&](const std::string& path) {
        return tool_available("dcraw_emu")
                   ? best_ms(runs,
                             [&] { return run_quietly("dcraw_emu -w -o 1 -q 3 -4 -Z - " + path); })
                   : -1.0;
    };
    const double dng_bridge = bridge_develop(dng_path);
    const double dng_ours = best_ms(runs, [&] { return decode_source(dng_path).has_value(); });
    const double tiled_bridge = bridge_develop(tiled_path);
    const double tiled_ours = best_ms(runs, [&] { return decode_source(tiled_path).has_value(); });
    const double lossy_bridge = bridge_develop(lossy_path);
    const double lossy_ours = best_ms(runs, [&] { return decode_source(lossy_path).has_value(); });
    const ChildCost child = child_cost(dng_path, std::max(runs, 5));
    // The child's fixed cost alone, without the develop's variance: starting it, its answer and
    // reaping it, for a file LibRaw refuses at once.
    const std::string refused = dir.file("refused.dng");
    write_file_bytes(refused, {'n', 'o', 't', ' ', 'a', ' ', 'D', 'N', 'G'});
    develop_dngs_in_child_processes({ORB_WORKER_PROGRAM});
    const double child_fixed = best_ms(std::max(runs, 5), [&] { return !decode_source(refused); });
    develop_dngs_in_child_processes({});
    const double here_fixed = best_ms(std::max(runs, 5), [&] { return !decode_source(refused); });
    const double dcraw = dcraw_develop(dng_path);
    const double tiled_dcraw = dcraw_develop(tiled_path);
    const double lossy_dcraw = dcraw_develop(lossy_path);

    const size_t jpeg_pixels = size_t{jpeg_side} * jpeg_side;
    const double touch_rgb8 = first_touch_ms(runs, jpeg_pixels * 3);
    const double touch_float = first_touch_ms(runs, jpeg_pixels * 3 * sizeof(float));

    char label[64];
    std::snprintf(label, sizeof label, "JPEG %ux%u", jpeg_side, jpeg_side);
    report(label, jpeg.ours, jpeg.bridge, "djpeg", jpeg.djpeg);
    std::snprintf(label, sizeof label, "JPEG %ux%u arithmetic", jpeg_side, jpeg_side);
    if (arithmetic_written) {
        report(label, arithmetic.ours, arithmetic.bridge, "djpeg", arithmetic.djpeg);
        report("  a scan per component", scans.ours, scans.bridge, "djpeg", scans.djpeg);
        report("  restart every MCU row", restart.ours, restart.bridge, "djpeg", restart.djpeg);
    } else {
        std::printf("%-28s cjpeg: not available\n", label);
    }
    std::snprintf(label, sizeof label, "DNG %ux%u", dng_side, dng_side);
    report(label, dng_ours, dng_bridge, "dcraw_emu", dcraw);
    std::snprintf(label, sizeof label, "DNG %ux%u, 256-px tiles", dng_side, dng_side);
    report(label, tiled_ours, tiled_bridge, "dcraw_emu", tiled_dcraw);
    std::snprintf(label, sizeof label, "DNG %ux%u, lossy tiles", dng_side, dng_side);
    report(label, lossy_ours, lossy_bridge, "dcraw_emu", lossy_dcraw);
    std::printf("DNG decode_source in a child process: median %.1f ms against %.1f ms here, "
                "median cost %+.1f ms (%+.1f %%); best %.1f ms against %.1f ms (%+.1f %%)\n",
                child.child_ms, child.here_ms, child.cost_ms, 100.0 * child.cost_ms / child.here_ms,
                child.child_best_ms, child.here_best_ms,
                100.0 * (child.child_best_ms - child.here_best_ms) / child.here_best_ms);
    std::printf("DNG develop child's fixed cost (start, answer, reap): %.1f ms (%.1f ms against "
                "%.1f ms here for a refused file), %.1f %% of the median develop here\n",
                child_fixed - here_fixed, child_fixed, here_fixed,
                100.0 * (child_fixed - here_fixed) / child.here_ms);
    std::printf("first touch of the JPEG's output buffers: 8-bit RGB %.1f ms, float RGB %.1f ms\n",
                touch_rgb8, touch_float);
    const bool jpeg_failed =
        jpeg.ours < 0 ||
        (arithmetic_written && (arithmetic.ours < 0 || scans.ours < 0 || restart.ours < 0));
    return jpeg_failed || dng_ours < 0 || tiled_ours < 0 || lossy_ours < 0 || child.child_ms < 0
               ? 1
               : 0;
}
