#pragma once

// The last step of an export: checks that the destination's volume has room, writes the file in
// the requested format to a temporary file beside the destination, and only when that file is
// complete renames it over the destination in one step.
//
// Temporary file: named by temporary_name_for (export/temporary_file.h). A dead writer's leftover
// there is removed before the free space is judged; the file is then created exclusively and
// locked until the rename (a planted link is never followed) and removed when writing fails.
// Another export writing the same destination makes this one fail with Io before anything is
// encoded; if the temporary name no longer is this writer's file at the end, the destination is
// left alone. If the final rename fails, the old destination stays and the temporary file is
// removed.
//
// Errors: InsufficientDisk (the estimate in MiB, margin not included); Export for a format and
// precision that do not pair and for the writers' own failures; Io for folder, file and rename
// failures, a directory at the destination (or a destination ending in "/"), another export to
// the same destination and a path containing a NUL character.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "export/temporary_file.h"
#include "image/pixel_buffer.h"
#include "protocol/records.h"
#include "protocol/render_params.h"
#include "protocol/worker_error.h"

// 8-bit sRGB-encoded samples, width * height * 3, interleaved R, G, B, top row first ("jpg").
struct Rgb8Pixels {
    PixelBuffer<uint8_t> samples;
};
// 16-bit linear samples, 0..65535 for 0..1, same order ("png", "tiff", "dng").
struct Rgb16Pixels {
    PixelBuffer<uint16_t> samples;
};
// The finished panorama as the export flow hands it over; width and height travel beside it.
using RenderedPixels = std::variant<Rgb8Pixels, Rgb16Pixels>;

// Bytes available on the volume that holds a folder, or nothing when the system cannot tell.
using FreeSpaceQuery = std::function<std::optional<uint64_t>(const std::filesystem::path& folder)>;

inline constexpr uint64_t kFreeSpaceMargin = 268'435'456; // 256 MiB on top of the estimate

// The system's answer for the volume of folder.
std::optional<uint64_t> volume_free_space(const std::filesystem::path& folder);

// Estimated file size: 3 bytes per pixel for "jpg", 6 for the 16-bit formats.
uint64_t export_size_estimate(OutputFormat format, uint32_t width, uint32_t height);

inline constexpr std::string_view kPreviewBusy =
    "Another preview is still being written to the same file; try again when it has finished";

// A writer holds a preview's temporary name only while it encodes and writes 1.5 MiB of pixels,
// tens of milliseconds: this is room for a queue of dozens of them on a busy machine, and still
// an answer the page gets while its user waits.
inline constexpr std::chrono::milliseconds kPreviewPatience = std::chrono::seconds(10);

// The preview: a JPEG without a packet (encoded in strips of 128 rows on the pool) written under
// the destination's temporary name and renamed over the destination only when complete, so a
// reader of the destination sees a whole old or a whole new preview, never a cut or empty one.
// Previews of one pair share their file and the page may ask for several at once: a writer
// waits its turn for the temporary name (up to `patience`) rather than failing. Errors as
// encode_jpeg_rgb8, and Io kPreviewBusy when the name stays taken.
WorkerResult<void> write_preview_jpeg(const std::string& destination, uint32_t width,
                                      uint32_t height, std::span<const uint8_t> rgb, int quality,
                                      std::chrono::milliseconds patience = kPreviewPatience);

// sources: the UP and DOWN paths (only written into the XMP packet); settings and params are
// passed on to the packet builder when request.embedMetadata is set.
WorkerResult<void> write_export(const RenderedPixels& pixels, uint32_t width, uint32_t height,
                                const ExportRequest& request, std::span<const std::string> sources,
                                const StitchSettings& settings, const RenderParams& params,
                                const FreeSpaceQuery& free_space = volume_free_space);
