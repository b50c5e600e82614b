#include "export/export_writer.h"

#include <cerrno>
#include <limits>
#include <system_error>
#include <thread>

#include "export/jpeg_writer.h"
#include "export/output_file.h"
#include "export/png_writer.h"
#include "export/tiff_writer.h"
#include "export/xmp_packet.h"

namespace {

constexpr uint64_t kMiB = 1'048'576;

bool precision_matches(OutputFormat format, const RenderedPixels& pixels) {
    switch (format) {
    case OutputFormat::Jpg:
        return std::holds_alternative<Rgb8Pixels>(pixels);
    case OutputFormat::Png:
    case OutputFormat::Tiff:
    case OutputFormat::Dng:
        return std::holds_alternative<Rgb16Pixels>(pixels);
    }
    return false;
}

int clamp_quality(uint8_t quality) {
    return quality == 0 ? 1 : std::min<int>(quality, 100);
}

WorkerResult<void> write_format(OutputFile& file, const RenderedPixels& pixels, uint32_t width,
                                uint32_t height, const ExportRequest& request,
                                std::optional<std::string_view> packet) {
    switch (request.format) {
    case OutputFormat::Jpg:
        return encode_jpeg_rgb8_to(file, width, height, std::get<Rgb8Pixels>(pixels).samples,
                                   clamp_quality(request.jpegQuality), packet);
    case OutputFormat::Png:
        return write_png_rgb16_to(file, width, height, std::get<Rgb16Pixels>(pixels).samples,
                                  packet);
    case OutputFormat::Tiff:
        return write_tiff_dng_to(file, width, height, std::get<Rgb16Pixels>(pixels).samples, packet,
                                 TiffMode::Tiff);
    case OutputFormat::Dng:
        return write_tiff_dng_to(file, width, height, std::get<Rgb16Pixels>(pixels).samples, packet,
                                 TiffMode::Dng);
    }
    return std::unexpected(export_failed("unknown output format"));
}

WorkerResult<void> check_free_space(const std::filesystem::path& folder, OutputFormat format,
                                    uint32_t width, uint32_t height,
                                    const FreeSpaceQuery& free_space) {
    if (!free_space) return {};
    const std::optional<uint64_t> available = free_space(folder);
    if (!available) return {}; // an unanswerable question is no reason to refuse the export
    const uint64_t need = export_size_estimate(format, width, height);
    const uint64_t limit = std::numeric_limits<uint64_t>::max();
    const uint64_t required = need > limit - kFreeSpaceMargin ? limit : need + kFreeSpaceMargin;
    if (*available < required)
        return std::unexpected(insufficient_disk(need / kMiB + (need % kMiB != 0 ? 1 : 0)));
    return {};
}

} // namespace

std::optional<uint64_t> volume_free_space(const std::filesystem::path& folder) {
    std::error_code ec;
    const std::filesystem::space_info info = std::filesystem::space(folder, ec);
    if (ec || info.available == static_cast<std::uintmax_t>(-1)) return std::nullopt;
    return static_cast<uint64_t>(info.available);
}

uint64_t export_size_estimate(OutputFormat format, uint32_t width, uint32_t height) {
    const uint64_t bytes_per_pixel = format == OutputFormat::Jpg ? 3 : 6;
    const uint64_t pixels = uint64_t{width} * height; // cannot overflow: both factors < 2^32
    if (pixels > std::numeric_limits<uint64_t>::max() / bytes_per_pixel)
        return std::numeric_limits<uint64_t>::max();
    return bytes_per_pixel * pixels;
}

constexpr uint32_t kPreviewStripRows = 128;

WorkerResult<void> write_preview_jpeg(const std::string& destination, uint32_t width,
                                      uint32_t height, std::span<const uint8_t> rgb, int quality,
                                      std::chrono::milliseconds patience) {
    if (auto ok = refuse_nul_in_path(destination); !ok) return ok;
    const TemporaryName temporary = temporary_name_for(destination);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    WorkerResult<OutputFile> file = claim_temporary_file(temporary);
    while (!file && file.error().kind == WorkerErrorKind::Io &&
           file.error().detail == kTemporaryBusy && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        file = claim_temporary_file(temporary);
    }
    // The claim speaks of exports; a preview that waited in vain says what holds it up.
    if (!file && file.error().kind == WorkerErrorKind::Io && file.error().detail == kTemporaryBusy)
        return std::unexpected(io_error_text(kPreviewBusy));
    if (!file) return std::unexpected(file.error());
    struct PartialFileGuard {
        OutputFile& file;
        bool keep = false;
        ~PartialFileGuard() {
            if (!keep) remove_claimed_file(file);
        }
    } partial{*file};
    // The preview is small next to a panorama, and its encode is the last thing the user waits
    // for: strips of a few MCU rows spread it over the cores.
    auto written =
        encode_jpeg_rgb8_to(*file, width, height, rgb, quality, kPreviewStripRows, std::nullopt);
    if (written) written = finish_output_file(*file, Durability::Replaceable);
    if (!written) return written;
    partial.keep = true;
    return move_claimed_file(*file, destination);
}

WorkerResult<void> write_export(const RenderedPixels& pixels, uint32_t width, uint32_t height,
                                const ExportRequest& request, std::span<const std::string> sources,
                                const StitchSettings& settings, const RenderParams& params,
                                const FreeSpaceQuery& free_space) {
    if (auto ok = refuse_nul_in_path(request.destination); !ok) return ok;
    const std::filesystem::path destination(request.destination);
    // "out/", "out/." and "out/.." always name a folder: refuse them before creating anything.
    const std::filesystem::path name = destination.filename();
    if (name.empty() || name == "." || name == "..") return std::unexpected(io_error_errno(EISDIR));
    std::filesystem::path folder = destination.parent_path();
    if (folder.empty()) folder = ".";

    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(io_error(ec));
    // A dead writer's leftover would count against the free space (and on a nearly full disk
    // fail every export from then on); it goes first. A live writer's file stays, and the
    // claim below reports it.
    const TemporaryName temporary = temporary_name_for(destination);
    (void)remove_unlocked_leftover(temporary);
    if (auto ok = check_free_space(folder, request.format, width, height, free_space); !ok)
        return ok;
    // A directory at the destination would only refuse the final rename; refuse before the whole
    // panorama is encoded for nothing.
    if (std::filesystem::is_directory(std::filesystem::symlink_status(destination, ec)))
        return std::unexpected(io_error_errno(EISDIR));

    // Removes a dead writer's leftover, or fails at once when a live export holds the name.
    auto file = claim_temporary_file(temporary);
    if (!file) return std::unexpected(file.error());
    // Removes the partial file on every way out short of success, a fault escaping a writer
    // (out of memory in a strip buffer, say) included.
    struct PartialFileGuard {
        OutputFile& file;
        bool keep = false;
        ~PartialFileGuard() {
            if (!keep) remove_claimed_file(file);
        }
    } partial{*file};

    if (!precision_matches(request.format, pixels))
        return std::unexpected(
            export_failed("Rendered pixel precision does not match the requested output format"));
    std::optional<std::string> packet;
    if (request.embedMetadata) packet = build_xmp_packet(width, height, sources, settings, params);

    auto written = write_format(*file, pixels, width, height, request,
                                packet ? std::optional<std::string_view>(*packet) : std::nullopt);
    if (written) written = finish_output_file(*file);
    if (!written) return written;
    partial.keep = true;
    // rename() replaces the destination in one step; removing it first could lose the user's
    // file if the move then failed.
    return move_claimed_file(*file, destination.string());
}
