/*
 * Turns packed RGB rows into one JPEG stream in memory. The entry point checks the request and
 * allocates the row table, then encode drives libjpeg from create to destroy. A fatal library
 * error jumps back to encode's setjmp and comes out as -1 with the library's message. One quality
 * threshold sets the chroma sampling for both the encoder and the reported MCU size.
 */
#include "native/jpeg_encode_bridge.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <vector>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

namespace {

void put_message(char* err, size_t err_len, const char* text) {
    if (err == nullptr || err_len == 0) return;
    std::snprintf(err, err_len, "%s",
                  (text != nullptr && *text != '\0') ? text : "Unknown libjpeg-turbo error");
}

// libjpeg reports a fatal error by calling error_exit, which must not return: it jumps back
// into the encode with the library's message kept.
struct ErrorJump {
    // Must stay the first member: error_exit casts the library's jpeg_error_mgr pointer back to
    // ErrorJump.
    jpeg_error_mgr mgr;
    std::jmp_buf jump;
    char message[JMSG_LENGTH_MAX];
};

void error_exit(j_common_ptr cinfo) {
    auto* e = reinterpret_cast<ErrorJump*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, e->message);
    std::longjmp(e->jump, 1);
}

// The encoder and bridge_jpeg_mcu_size both ask here, so they cannot disagree: 89 is subsampled,
// 90 is not.
bool chroma_subsampled(int quality) {
    return quality < 90;
}

// The settings TurboJPEG's one-call encoder uses for packed RGB, set one by one so that no
// environment variable the library reads can change the stream: identical tables in every strip
// is what lets strips join into one image.
void set_parameters(jpeg_compress_struct& cinfo, int quality, uint16_t restart_interval) {
    jpeg_set_defaults(&cinfo);
    // TRUE caps quantiser steps at 255, which baseline JPEG needs: at quality 1 a base step of 16
    // would scale to 800.
    jpeg_set_quality(&cinfo, quality, TRUE);
    cinfo.dct_method = quality >= 96 ? JDCT_ISLOW : JDCT_FASTEST;
    // Resets the sampling factors to the library's own, so the factors below must be set after it.
    jpeg_set_colorspace(&cinfo, JCS_YCbCr);
    cinfo.optimize_coding = FALSE;
    cinfo.arith_code = FALSE;
    cinfo.restart_interval = restart_interval;
    // A value above zero would make the library replace restart_interval with one counted in MCU
    // rows.
    cinfo.restart_in_rows = 0;
    const int factor = chroma_subsampled(quality) ? 2 : 1;
    cinfo.comp_info[0].h_samp_factor = factor;
    cinfo.comp_info[0].v_samp_factor = factor;
    for (int c = 1; c < 3; ++c) {
        cinfo.comp_info[c].h_samp_factor = 1;
        cinfo.comp_info[c].v_samp_factor = 1;
    }
}

// Everything libjpeg may jump over lives outside this frame: after setjmp, only plain values.
int encode(const uint8_t* rgb, uint32_t width, uint32_t height, int quality,
           uint16_t restart_interval, JSAMPROW* rows, BridgeJpegStream* out, char* err,
           size_t err_len) {
    jpeg_compress_struct cinfo{};
    ErrorJump e{};
    unsigned char* buffer = nullptr;
    unsigned long buffer_len = 0;
    cinfo.err = jpeg_std_error(&e.mgr);
    e.mgr.error_exit = error_exit;
    // Set before jpeg_create_compress, so an error there lands here too; destroying the zeroed
    // cinfo is then harmless.
    if (setjmp(e.jump) != 0) {
        jpeg_destroy_compress(&cinfo);
        std::free(buffer);
        put_message(err, err_len, e.message);
        return -1;
    }
    jpeg_create_compress(&cinfo);
    // With a null buffer the library allocates the output with malloc and grows it as needed.
    jpeg_mem_dest(&cinfo, &buffer, &buffer_len);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = 3;
    cinfo.in_color_space = JCS_RGB;
    set_parameters(cinfo, quality, restart_interval);
    jpeg_start_compress(&cinfo, TRUE);
    // The size_t product matters: 65535 x 65535 x 3 does not fit in 32 bits.
    for (uint32_t y = 0; y < height; ++y)
        rows[y] = const_cast<JSAMPROW>(rgb + static_cast<size_t>(y) * width * 3);
    while (cinfo.next_scanline < cinfo.image_height)
        jpeg_write_scanlines(&cinfo, rows + cinfo.next_scanline,
                             cinfo.image_height - cinfo.next_scanline);
    // Writes the EOI and stores the final buffer and length, so both are read only after it.
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    // Ownership passes to the caller, who releases it through bridge_free_jpeg_stream.
    out->bytes = buffer;
    out->byte_len = buffer_len;
    return 0;
}

} // namespace

extern "C" int bridge_encode_jpeg_restart(const uint8_t* rgb, uint32_t width, uint32_t height,
                                          int quality, uint16_t restart_interval,
                                          BridgeJpegStream* out, char* err, size_t err_len) {
    // Without out, the call fails before err is written.
    if (out == nullptr) return -1;
    *out = BridgeJpegStream{};
    // 65535 is the most a frame header's 16-bit sizes hold.
    if (rgb == nullptr || width == 0 || height == 0 || width > 65535 || height > 65535) {
        put_message(err, err_len, "invalid image dimensions for JPEG encoding");
        return -1;
    }
    if (quality < 1 || quality > 100) {
        put_message(err, err_len, "JPEG quality must be between 1 and 100");
        return -1;
    }
    try {
        // Owned here and not in encode, so a longjmp skips no destructor.
        std::vector<JSAMPROW> rows(height);
        return encode(rgb, width, height, quality, restart_interval, rows.data(), out, err,
                      err_len);
    } catch (...) {
        put_message(err, err_len, "out of memory for JPEG encoding");
        return -1;
    }
}

extern "C" int bridge_encode_jpeg(const uint8_t* rgb, uint32_t width, uint32_t height, int quality,
                                  BridgeJpegStream* out, char* err, size_t err_len) {
    return bridge_encode_jpeg_restart(rgb, width, height, quality, 0, out, err, err_len);
}

extern "C" void bridge_jpeg_mcu_size(int quality, uint32_t* mcu_width, uint32_t* mcu_height) {
    const uint32_t size = chroma_subsampled(quality) ? 16 : 8;
    if (mcu_width != nullptr) *mcu_width = size;
    if (mcu_height != nullptr) *mcu_height = size;
}

extern "C" void bridge_free_jpeg_stream(BridgeJpegStream* stream) {
    if (stream == nullptr) return;
    // Pairs with the library's malloc; the reset makes a second call free null.
    std::free(stream->bytes);
    *stream = BridgeJpegStream{};
}
