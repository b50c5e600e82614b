#pragma once

// PNG output of the export: 16-bit RGB, not interlaced, the samples sRGB-encoded from linear
// light, and the XMP packet in an uncompressed iTXt chunk "XML:com.adobe.xmp" written with the
// header, before the image data.
//
// Errors: Export "Invalid RGB16 buffer length" for a wrong sample count and the encoder's own
// text for its failures; Io with the system's text for file failures.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "export/output_file.h"
#include "protocol/worker_error.h"

inline constexpr std::string_view kPngXmpKeyword = "XML:com.adobe.xmp";

// One linear sample (0..65535 for 0..1) as the PNG stores it: sRGB-encoded, single precision,
// rounded half away from zero.
uint16_t png_sample_from_linear(uint16_t linear);

// samples: width * height * 3 linear values, interleaved R, G, B, top row first.
WorkerResult<void> write_png_rgb16(const std::string& path, uint32_t width, uint32_t height,
                                   std::span<const uint16_t> samples,
                                   std::optional<std::string_view> packet);
// The same into an open, empty file; the caller finishes or abandons it.
WorkerResult<void> write_png_rgb16_to(OutputFile& file, uint32_t width, uint32_t height,
                                      std::span<const uint16_t> samples,
                                      std::optional<std::string_view> packet);
