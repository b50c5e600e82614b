// make_fuzz_seeds <dir>: writes the seed corpus of the source-reader fuzz targets into dir
// (created when missing): small camera-like JPEGs with the gimbal XMP packet in both forms and
// without it, small CFA DNGs with and without the packet and in lossless-JPEG tiles, truncated
// copies of each, a PNG header and the bare packets. Generated at test time so that no binary
// seed is kept in the repository.
// Exit status 0 on success, 1 with a message on standard error otherwise.

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "testing/sample_files.h"

namespace {

bool write(const std::string& dir, const std::string& name, const std::vector<uint8_t>& bytes) {
    if (auto ok = write_file_bytes(dir + "/" + name, bytes); !ok) {
        std::fprintf(stderr, "make_fuzz_seeds: %s\n", ok.error().c_str());
        return false;
    }
    return true;
}

// The file whole, then cut inside its headers and halfway.
bool write_with_cuts(const std::string& dir, const std::string& name,
                     const std::vector<uint8_t>& bytes) {
    bool ok = write(dir, name, bytes);
    for (const size_t cut : {size_t{20}, size_t{200}, bytes.size() / 2}) {
        if (cut >= bytes.size()) continue;
        ok &= write(dir, name + ".cut" + std::to_string(cut),
                    std::vector<uint8_t>(bytes.begin(), bytes.begin() + cut));
    }
    return ok;
}

std::vector<uint8_t> text_bytes(const std::string& text) {
    return std::vector<uint8_t>(text.begin(), text.end());
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_fuzz_seeds <dir>\n");
        return 1;
    }
    const std::string dir = argv[1];
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) {
        std::fprintf(stderr, "make_fuzz_seeds: %s: %s\n", dir.c_str(), ec.message().c_str());
        return 1;
    }
    const auto angles = gimbal_properties(12.5f, -90.0f, 0.3f);
    const std::string attributes = dji_xmp_packet(angles, XmpForm::Attributes);
    const std::string elements = dji_xmp_packet(angles, XmpForm::Elements);
    bool ok = write(dir, "packet_attributes.xmp", text_bytes(attributes));
    ok &= write(dir, "packet_elements.xmp", text_bytes(elements));

    // Small images keep every fuzz run fast; LibRaw wants raws of at least 32 pixels a side.
    const std::vector<uint8_t> rgb = flat_rgb8(16, 8, 200, 120, 40);
    struct JpegSeed {
        const char* name;
        const std::string* xmp;
    };
    for (const JpegSeed seed :
         {JpegSeed{"attributes.jpg", &attributes}, JpegSeed{"elements.jpg", &elements},
          JpegSeed{"plain.jpg", nullptr}}) {
        JpegFixture fixture;
        fixture.pixels = Rgb8View{rgb.data(), 16, 8};
        fixture.quality = 50;
        if (seed.xmp != nullptr) fixture.xmp = *seed.xmp;
        auto jpeg = encode_fixture_jpeg(fixture);
        if (!jpeg) {
            std::fprintf(stderr, "make_fuzz_seeds: %s\n", jpeg.error().c_str());
            return 1;
        }
        ok &= write_with_cuts(dir, seed.name, *jpeg);
    }

    struct DngSeed {
        const char* name;
        bool with_xmp;
        bool tiled; // lossless-JPEG tiles, as camera DNGs hold their raw data
    };
    for (const DngSeed seed : {DngSeed{"xmp.dng", true, false}, DngSeed{"plain.dng", false, false},
                               DngSeed{"tiled.dng", false, true}}) {
        DngFixture fixture = flat_dng_fixture(32, 32, 9000, 12000, 7000);
        if (seed.with_xmp)
            fixture.xmp = attributes;
        else
            fixture.make.clear();
        fixture.baseline_exposure_ev = 0.5;
        if (seed.tiled) {
            fixture.tiles = DngTiles{};
            fixture.tiles->width = fixture.tiles->length = 16;
        }
        auto dng = build_fixture_dng(fixture);
        if (!dng) {
            std::fprintf(stderr, "make_fuzz_seeds: %s\n", dng.error().c_str());
            return 1;
        }
        ok &= write_with_cuts(dir, seed.name, *dng);
    }

    // The header reader also sizes PNG content: signature and IHDR of a 16 x 8 image.
    ok &= write(dir, "header.png",
                {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0,  0, 13, 'I', 'H', 'D',
                 'R',  0,   0,   0,   16,   0,    0,    0,    8, 16, 2, 0,  0,   0});
    return ok ? 0 : 1;
}
