// Writes the app icon as <folder>/<size>.png for each size given: orb_icon_png <folder> <size>...

#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "shell/app_icon.h"

namespace {

// Uses libpng's simplified API, which wants a zeroed png_image with its version set. The row
// stride of 0 tells libpng that rows follow each other without padding, so the pixels must be
// packed RGBA.
bool write_png(const std::string& file, uint32_t size) {
    const std::vector<uint8_t> pixels = render_app_icon(size);
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = size;
    image.height = size;
    image.format = PNG_FORMAT_RGBA;
    return png_image_write_to_file(&image, file.c_str(), 0, pixels.data(), 0, nullptr) != 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: orb_icon_png <folder> <size>...\n");
        return 2;
    }
    // The error code keeps this call from throwing; a folder that could not be made shows up as a
    // failed write below.
    std::error_code ec;
    std::filesystem::create_directories(argv[1], ec);
    for (int i = 2; i < argc; ++i) {
        // Text without a number gives 0 and an overflowing one gives LONG_MAX, so the range check
        // rejects both.
        const long size = std::strtol(argv[i], nullptr, 10);
        if (size < 1 || size > 1024) {
            std::fprintf(stderr, "orb_icon_png: bad size %s\n", argv[i]);
            return 2;
        }
        const std::string file = std::string(argv[1]) + "/" + argv[i] + ".png";
        if (!write_png(file, static_cast<uint32_t>(size))) {
            std::fprintf(stderr, "orb_icon_png: cannot write %s\n", file.c_str());
            return 1;
        }
    }
    return 0;
}
