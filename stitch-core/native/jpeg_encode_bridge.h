#pragma once

/* C bridge over the TurboJPEG encoder. Never throws; a failure carries the library's own text. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint8_t* bytes; /* the whole JPEG stream, SOI to EOI */
    size_t byte_len;
} BridgeJpegStream;

/* Baseline JPEG of packed 8-bit RGB rows (top row first, stride width * 3). Chroma is 4:2:0
 * below quality 90 and 4:4:4 from 90 up. quality must be 1..100. Returns 0 on success; on
 * failure writes a NUL-terminated message into err (at most err_len bytes) and leaves out
 * zeroed. */
int bridge_encode_jpeg(const uint8_t* rgb, uint32_t width, uint32_t height, int quality,
                       BridgeJpegStream* out, char* err, size_t err_len);

/* The only release of out->bytes. Safe on a zeroed record. */
void bridge_free_jpeg_stream(BridgeJpegStream* stream);

#ifdef __cplusplus
}
#endif
