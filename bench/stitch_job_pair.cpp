// stitch_job_pair make <up.jpg> <down.jpg> <side>
//   Writes the synthetic scene as a pair of side x side fisheye JPEGs (quality 90, 194-degree
//   lenses, the DOWN lens turned 180 degrees as the camera mounts it, then 1 degree off with a
//   20 % darker exposure). A little fine grain is added before encoding so the files carry the
//   entropy of a real photograph rather than that of a smooth synthetic field.
// stitch_job_pair decode <up> <down>
//   Decodes both sources one after the other, as the flows do, and prints the time in ms.
// The whole-job benchmark (stitch_job_bench.py) drives both.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "color/srgb.h"
#include "image_io/source_decode.h"
#include "testing/sample_files.h"
#include "testing/synthetic_scene.h"

namespace {

int make(const std::string& up_path, const std::string& down_path, uint32_t side) {
    if (!write_scene_jpeg_pair(up_path, down_path, side)) {
        std::fprintf(stderr, "stitch_job_pair: cannot write the pair\n");
        return 1;
    }
    return 0;
}

int decode(const std::string& up_path, const std::string& down_path) {
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& path : {up_path, down_path}) {
        auto image = decode_source(path);
        if (!image) {
            std::fprintf(stderr, "stitch_job_pair: %s\n", format_worker_error(image.error()).c_str());
            return 1;
        }
    }
    std::printf("%.1f\n", std::chrono::duration<double, std::milli>(
                              std::chrono::steady_clock::now() - start).count());
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "make" && argc == 5) {
        const long side = std::atol(argv[4]);
        if (side < 64 || side > 16384) {
            std::fprintf(stderr, "stitch_job_pair: side must be 64..16384\n");
            return 2;
        }
        return make(argv[2], argv[3], static_cast<uint32_t>(side));
    }
    if (mode == "decode" && argc == 4) return decode(argv[2], argv[3]);
    std::fprintf(stderr, "usage: stitch_job_pair make <up> <down> <side> | decode <up> <down>\n");
    return 2;
}
