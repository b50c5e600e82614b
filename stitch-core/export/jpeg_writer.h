#pragma once

// JPEG output: the export's "jpg" format and the preview file. Baseline JPEG from packed 8-bit
// sRGB rows (top row first), 4:2:0 chroma below quality 90 and 4:4:4 from 90 up; an XMP packet,
// when given, goes into an APP1 segment directly after SOI, before the encoder's own segments.
//
// An image taller than one strip (jpeg_rows_per_strip) is encoded in horizontal strips on the
// thread pool, all with the same standard tables, and joined into one scan with a restart marker
// between strips (a DRI segment in the header gives the interval). Every strip starts on a whole
// MCU row, so its blocks are those of a single-stream encode: any baseline decoder gives the same
// pixels for both. The strip height depends only on width and quality, never on the machine.
//
// Errors: Export for a wrong byte count, an encoder failure (its own text), a stream without SOI
// or a packet too large for one APP1 segment; Io with the system's text for file failures.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "export/output_file.h"
#include "protocol/worker_error.h"

// Segment length field (65535 at most) = 2 length bytes + 29-byte signature + the packet.
inline constexpr size_t kXmpApp1Overhead = 31;

// The whole JPEG stream in memory, with the packet embedded when there is one. quality 1..100.
WorkerResult<std::vector<uint8_t>> encode_jpeg_stream(uint32_t width, uint32_t height,
                                                      std::span<const uint8_t> rgb, int quality,
                                                      std::optional<std::string_view> packet);

// Rows per strip: whole MCU rows of about a million pixels, so that even an 8192-pixel-wide
// panorama gives a few dozen strips, with at most 65535 MCUs per strip (the DRI field).
uint32_t jpeg_rows_per_strip(uint32_t width, int quality);

// encode_jpeg_stream with the strip height given (rounded up to whole MCU rows and lowered to the
// DRI limit); a single strip is one stream without restart markers.
WorkerResult<std::vector<uint8_t>>
encode_jpeg_stream_in_strips(uint32_t width, uint32_t height, std::span<const uint8_t> rgb,
                             int quality, uint32_t rows_per_strip,
                             std::optional<std::string_view> packet);

// encode_jpeg_stream, then written in one call to a file created or truncated at path.
WorkerResult<void> encode_jpeg_rgb8(const std::string& path, uint32_t width, uint32_t height,
                                    std::span<const uint8_t> rgb, int quality,
                                    std::optional<std::string_view> packet);

// The same stream written into an open, empty file strip by strip as the strips are encoded;
// the caller finishes or abandons it.
WorkerResult<void> encode_jpeg_rgb8_to(OutputFile& file, uint32_t width, uint32_t height,
                                       std::span<const uint8_t> rgb, int quality,
                                       std::optional<std::string_view> packet);
// The same with the strip height given, as encode_jpeg_stream_in_strips takes it.
WorkerResult<void> encode_jpeg_rgb8_to(OutputFile& file, uint32_t width, uint32_t height,
                                       std::span<const uint8_t> rgb, int quality,
                                       uint32_t rows_per_strip,
                                       std::optional<std::string_view> packet);

// A copy of jpeg with FF E1 <length> "http://ns.adobe.com/xap/1.0/\0" <packet> right after SOI.
WorkerResult<std::vector<uint8_t>> embed_xmp_in_jpeg(std::span<const uint8_t> jpeg,
                                                     std::string_view packet);
