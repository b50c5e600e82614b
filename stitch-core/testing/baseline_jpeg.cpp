/*
 * Encodes packed RGB into a JPEG held in memory, turning libjpeg's fatal errors into returned
 * text. The public function checks the arguments and owns the output buffer and the error state,
 * while the inner one drives libjpeg under a setjmp. On a fatal error control leaves libjpeg
 * through the handler, lands back at that setjmp and comes out as a false result with the text
 * filled in.
 */
#include "testing/baseline_jpeg.h"

#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <memory>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

namespace {

// libjpeg's fatal errors must not return: the handler keeps the text and jumps back.
struct Failure {
    // Must stay the first member: jump_back casts libjpeg's pointer to this manager back to the
    // whole Failure.
    jpeg_error_mgr mgr;
    std::jmp_buf back;
    char text[JMSG_LENGTH_MAX];
};

[[noreturn]] void jump_back(j_common_ptr cinfo) {
    auto* failure = reinterpret_cast<Failure*>(cinfo->err);
    cinfo->err->format_message(cinfo, failure->text);
    std::longjmp(failure->back, 1);
}

// After setjmp only plain values live in this frame: what libjpeg jumps over owns nothing.
bool compress(const uint8_t* rgb, uint32_t width, uint32_t height, const BaselineJpeg& how,
              unsigned char** out, unsigned long* out_len, Failure& failure) {
    jpeg_compress_struct cinfo{};
    // The error manager has to be in place before jpeg_create_compress, which can itself fail.
    cinfo.err = jpeg_std_error(&failure.mgr);
    failure.mgr.error_exit = jump_back;
    if (setjmp(failure.back) != 0) {
        jpeg_destroy_compress(&cinfo);
        return false;
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, out, out_len);
    cinfo.image_width = width;
    cinfo.image_height = height;
    cinfo.input_components = how.cmyk ? 4 : 3;
    cinfo.in_color_space = how.cmyk ? JCS_CMYK : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    // Has to follow jpeg_set_defaults, which would choose the colour space afresh from the input.
    if (how.grey) jpeg_set_colorspace(&cinfo, JCS_GRAYSCALE);
    jpeg_set_quality(&cinfo, how.quality, TRUE);
    cinfo.optimize_coding = how.optimize_coding ? TRUE : FALSE;
    cinfo.arith_code = how.arithmetic ? TRUE : FALSE;
    // The scan script depends on the number of components, so the colour space is settled first.
    if (how.progressive) jpeg_simple_progression(&cinfo);
    cinfo.restart_in_rows = how.restart_rows;
    jpeg_start_compress(&cinfo, TRUE);
    // From libjpeg's own pool, which jpeg_destroy_compress frees on every way out.
    const JSAMPARRAY cmyk_row =
        how.cmyk ? (*cinfo.mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(&cinfo), JPOOL_IMAGE,
                                              width * 4, 1)
                 : nullptr;
    while (cinfo.next_scanline < cinfo.image_height) {
        // libjpeg's row type is not const, but compression only reads the row.
        // jpeg_write_scanlines advances next_scanline, which moves this loop on.
        auto row = const_cast<JSAMPROW>(rgb + size_t{cinfo.next_scanline} * width * 3);
        if (how.cmyk) {
            for (uint32_t x = 0; x < width; ++x) {
                // Red 255, green 128, blue 0 becomes 0, 127, 255, with the fourth sample 0.
                for (int c = 0; c < 3; ++c)
                    cmyk_row[0][x * 4 + c] = static_cast<JSAMPLE>(255 - row[x * 3 + c]);
                cmyk_row[0][x * 4 + 3] = 0;
            }
            row = cmyk_row[0];
        }
        jpeg_write_scanlines(&cinfo, &row, 1);
    }
    jpeg_finish_compress(&cinfo);
    jpeg_destroy_compress(&cinfo);
    return true;
}

} // namespace

std::expected<std::vector<uint8_t>, std::string>
encode_baseline_jpeg(const uint8_t* rgb, uint32_t width, uint32_t height, const BaselineJpeg& how) {
    // A JPEG frame header stores each side in 16 bits, hence 65535.
    if (rgb == nullptr || width == 0 || height == 0 || width > 65535 || height > 65535 ||
        how.quality < 1 || how.quality > 100) {
        return std::unexpected(std::string("invalid baseline JPEG arguments"));
    }
    // Starting from null makes jpeg_mem_dest allocate the output with malloc, so it is released
    // with std::free, not delete.
    unsigned char* buffer = nullptr;
    unsigned long len = 0;
    Failure failure{};
    const bool ok = compress(rgb, width, height, how, &buffer, &len, failure);
    const std::unique_ptr<unsigned char, decltype(&std::free)> owned(buffer, std::free);
    if (!ok) return std::unexpected(std::string(failure.text));
    return std::vector<uint8_t>(buffer, buffer + len);
}
