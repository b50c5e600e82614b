// Writes synthetic 8192 x 4096 and 16000 x 8000 panoramas in every export format and prints, per
// format, the wall time and the peak memory added on top of the input pixels, next to the
// matching `vips` saver run on the same pixels (time ratio ours / vips); then the JPEG encode
// stage alone beside libjpeg-turbo's `cjpeg`, and the floor of the TIFF write on this machine:
// the CPU of its ProPhoto conversion and of its level-6 deflate (all strips, and that spread over
// the cores) and the disk's time for the same bytes, written and synced as `dd conv=fsync` would.
//
// Usage: export_bench [scratch folder] [sizes: "small", "large" or "all"]
//                     [formats: "all" or a comma list of jpg, png, tif, dng]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <span>
#include <string>
#include <vector>

#include <atomic>
#include <ctime>
#include <thread>

#include <fcntl.h>
#include <libdeflate.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench_timing.h"
#include "export/export_writer.h"
#include "export/jpeg_writer.h"
#include "export/tiff_writer.h"
#include "parallel/thread_pool.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

struct Size {
    uint32_t width, height;
};

// Smooth gradients with mild texture: compresses like a real sky-and-ground panorama rather
// than like noise or flat colour.
void fill_pixels(Size s, PixelBuffer<uint16_t>& linear, PixelBuffer<uint8_t>& encoded) {
    linear.resize(size_t{s.width} * s.height * 3);
    encoded.resize(linear.size());
    for (uint32_t y = 0; y < s.height; ++y)
        for (uint32_t x = 0; x < s.width; ++x) {
            const size_t i = (size_t{y} * s.width + x) * 3;
            const uint32_t texture = ((x * 2654435761u) ^ (y * 40503u)) >> 27; // 0..31
            linear[i] = static_cast<uint16_t>(x * 60000ull / s.width + texture);
            linear[i + 1] = static_cast<uint16_t>(y * 60000ull / s.height + texture);
            linear[i + 2] = static_cast<uint16_t>(20000 + ((x + y) % 4096) * 8 + texture);
            for (int c = 0; c < 3; ++c)
                encoded[i + c] = static_cast<uint8_t>(linear[i + c] >> 8);
        }
}

// Peak resident set since the last reset, in bytes (Linux: VmHWM).
uint64_t peak_rss() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
}
uint64_t current_rss() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
    return 0;
}
// Writing 5 to clear_refs resets VmHWM to the current RSS.
void reset_peak_rss() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Binary PPM (P6), 16-bit samples big-endian, the input vips reads.
void write_ppm(const fs::path& path, Size s, const void* samples, bool sixteen_bit) {
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << s.width << " " << s.height << "\n" << (sixteen_bit ? 65535 : 255) << "\n";
    const size_t count = size_t{s.width} * s.height * 3;
    if (!sixteen_bit) {
        out.write(static_cast<const char*>(samples), static_cast<std::streamsize>(count));
        return;
    }
    const auto* v = static_cast<const uint16_t*>(samples);
    std::vector<char> row(size_t{s.width} * 6);
    for (uint32_t y = 0; y < s.height; ++y) {
        for (size_t i = 0; i < size_t{s.width} * 3; ++i) {
            const uint16_t x = v[size_t{y} * s.width * 3 + i];
            row[2 * i] = static_cast<char>(x >> 8);
            row[2 * i + 1] = static_cast<char>(x & 0xFF);
        }
        out.write(row.data(), static_cast<std::streamsize>(row.size()));
    }
}

struct Run {
    double seconds = -1;
    uint64_t peak_bytes = 0;
};

