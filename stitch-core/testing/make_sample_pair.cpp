// make_sample_pair <dir> [size]: writes a sample UP/DOWN pair of each kind into dir (created when
// missing) and prints the written paths, one per line, in this order:
//   DJI_0001_UP.JPG DJI_0001_DOWN.JPG DJI_0001_UP.DNG DJI_0001_DOWN.DNG
// Both lenses see a bright disc on black, square images of size pixels (default 512, at least
// 32 because LibRaw refuses smaller raws). The gimbal angles of the two files agree, so an
// inspection suggests a sphere orientation; the DNG baseline exposures differ by less than the
// warning threshold. Exit status 0 on success, 1 with a message on standard error otherwise.

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/sample_files.h"

namespace {

struct Lens {
    const char* name;
    float yaw, pitch, roll;
    double baseline_exposure_ev;
    XmpForm form;
    float tint; // makes the two lenses' colours differ a little, as real lenses do
};

// One fisheye-looking frame: a radial gradient disc, black outside the image circle.
std::vector<uint16_t> disc_rgb16(uint32_t size, float tint) {
    std::vector<uint16_t> rgb(size_t{size} * size * 3, 0);
    const float c = 0.5f * static_cast<float>(size);
    const float radius = 0.48f * static_cast<float>(size);
    for (uint32_t y = 0; y < size; ++y) {
        for (uint32_t x = 0; x < size; ++x) {
            const float dx = static_cast<float>(x) + 0.5f - c;
            const float dy = static_cast<float>(y) + 0.5f - c;
            const float r = std::sqrt(dx * dx + dy * dy) / radius;
            if (r > 1.0f) continue;
            const float light = 0.15f + 0.45f * (1.0f - r);
            const float shade[3] = {light * (1.0f + tint), light,
                                    light * (0.8f + 0.4f * dx / radius * 0.5f)};
            uint16_t* px = &rgb[(size_t{y} * size + x) * 3];
            for (int k = 0; k < 3; ++k) {
                px[k] =
                    static_cast<uint16_t>(std::lround(std::clamp(shade[k], 0.0f, 1.0f) * 40000.0f));
            }
        }
    }
    return rgb;
}

std::vector<uint8_t> to_rgb8(const std::vector<uint16_t>& rgb16) {
    std::vector<uint8_t> out(rgb16.size());
    // Linear 16-bit to sRGB-encoded 8-bit, so the JPEG and the DNG of a lens look alike.
    for (size_t i = 0; i < rgb16.size(); ++i) {
        const float x = static_cast<float>(rgb16[i]) / 65535.0f;
        const float e = x <= 0.0031308f ? 12.92f * x : 1.055f * std::pow(x, 1.0f / 2.4f) - 0.055f;
        out[i] = static_cast<uint8_t>(std::lround(std::clamp(e, 0.0f, 1.0f) * 255.0f));
    }
    return out;
}

int fail(const std::string& message) {
    std::fprintf(stderr, "make_sample_pair: %s\n", message.c_str());
    return 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) {
        std::fprintf(stderr, "usage: make_sample_pair <dir> [size]\n");
        return 2;
    }
    const std::filesystem::path dir = argv[1];
    const long size = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 512;
    if (size < 32 || size > 8192) return fail("size must be between 32 and 8192");
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return fail("cannot create " + dir.string() + ": " + ec.message());

    const Lens lenses[] = {{"UP", 12.3f, -0.5f, 0.2f, 0.5, XmpForm::Attributes, 0.05f},
                           {"DOWN", 12.5f, -0.7f, 0.4f, 0.3, XmpForm::Elements, -0.05f}};
    const auto side = static_cast<uint32_t>(size);
    std::vector<std::string> written;
    for (const char* ext : {"JPG", "DNG"}) {
        for (const Lens& lens : lenses) {
            const std::vector<uint16_t> rgb16 = disc_rgb16(side, lens.tint);
            const std::string xmp =
                dji_xmp_packet(gimbal_properties(lens.yaw, lens.pitch, lens.roll), lens.form);
            std::expected<std::vector<uint8_t>, std::string> bytes;
            if (std::string(ext) == "JPG") {
                const std::vector<uint8_t> rgb8 = to_rgb8(rgb16);
                JpegFixture jpeg;
                jpeg.pixels = Rgb8View{rgb8.data(), side, side};
                jpeg.xmp = xmp;
                bytes = encode_fixture_jpeg(jpeg);
            } else {
                DngFixture dng;
                dng.cfa = mosaic_rggb(Rgb16View{rgb16.data(), side, side});
                dng.width = side;
                dng.height = side;
                dng.baseline_exposure_ev = lens.baseline_exposure_ev;
                dng.xmp = xmp;
                bytes = build_fixture_dng(dng);
            }
            if (!bytes) return fail(bytes.error());
            const std::string path =
                (dir / (std::string("DJI_0001_") + lens.name + "." + ext)).string();
            if (auto ok = write_file_bytes(path, *bytes); !ok) return fail(ok.error());
            written.push_back(path);
        }
    }
    for (const std::string& path : written)
        std::printf("%s\n", path.c_str());
    return 0;
}
