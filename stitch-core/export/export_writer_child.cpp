// Test helper: one export in a process of its own, so the export tests can race writers across
// processes and kill one halfway. Arguments: format (png, tiff or dng), width, height,
// destination. Prints "ok" or the error's message; exit status 0 on success, 1 on failure.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "export/export_test_support.h"
#include "export/export_writer.h"

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s png|tiff|dng WIDTH HEIGHT DESTINATION\n", argv[0]);
        return 2;
    }
    const std::string format = argv[1];
    const auto width = static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 10));
    const auto height = static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10));
    ExportRequest request;
    request.destination = argv[4];
    request.format = format == "png"    ? OutputFormat::Png
                     : format == "tiff" ? OutputFormat::Tiff
                                        : OutputFormat::Dng;
    request.embedMetadata = false;
    const RenderedPixels pixels = Rgb16Pixels{synthetic_rgb16(width, height)};
    const std::string sources[] = {"up.jpg", "down.jpg"};
    auto ok = write_export(
        pixels, width, height, request, sources, StitchSettings{}, RenderParams{},
        [](const std::filesystem::path&) { return std::optional<uint64_t>(uint64_t{1} << 40); });
    std::printf("%s\n", ok ? "ok" : format_worker_error(ok.error()).c_str());
    return ok ? 0 : 1;
}