// Runs a program and reports its wall time and its own peak resident set.
Run run_program(std::vector<std::string> args) {
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const auto start = std::chrono::steady_clock::now();
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return {};
    int status = 0;
    rusage usage{};
    if (wait4(pid, &status, 0, &usage) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return {};
    return Run{seconds_since(start), static_cast<uint64_t>(usage.ru_maxrss) * 1024};
}

double mib(uint64_t bytes) {
    return bytes / 1048576.0;
}

// The JPEG encode stage alone, in memory and without the packet: strips on all cores, the same
// image as one stream on one core, and libjpeg-turbo's cjpeg on the same pixels with the same
// settings (quality 90, 4:4:4, fast integer DCT; it also reads the PPM and writes the file).
void print_jpeg_encode_stage(Size s, std::span<const uint8_t> rgb, const fs::path& ppm8,
                             const fs::path& folder) {
    constexpr int kRuns = 3;
    const double strips = best_ms(kRuns, [&] {
        return encode_jpeg_stream(s.width, s.height, rgb, 90, {}).has_value();
    });
    const double one_stream = best_ms(kRuns, [&] {
        return encode_jpeg_stream_in_strips(s.width, s.height, rgb, 90, s.height, {}).has_value();
    });
    double cjpeg = -1;
    for (int i = 0; i < kRuns; ++i) {
        const Run r = run_program({"cjpeg", "-quality", "90", "-sample", "1x1", "-dct", "fast",
                                   "-outfile", (folder / "cjpeg.jpg").string(), ppm8.string()});
        if (r.seconds < 0) break;
        cjpeg = cjpeg < 0 ? r.seconds * 1000 : std::min(cjpeg, r.seconds * 1000);
    }
    std::printf("%ux%u jpg encode stage: strips %.0f ms, one stream %.0f ms, cjpeg %.0f ms; "
                "strips / cjpeg %.2f, strips / one stream %.2f\n",
                s.width, s.height, strips, one_stream, cjpeg, cjpeg > 0 ? strips / cjpeg : 0.0,
                one_stream > 0 ? strips / one_stream : 0.0);
    std::fflush(stdout);
}

double thread_cpu_seconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + t.tv_nsec * 1e-9;
}

