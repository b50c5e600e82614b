#pragma once

/* C bridge over the libjpeg-turbo encoder. Never throws; a failure carries the library's own
 * text. Nothing is kept between calls, and any thread may call. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct {
    uint8_t* bytes; /* the whole JPEG stream, SOI to EOI */
    size_t byte_len;
} BridgeJpegStream;

/* Baseline JPEG of packed 8-bit RGB rows (top row first, stride width * 3) with the standard
 * quantisation and Huffman tables for the quality. Chroma is 4:2:0 below quality 90 and 4:4:4
 * from 90 up. quality must be 1..100. Returns 0 on success; on failure writes a NUL-terminated
 * message into err (at most err_len bytes) and leaves out zeroed. */
int bridge_encode_jpeg(const uint8_t* rgb, uint32_t width, uint32_t height, int quality,
                       BridgeJpegStream* out, char* err, size_t err_len);

/* bridge_encode_jpeg with a restart marker after every restart_interval MCUs and the matching
 * DRI segment in the header; 0 = no restart markers, the same stream as bridge_encode_jpeg. */
int bridge_encode_jpeg_restart(const uint8_t* rgb, uint32_t width, uint32_t height, int quality,
                               uint16_t restart_interval, BridgeJpegStream* out, char* err,
                               size_t err_len);

/* The MCU of the encoder at this quality in pixels: 16 x 16 at 4:2:0, 8 x 8 at 4:4:4. Rows
 * starting on a multiple of the MCU height encode to the same blocks whether they are the top of
 * an image or part of a taller one. */
void bridge_jpeg_mcu_size(int quality, uint32_t* mcu_width, uint32_t* mcu_height);

/* The only release of out->bytes. Safe on a zeroed record. */
void bridge_free_jpeg_stream(BridgeJpegStream* stream);

#ifdef __cplusplus
}
#endif
