#include "native/jpeg_encode_bridge.h"

#include <cstdio>
#include <cstring>

#include <turbojpeg.h>

namespace {

void put_message(char* err, size_t err_len, const char* text) {
    if (err == nullptr || err_len == 0) return;
    std::snprintf(err, err_len, "%s",
                  (text != nullptr && *text != '\0') ? text : "Unknown libjpeg-turbo error");
}

} // namespace

extern "C" int bridge_encode_jpeg(const uint8_t* rgb, uint32_t width, uint32_t height, int quality,
                                  BridgeJpegStream* out, char* err, size_t err_len) {
    if (out == nullptr) return -1;
    *out = BridgeJpegStream{};
    if (rgb == nullptr || width == 0 || height == 0 || width > 65535 || height > 65535) {
        put_message(err, err_len, "invalid image dimensions for JPEG encoding");
        return -1;
    }
    if (quality < 1 || quality > 100) {
        put_message(err, err_len, "JPEG quality must be between 1 and 100");
        return -1;
    }
    tjhandle handle = tjInitCompress();
    if (handle == nullptr) {
        put_message(err, err_len, tjGetErrorStr2(nullptr));
        return -1;
    }
    unsigned char* jpeg = nullptr;
    unsigned long jpeg_len = 0;
    const int subsampling = quality >= 90 ? TJSAMP_444 : TJSAMP_420;
    const int rc = tjCompress2(handle, rgb, static_cast<int>(width), 0, static_cast<int>(height),
                               TJPF_RGB, &jpeg, &jpeg_len, subsampling, quality, 0);
    if (rc != 0) {
        put_message(err, err_len, tjGetErrorStr2(handle));
        tjFree(jpeg);
        tjDestroy(handle);
        return -1;
    }
    tjDestroy(handle);
    out->bytes = jpeg;
    out->byte_len = jpeg_len;
    return 0;
}

extern "C" void bridge_free_jpeg_stream(BridgeJpegStream* stream) {
    if (stream == nullptr) return;
    tjFree(stream->bytes);
    *stream = BridgeJpegStream{};
}
