/*
 * Sorts marker codes by value and reads big-endian sizes, keeping no state.
 */
#include "native/jpeg_markers.h"

bool is_jpeg_frame_marker(uint8_t code) {
    return code >= 0xC0 && code <= 0xCF && code != 0xC4 && code != 0xC8 && code != 0xCC;
}

bool jpeg_marker_has_length(uint8_t code) {
    const bool restart = code >= 0xD0 && code <= 0xD7;
    return !(restart || code == kJpegSoi || code == kJpegEoi || code == 0x01); // 0x01: TEM
}

// Height precedes width: {8, 1, 2, 0x40, 0} gives 16384 wide, 258 high.
JpegFrameSize jpeg_frame_size(std::span<const uint8_t, 5> head) {
    return {static_cast<uint32_t>(head[3]) << 8 | head[4],
            static_cast<uint32_t>(head[1]) << 8 | head[2]};
}