// What the TIFF write cannot go below here: its strips converted and deflated at level 6 as
// the writer does, each strip timed by its thread's CPU clock (summed, and the wall time on
// all cores), then the compressed size written to a file and synced, as `dd conv=fsync` does.
void print_tiff_floor(Size s, std::span<const uint16_t> samples, const fs::path& folder,
                      double ours_seconds) {
    const uint32_t strips = (s.height + kTiffRowsPerStrip - 1) / kTiffRowsPerStrip;
    const size_t strip_samples = size_t{s.width} * kTiffRowsPerStrip * 3;
    std::atomic<uint64_t> convert_ns{0}, deflate_ns{0}, packed_bytes{0};
    const auto start = std::chrono::steady_clock::now();
    parallel_for_index(strips, [&](size_t k) {
        const size_t first = k * strip_samples;
        const size_t count = std::min(strip_samples, samples.size() - first);
        std::vector<uint16_t> raw(count);
        const double t0 = thread_cpu_seconds();
        prophoto_from_linear_srgb_run(samples.data() + first, count / 3, raw.data());
        const double t1 = thread_cpu_seconds();
        libdeflate_compressor* c = libdeflate_alloc_compressor(6);
        std::vector<uint8_t> packed(libdeflate_zlib_compress_bound(c, count * 2));
        packed_bytes +=
            libdeflate_zlib_compress(c, raw.data(), count * 2, packed.data(), packed.size());
        const double t2 = thread_cpu_seconds();
        libdeflate_free_compressor(c);
        convert_ns += static_cast<uint64_t>((t1 - t0) * 1e9);
        deflate_ns += static_cast<uint64_t>((t2 - t1) * 1e9);
    });
    const double wall = seconds_since(start);

    const fs::path path = folder / "floor.bin";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::vector<uint8_t> block(size_t{1} << 20, 0x5A);
    const auto write_start = std::chrono::steady_clock::now();
    bool ok = fd >= 0;
    for (uint64_t left = packed_bytes; ok && left > 0;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, block.size()));
        ok = ::write(fd, block.data(), n) == static_cast<ssize_t>(n);
        left -= n;
    }
    const double written = seconds_since(write_start);
    ok = ok && ::fsync(fd) == 0;
    const double synced = seconds_since(write_start) - written;
    if (fd >= 0) ::close(fd);
    fs::remove(path);

    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const double convert = convert_ns * 1e-9, deflate = deflate_ns * 1e-9;
    std::printf("%ux%u tif floor: ProPhoto %.2f s CPU, deflate %.2f s CPU = %.2f s on %u cores "
                "(both, measured on all cores: %.2f s); %.0f MB written %.2f s + fsync %.2f s%s; "
                "ours %.2f s\n",
                s.width, s.height, convert, deflate, (convert + deflate) / cores, cores, wall,
                packed_bytes / 1e6, written, synced, ok ? "" : " (write failed)", ours_seconds);
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv) {
    const fs::path folder = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "orb_bench";
    const std::string which = argc > 2 ? argv[2] : "all";
    const std::string formats_wanted = argc > 3 ? argv[3] : "all";
    const auto wanted = [&](std::string_view ext) {
        if (formats_wanted == "all") return true;
        const std::string list = "," + formats_wanted + ",";
        return list.find("," + std::string(ext) + ",") != std::string::npos;
    };
    fs::create_directories(folder);
    std::vector<Size> sizes;
    if (which != "large") sizes.push_back({8192, 4096});
    if (which != "small") sizes.push_back({16000, 8000});

    const std::string sources[] = {"/bench/x_UP.DNG", "/bench/x_DOWN.DNG"};
    const StitchSettings settings{};
    const RenderParams params{};
    struct Format {
        OutputFormat format;
        const char* ext;
        const char* vips_target; // vips output with saver options; DNG has no vips saver
    };
    const Format formats[] = {{OutputFormat::Jpg, "jpg", "vips.jpg[Q=90]"},
                              {OutputFormat::Png, "png", "vips.png"},
                              {OutputFormat::Tiff, "tif", "vips.tif[compression=deflate]"},
                              {OutputFormat::Dng, "dng", "vips-raw.tif"}};

    std::printf("%-12s %-5s %9s %12s %9s %12s %7s\n", "size", "fmt", "ours s", "ours +MiB",
                "vips s", "vips MiB", "ratio");
    for (const Size s : sizes) {
        PixelBuffer<uint16_t> linear;
        PixelBuffer<uint8_t> encoded;
        fill_pixels(s, linear, encoded);
        const RenderedPixels rgb16 = Rgb16Pixels{std::move(linear)};
        const RenderedPixels rgb8 = Rgb8Pixels{std::move(encoded)};
        // vips reads its own format fastest; convert once, outside the timing.
        const fs::path ppm8 = folder / "in8.ppm", ppm16 = folder / "in16.ppm";
        const fs::path v8 = folder / "in8.v", v16 = folder / "in16.v";
        write_ppm(ppm8, s, std::get<Rgb8Pixels>(rgb8).samples.data(), false);
        write_ppm(ppm16, s, std::get<Rgb16Pixels>(rgb16).samples.data(), true);
        run_program({"vips", "copy", ppm8.string(), v8.string()});
        run_program({"vips", "copy", ppm16.string(), v16.string()});
        fs::remove(ppm16);

        double tiff_seconds = -1;
        for (const Format& f : formats) {
            if (!wanted(f.ext)) continue;
            ExportRequest request;
            request.destination = (folder / (std::string("ours.") + f.ext)).string();
            request.format = f.format;
            request.jpegQuality = 90;
            request.embedMetadata = true;
            const RenderedPixels& pixels = f.format == OutputFormat::Jpg ? rgb8 : rgb16;
            reset_peak_rss();
            const uint64_t base = current_rss();
            const auto start = std::chrono::steady_clock::now();
            auto ok = write_export(pixels, s.width, s.height, request, sources, settings, params);
            const double ours = seconds_since(start);
            const uint64_t extra = peak_rss() - std::min(peak_rss(), base);
            if (!ok) {
                std::printf("%ux%u %s failed: %s\n", s.width, s.height, f.ext,
                            format_worker_error(ok.error()).c_str());
                continue;
            }
            if (f.format == OutputFormat::Tiff) tiff_seconds = ours;
            const fs::path& input = f.format == OutputFormat::Jpg ? v8 : v16;
            const Run vips =
                run_program({"vips", "copy", input.string(), (folder / f.vips_target).string()});
            char size_text[32];
            std::snprintf(size_text, sizeof size_text, "%ux%u", s.width, s.height);
            std::printf("%-12s %-5s %9.2f %12.1f %9.2f %12.1f %7.2f%s\n", size_text, f.ext, ours,
                        mib(extra), vips.seconds, mib(vips.peak_bytes),
                        vips.seconds > 0 ? ours / vips.seconds : 0.0,
                        f.format == OutputFormat::Dng ? "  (vips: uncompressed 16-bit TIFF)" : "");
            std::fflush(stdout);
        }
        if (wanted("jpg"))
            print_jpeg_encode_stage(s, std::get<Rgb8Pixels>(rgb8).samples, ppm8, folder);
        if (wanted("tif"))
            print_tiff_floor(s, std::get<Rgb16Pixels>(rgb16).samples, folder, tiff_seconds);
        for (const auto& e : fs::directory_iterator(folder))
            fs::remove(e.path());
    }
    return 0;
}
