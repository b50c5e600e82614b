#pragma once

/* C bridge over the TurboJPEG decoder and LibRaw.
 *
 * Shared rules of every function here:
 * - Result 0 is success; BRIDGE_OUT_OF_MEMORY when memory ran out (in the bridge, TurboJPEG or
 *   LibRaw), which says nothing about the file; -1 is any other failure of the bridge or of
 *   TurboJPEG; any other LibRaw failure returns LibRaw's own code. BRIDGE_OUT_OF_MEMORY lies
 *   outside every code LibRaw returns, so an unsupported file is never taken for lack of memory.
 * - On failure a message is written to err: at most err_len - 1 bytes, then a NUL. A null err or
 *   err_len 0 receives nothing. On success err is left as it was.
 * - The caller passes a record to fill; on failure no buffer is handed out.
 * - A buffer handed out on success belongs to the bridge until the matching free function runs.
 * - Nothing throws across this boundary, nothing is kept between calls, any thread may call. */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define BRIDGE_OUT_OF_MEMORY (-1000000)

typedef struct {
    uint32_t width;
    uint32_t height;
    uint64_t byte_len; /* width * height * 3 */
    uint8_t* rgb;      /* packed 8-bit R, G, B, top row first, no padding between rows */
} BridgeJpegImage;

typedef struct {
    uint32_t width;
    uint32_t height;
    uint16_t bits_per_sample; /* always 16 */
    uint16_t channels;        /* always 3 */
    uint64_t sample_count;    /* width * height * 3 */
    uint16_t* samples;        /* packed linear R, G, B, top row first */
    float iso_speed;          /* 0 when the file gives none */
    float baseline_exposure;  /* EV; NaN when the file has none */
    char camera[128];         /* "Make Model", NUL-terminated */
} BridgeDngImage;

typedef struct {
    uint32_t width; /* size as stored, before any rotation development would apply */
    uint32_t height;
    uint16_t bits_per_sample; /* always 16 */
    uint16_t channels;        /* colour count, at least 1 */
    float iso_speed;
    float baseline_exposure;
    char camera[128];
} BridgeDngInfo;

/* Decodes a whole JPEG stream to packed 8-bit RGB with TurboJPEG's default parameters. A warning
 * (e.g. skipped corrupt data) counts as a failure, and the decode stops at the first one. More
 * than 2^28 pixels is refused before any allocation, and so is a Huffman-coded frame whose stream
 * is too short to code each block of its least sampled component (libjpeg's text for data that
 * ends early). A sequential arithmetic-coded frame goes through libjpeg itself, with the same
 * defaults: its decoder takes zeros for data past a marker without a warning, so where its data
 * ends before the frame's last rows and the rows decoded from the zeros are not one flat colour,
 * or it ends in the first half of a frame that is not flat throughout, it fails with that text
 * as soon as the rows show it. A frame in several scans, or with restart intervals, is judged so
 * before its decode for the data of each scan and each interval, by the blocks decoded past its
 * end in each component; a component that no scan codes fails too. */
int bridge_decode_jpeg(const uint8_t* bytes, size_t len, BridgeJpegImage* out, char* err,
                       size_t err_len);

/* The only release of out->rgb. Safe on a null record and on a record already freed. */
void bridge_free_jpeg(BridgeJpegImage* img);

/* Develops a DNG (path: NUL-terminated UTF-8) to linear 16-bit sRGB-primaries RGB: camera white
 * balance, AHD demosaicing, no automatic brightening. Pixel data that ends early, lies beyond the
 * end of the file or is too short to fill the frame is a failure ("DNG pixel data is missing,
 * truncated or corrupt"), never a dark image: so is a lossless-JPEG tile (or untiled frame) that
 * is missing, does not fill its tile or is not decoded in full within its bytes, a lossy JPEG
 * frame that does not cover its tile (or, untiled, the whole image: this LibRaw reads no strip
 * after the first) or is not what LibRaw's lossy reader writes whole (three components in an IFD
 * of three samples, Huffman-coded), and lossy JPEG data on which libjpeg warns. Valid layouts this
 * LibRaw reads as garbage fail before unpacking ("DNG pixel data in this layout cannot be read by
 * this LibRaw"): plain data in several tiles, in one tile other than the image's width or in
 * strips that do not follow one another, and lossless-JPEG CFA frames of several components
 * whose samples LibRaw takes for whole rows.
 * When LibRaw runs out of memory although memory for the whole frame's development
 * is at hand, the file asked for an implausible amount: that is LibRaw's code and text for corrupt
 * data, not BRIDGE_OUT_OF_MEMORY.
 * LibRaw runs its demosaicing on OpenMP threads, where its own allocation failure cannot be caught
 * and ends the process, as does libgomp when it cannot start its threads: a caller that must
 * survive memory pressure runs this in a process of its own. */
int bridge_develop_dng(const char* path, BridgeDngImage* out, char* err, size_t err_len);

/* Where bridge_develop_dng_into writes the samples: called at most once, with their size in
 * bytes; returns memory of at least that size, or NULL when there is none (the develop then fails
 * with BRIDGE_OUT_OF_MEMORY, as for its own allocation). */
typedef void* (*BridgeDngPlacer)(void* context, uint64_t bytes);

/* bridge_develop_dng with the samples written where `place` says (a process handing them to
 * another can place them in shared memory and spare a copy). On success out->samples points into
 * that memory, which stays the caller's: bridge_free_dng must not be called on the record. */
int bridge_develop_dng_into(const char* path, BridgeDngPlacer place, void* context,
                            BridgeDngImage* out, char* err, size_t err_len);

/* The only release of out->samples of bridge_develop_dng. Safe on a null record and on a record
 * already freed. */
void bridge_free_dng(BridgeDngImage* img);

/* Header facts of a DNG without unpacking its pixels; memory failures are told apart from
 * corrupt files as in bridge_develop_dng. Runs on the calling thread only. */
int bridge_inspect_dng(const char* path, BridgeDngInfo* out, char* err, size_t err_len);

#ifdef __cplusplus
}
#endif
