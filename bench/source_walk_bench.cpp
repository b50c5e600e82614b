// source_walk_bench [segments] [runs]
//
// Writes a small JPEG (256 x 256 with a DJI XMP packet) whose frame follows `segments` (default
// 16,777,216) empty COM segments right after its SOI: 64 MiB of header, four bytes a segment, as
// a hostile file can hold. Then prints the best of `runs` (default 3) wall-clock times for
//   - inspecting it as the worker inspects a pair's source: the header's size and the XMP packet
//     (inspect_source_pair with the file as UP, beside a plain DOWN file), and
//   - decoding it as a preview does: the quick look at its header, then the decode with the
//     preview's reduced copy (source_header_reads, decode_source_with_reduction),
// each beside djpeg decoding the same file to /dev/null, with the ratio ours / djpeg. djpeg walks
// the same segments through libjpeg's buffered source, so a ratio of a few means our walks cost
// what a reader of the file must pay. djpeg's figure includes its process start, which the file's
// size makes small. A djpeg that is not installed is reported as such.
// Build with -DCMAKE_BUILD_TYPE=Release and without sanitizers for meaningful figures.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench_timing.h"
#include "image_io/pair_inspection.h"
#include "image_io/source_decode.h"
#include "testing/sample_files.h"

namespace {

bool tool_available(const char* name) {
    const std::string probe = std::string("command -v ") + name + " >/dev/null 2>&1";
    return std::system(probe.c_str()) == 0;
}

void report(const char* what, double ours_ms, double djpeg_ms) {
    std::printf("%-22s %9.1f ms", what, ours_ms);
    if (djpeg_ms < 0)
        std::printf("   djpeg: not available\n");
    else
        std::printf("   djpeg %9.1f ms   ratio %.2f\n", djpeg_ms, ours_ms / djpeg_ms);
}

} // namespace

int main(int argc, char** argv) {
    const long segments = argc > 1 ? std::atol(argv[1]) : 16L << 20;
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 3;
    if (segments < 0 || segments > (64L << 20)) {
        std::fprintf(stderr, "source_walk_bench: segments must be between 0 and 67108864\n");
        return 2;
    }
    ScratchDir dir;
    const uint32_t side = 256;
    const std::vector<uint8_t> px = flat_rgb8(side, side, 120, 140, 90);
    JpegFixture f;
    f.pixels = Rgb8View{px.data(), side, side};
    f.xmp = dji_xmp_packet(gimbal_properties(10, -90, 0), XmpForm::Attributes);
    auto plain = encode_fixture_jpeg(f);
    if (!plain) {
        std::fprintf(stderr, "source_walk_bench: %s\n", plain.error().c_str());
        return 1;
    }
    std::vector<uint8_t> bytes(plain->begin(), plain->begin() + 2);
    bytes.reserve(plain->size() + static_cast<size_t>(segments) * 4);
    for (long i = 0; i < segments; ++i)
        bytes.insert(bytes.end(), {0xFF, 0xFE, 0x00, 0x02});
    bytes.insert(bytes.end(), plain->begin() + 2, plain->end());
    const std::string path = dir.file("WALK_UP.JPG");
    const std::string down = dir.file("WALK_DOWN.JPG");
    if (!write_file_bytes(path, bytes) || !write_file_bytes(down, *plain)) {
        std::fprintf(stderr, "source_walk_bench: cannot write the files\n");
        return 1;
    }

    const double inspect = best_ms(runs, [&] {
        const auto pair = inspect_source_pair(path, down);
        // The XMP packet behind the segments must be found, or the walk stopped short.
        return pair.has_value() && pair->suggestedSphere.has_value();
    });
    const double preview = best_ms(runs, [&] {
        return source_header_reads(path) && decode_source_with_reduction(path, 128).has_value();
    });
    const double djpeg =
        tool_available("djpeg")
            ? best_ms(
                  runs,
                  [&] { return std::system(("djpeg -outfile /dev/null " + path).c_str()) == 0; })
            : -1.0;
    std::printf("JPEG %ux%u behind %ld empty COM segments (%.1f MiB)\n", side, side, segments,
                static_cast<double>(bytes.size()) / (1 << 20));
    report("inspect", inspect, djpeg);
    report("preview decode", preview, djpeg);
    return inspect < 0 || preview < 0 ? 1 : 0;
}
