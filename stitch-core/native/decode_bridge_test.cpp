// Cases of the native decode bridge itself: result codes, message buffers, ownership, and the
// values LibRaw and TurboJPEG hand back for our fixtures.

#include "native/decode_bridge.h"

#include <algorithm>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <jerror.h>
#include <jpeglib.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include "native/jpeg_markers.h"
#include "testing/sample_files.h"

namespace {

std::vector<uint8_t> fixture_jpeg(const std::vector<uint8_t>& px, uint32_t w, uint32_t h,
                                  int quality = 100) {
    JpegFixture f;
    f.pixels = Rgb8View{px.data(), w, h};
    f.quality = quality;
    f.xmp = dji_xmp_packet(gimbal_properties(1, 2, 3), XmpForm::Attributes);
    auto bytes = encode_fixture_jpeg(f);
    EXPECT_TRUE(bytes) << bytes.error();
    return bytes ? *bytes : std::vector<uint8_t>{};
}

constexpr size_t kTypeField = 2;
constexpr size_t kValueField = 8;

// Rewrites a 16-bit field (kTypeField, or the first half of kValueField) of the IFD0 entry for
// `tag` in a fixture DNG.
void set_ifd0_field(std::vector<uint8_t>& dng, uint16_t tag, size_t field, uint16_t value) {
    const size_t count = size_t{dng[8]} | size_t{dng[9]} << 8;
    for (size_t k = 0; k < count; ++k) {
        const size_t at = 10 + 12 * k;
        if ((dng[at] | dng[at + 1] << 8) != tag) continue;
        dng[at + field] = static_cast<uint8_t>(value);
        dng[at + field + 1] = static_cast<uint8_t>(value >> 8);
    }
}

class BridgeFiles : public ::testing::Test {
  protected:
    ScratchDir dir;
    std::string write_dng(const std::string& name, const DngFixture& f) {
        auto bytes = build_fixture_dng(f);
        EXPECT_TRUE(bytes) << bytes.error();
        const std::string path = dir.file(name);
        EXPECT_TRUE(write_file_bytes(path, *bytes));
        return path;
    }
};

TEST(BridgeJpeg, DecodesToPackedRgbCloseToTheEncoderInput) {
    // A smooth gradient, quality 100 and 4:4:4: the round trip stays within a few levels.
    const uint32_t w = 48, h = 32;
    std::vector<uint8_t> px(size_t{w} * h * 3);
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            uint8_t* p = &px[(size_t{y} * w + x) * 3];
            p[0] = static_cast<uint8_t>(x * 5);
            p[1] = static_cast<uint8_t>(y * 7);
            p[2] = 128;
        }
    }
    const std::vector<uint8_t> jpeg = fixture_jpeg(px, w, h);
    BridgeJpegImage img{};
    char err[64] = "untouched";
    ASSERT_EQ(bridge_decode_jpeg(jpeg.data(), jpeg.size(), &img, err, sizeof err), 0);
    EXPECT_STREQ(err, "untouched"); // success leaves the message buffer alone
    EXPECT_EQ(img.width, w);
    EXPECT_EQ(img.height, h);
    ASSERT_EQ(img.byte_len, uint64_t{w} * h * 3);
    ASSERT_NE(img.rgb, nullptr);
    int worst = 0;
    for (size_t i = 0; i < px.size(); ++i)
        worst = std::max(worst, std::abs(img.rgb[i] - px[i]));
    EXPECT_LE(worst, 3); // quality-100 quantisation and the colour transform's rounding
    bridge_free_jpeg(&img);
    EXPECT_EQ(img.rgb, nullptr);
    EXPECT_EQ(img.byte_len, 0u);
    bridge_free_jpeg(&img); // a second call does nothing
    bridge_free_jpeg(nullptr);
}

TEST(BridgeJpeg, Failures) {
    const std::vector<uint8_t> px = flat_rgb8(64, 64, 200, 30, 90);
    const std::vector<uint8_t> good = fixture_jpeg(px, 64, 64, 80);
    std::vector<uint8_t> truncated(good.begin(),
                                   good.begin() + static_cast<long>(good.size() * 2 / 3));
    // A frame header claiming 20000 x 20000: 4e8 pixels is above the 2^28 limit.
    std::vector<uint8_t> oversized = good;
    for (size_t i = 2; i + 8 < oversized.size(); ++i) {
        if (oversized[i] == 0xFF && oversized[i + 1] == 0xC0) {
            oversized[i + 5] = 0x4E, oversized[i + 6] = 0x20; // height
            oversized[i + 7] = 0x4E, oversized[i + 8] = 0x20; // width
            break;
        }
    }
    const std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13};
    struct Case {
        const char* name;
        const uint8_t* bytes;
        size_t len;
        std::string message; // empty: TurboJPEG's own text, only checked to be non-empty
    };
    const Case cases[] = {
        {"null bytes", nullptr, 10, "Invalid JPEG decode arguments"},
        {"oversized frame", oversized.data(), oversized.size(),
         "Invalid or oversized JPEG dimensions"},
        {"truncated data draws a warning, which fails", truncated.data(), truncated.size(), ""},
        {"not a JPEG", png.data(), png.size(), ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BridgeJpegImage img{};
        img.rgb = reinterpret_cast<uint8_t*>(0x1); // must be reset, never freed
        char err[512] = {};
        EXPECT_EQ(bridge_decode_jpeg(c.bytes, c.len, c.bytes ? &img : nullptr, err, sizeof err),
                  -1);
        if (c.bytes != nullptr) {
            EXPECT_EQ(img.rgb, nullptr);
        }
        if (c.message.empty()) {
            EXPECT_GT(std::strlen(err), 0u);
        } else {
            EXPECT_EQ(std::string(err), c.message);
        }
    }
}

// A copy whose frame header declares side x side pixels.
std::vector<uint8_t> raised_frame(std::vector<uint8_t> jpeg, uint16_t side) {
    for (size_t i = 2; i + 8 < jpeg.size(); ++i) {
        if (jpeg[i] == 0xFF && jpeg[i + 1] >= 0xC0 && jpeg[i + 1] <= 0xCF && jpeg[i + 1] != 0xC4 &&
            jpeg[i + 1] != 0xCC) {
            jpeg[i + 5] = jpeg[i + 7] = static_cast<uint8_t>(side >> 8);
            jpeg[i + 6] = jpeg[i + 8] = static_cast<uint8_t>(side);
            break;
        }
    }
    return jpeg;
}

std::vector<uint8_t> turbojpeg_encode(const std::vector<uint8_t>& rgb, uint32_t w, uint32_t h,
                                      int subsamp, int quality, int flags) {
    tjhandle encoder = tjInitCompress();
    EXPECT_NE(encoder, nullptr);
    unsigned char* out = nullptr;
    unsigned long out_len = 0;
    EXPECT_EQ(tjCompress2(encoder, rgb.data(), static_cast<int>(w), 0, static_cast<int>(h),
                          TJPF_RGB, &out, &out_len, subsamp, quality, flags),
              0)
        << tjGetErrorStr2(encoder);
    std::vector<uint8_t> jpeg(out, out + out_len);
    tjFree(out);
    tjDestroy(encoder);
    return jpeg;
}

// Every kind of frame TurboJPEG writes, at its flattest (one grey, quality 1) and at its
// busiest (noise, quality 100): each decodes, so the data floor refuses no real file, and each
// with its frame header raised to 16384 x 16384 is refused in libjpeg's words for data that ends
// early (the decoder would answer the same after allocating and running through the frame).
// At 96 x 64 the headers outweigh any floor. A large flat greyscale progressive frame comes
// closest to it of all that TurboJPEG writes: 2.1 times the floor at 1024 x 1024 (4:2:0 stays
// above 12 times, its DC refinement scan as long as its first), so a floor set too high refuses it.
TEST(BridgeJpeg, AFrameItsDataCannotFillIsRefused) {
    const auto decodes_and_refuses_when_raised = [](const std::vector<uint8_t>& jpeg, uint32_t w) {
        BridgeJpegImage img{};
        char err[512] = {};
        EXPECT_EQ(bridge_decode_jpeg(jpeg.data(), jpeg.size(), &img, err, sizeof err), 0) << err;
        EXPECT_EQ(img.width, w);
        bridge_free_jpeg(&img);

        const std::vector<uint8_t> raised = raised_frame(jpeg, 16384);
        ASSERT_NE(raised, jpeg);
        EXPECT_EQ(bridge_decode_jpeg(raised.data(), raised.size(), &img, err, sizeof err), -1);
        EXPECT_STREQ(err, "Corrupt JPEG data: premature end of data segment");
        EXPECT_EQ(img.rgb, nullptr);
    };
    struct Case {
        const char* name;
        int subsamp;
        int flags;
    };
    const Case cases[] = {
        {"4:4:4", TJSAMP_444, 0},
        {"4:2:2", TJSAMP_422, 0},
        {"4:2:0", TJSAMP_420, 0},
        {"4:4:0", TJSAMP_440, 0},
        {"4:1:1", TJSAMP_411, 0},
        {"grey", TJSAMP_GRAY, 0},
        {"4:2:0 progressive", TJSAMP_420, TJFLAG_PROGRESSIVE},
        {"grey progressive", TJSAMP_GRAY, TJFLAG_PROGRESSIVE},
    };
    const uint32_t w = 96, h = 64;
    std::vector<uint8_t> noise(size_t{w} * h * 3);
    uint32_t state = 12345;
    for (uint8_t& v : noise) {
        state = state * 1664525u + 1013904223u;
        v = static_cast<uint8_t>(state >> 24);
    }
    const std::vector<uint8_t> grey = flat_rgb8(w, h, 128, 128, 128);
    struct Picture {
        const char* name;
        const std::vector<uint8_t>* rgb;
        int quality;
    };
    const Picture pictures[] = {{"flat grey", &grey, 1}, {"noise", &noise, 100}};
    for (const Case& c : cases) {
        for (const Picture& p : pictures) {
            SCOPED_TRACE(testing::Message() << c.name << ", " << p.name);
            decodes_and_refuses_when_raised(
                turbojpeg_encode(*p.rgb, w, h, c.subsamp, p.quality, c.flags), w);
        }
    }
    SCOPED_TRACE("1024 x 1024 flat grey, greyscale progressive, quality 1");
    const uint32_t side = 1024;
    const std::vector<uint8_t> large_grey(size_t{side} * side * 3, 128);
    decodes_and_refuses_when_raised(
        turbojpeg_encode(large_grey, side, side, TJSAMP_GRAY, 1, TJFLAG_PROGRESSIVE), side);
}

// An arithmetic-coded JPEG, 4:2:0 at quality 90, of packed RGB rows, with a restart marker every
// `restart_rows` MCU rows when non-zero, in one interleaved scan or, with `scan_per_component`,
// one sequential scan for each component (TurboJPEG writes no arithmetic coding; libjpeg does).
std::vector<uint8_t> arithmetic_jpeg(const std::vector<uint8_t>& rgb, uint32_t w, uint32_t h,
                                     unsigned restart_rows = 0, bool scan_per_component = false) {
    jpeg_compress_struct c{};
    jpeg_error_mgr errors{};
    c.err = jpeg_std_error(&errors);
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long out_len = 0;
    jpeg_mem_dest(&c, &out, &out_len);
    c.image_width = w;
    c.image_height = h;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    c.arith_code = TRUE;
    c.restart_in_rows = static_cast<int>(restart_rows);
    jpeg_scan_info scans[3] = {{1, {0}, 0, 63, 0, 0}, {1, {1}, 0, 63, 0, 0}, {1, {2}, 0, 63, 0, 0}};
    if (scan_per_component) {
        c.scan_info = scans;
        c.num_scans = 3;
    }
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < h) {
        JSAMPROW row = const_cast<uint8_t*>(rgb.data() + size_t{c.next_scanline} * w * 3);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    std::vector<uint8_t> jpeg(out, out + out_len);
    std::free(out);
    jpeg_destroy_compress(&c);
    return jpeg;
}

// A w x h picture with detail in its first `busy_rows` rows (a texture no row repeats) and black
// below, as below a fisheye's image circle.
std::vector<uint8_t> busy_then_black(uint32_t w, uint32_t h, uint32_t busy_rows) {
    std::vector<uint8_t> rgb(size_t{w} * h * 3, 0);
    uint32_t state = 99;
    for (size_t i = 0; i < size_t{w} * busy_rows * 3; ++i) {
        state = state * 1664525u + 1013904223u;
        rgb[i] = static_cast<uint8_t>(((i / 3) % w) / 2 + (state >> 27));
    }
    return rgb;
}

// The stream cut after `keep` bytes and closed with an EOI, as a file cut short and repaired.
std::vector<uint8_t> cut_and_closed(std::vector<uint8_t> jpeg, size_t keep) {
    jpeg.resize(keep);
    jpeg.insert(jpeg.end(), {0xFF, 0xD9});
    return jpeg;
}

// The bridge's answer on an arithmetic-coded stream: where it decodes, the samples TurboJPEG
// decodes from it; where it does not, libjpeg's words for data that ends early, and no buffer.
void expect_arithmetic_answer(const std::vector<uint8_t>& jpeg, bool decodes) {
    BridgeJpegImage img{};
    char err[512] = {};
    const int rc = bridge_decode_jpeg(jpeg.data(), jpeg.size(), &img, err, sizeof err);
    if (decodes) {
        ASSERT_EQ(rc, 0) << err;
        std::vector<uint8_t> expected(img.byte_len);
        tjhandle decoder = tjInitDecompress();
        EXPECT_EQ(tjDecompress2(decoder, jpeg.data(), jpeg.size(), expected.data(),
                                static_cast<int>(img.width), 0, static_cast<int>(img.height),
                                TJPF_RGB, 0),
                  0);
        tjDestroy(decoder);
        EXPECT_EQ(std::memcmp(img.rgb, expected.data(), expected.size()), 0);
    } else {
        EXPECT_EQ(rc, -1);
        EXPECT_STREQ(err, "Corrupt JPEG data: premature end of data segment");
        EXPECT_EQ(img.rgb, nullptr);
    }
    bridge_free_jpeg(&img);
}

// The arithmetic decoder takes zeros for data once it meets a marker, with no warning: legal
// where a frame ends in flat rows, whose zero bytes the encoder drops, but the same for data cut
// short. Frames whose data ends before their last rows decode only where the rows from there on
// are the flat continuation, and not when the data ends in the first half of a frame that is not
// flat throughout; the rest is refused in libjpeg's words for data that ends early.
TEST(BridgeJpeg, ArithmeticDataEndingBeforeItsFrame) {
    const uint32_t side = 256;
    const std::vector<uint8_t> busy =
        arithmetic_jpeg(busy_then_black(side, side, side), side, side);
    const std::vector<uint8_t> black_band =
        arithmetic_jpeg(busy_then_black(side, side, 160), side, side);
    struct Case {
        const char* name;
        std::vector<uint8_t> jpeg;
        bool decodes;
    };
    const Case cases[] = {
        {"busy throughout", busy, true},
        {"a black band below the detail: the data ends rows before the frame", black_band, true},
        {"black throughout: the data ends in the first MCU row",
         arithmetic_jpeg(std::vector<uint8_t>(size_t{1024} * 1024 * 3, 0), 1024, 1024), true},
        {"a black band, a restart marker every MCU row",
         arithmetic_jpeg(busy_then_black(side, side, 160), side, side, 1), true},
        {"cut at half", cut_and_closed(busy, busy.size() / 2), false},
        {"cut at three quarters: the rows from zeros are garbage",
         cut_and_closed(busy, busy.size() * 3 / 4), false},
        {"a frame declared 4096 x 4096: its data ends in the first MCU row",
         raised_frame(black_band, 4096), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_arithmetic_answer(c.jpeg, c.decodes);
    }

    // An arithmetic frame decodes as TurboJPEG decodes it, sample for sample.
    BridgeJpegImage img{};
    char err[512] = {};
    ASSERT_EQ(bridge_decode_jpeg(black_band.data(), black_band.size(), &img, err, sizeof err), 0)
        << err;
    std::vector<uint8_t> expected(size_t{side} * side * 3);
    tjhandle decoder = tjInitDecompress();
    ASSERT_EQ(tjDecompress2(decoder, black_band.data(), black_band.size(), expected.data(), side, 0,
                            side, TJPF_RGB, 0),
              0);
    tjDestroy(decoder);
    ASSERT_EQ(img.byte_len, expected.size());
    EXPECT_EQ(std::memcmp(img.rgb, expected.data(), expected.size()), 0);
    bridge_free_jpeg(&img);
}

// Where each scan's data lies in a JPEG: from after its header to the marker that ends it (the
// restart markers inside it are part of it).
struct ScanData {
    size_t begin = 0;
    size_t end = 0;
};
std::vector<ScanData> scan_data(const std::vector<uint8_t>& jpeg) {
    std::vector<ScanData> scans;
    JpegMemoryBytes in{jpeg, 2};
    for (auto marker = next_jpeg_marker(in); marker; marker = next_jpeg_marker(in)) {
        const bool restart = marker->code >= 0xD0 && marker->code <= 0xD7;
        if (!scans.empty() && scans.back().end == 0 && !restart) scans.back().end = marker->offset;
        if (marker->code == kJpegEoi) break;
        in.pos += marker->payload_length;
        if (marker->code == kJpegSos) scans.push_back({static_cast<size_t>(in.pos), 0});
    }
    return scans;
}

// The stream with the data between its `n`th and next restart marker taken out from `kept` of
// it on (a fraction), as a file with bytes lost in the middle.
std::vector<uint8_t> interval_data_removed(const std::vector<uint8_t>& jpeg, unsigned n,
                                           double kept) {
    std::vector<size_t> restarts;
    JpegMemoryBytes in{jpeg, 2};
    for (auto marker = next_jpeg_marker(in); marker; marker = next_jpeg_marker(in)) {
        if (marker->code >= 0xD0 && marker->code <= 0xD7) restarts.push_back(marker->offset);
        in.pos += marker->payload_length;
    }
    EXPECT_GT(restarts.size(), n + 1);
    if (restarts.size() <= n + 1) return jpeg;
    const size_t begin = restarts[n] + 2, end = restarts[n + 1];
    const auto keep = static_cast<size_t>(static_cast<double>(end - begin) * kept);
    std::vector<uint8_t> cut(jpeg.begin(), jpeg.begin() + static_cast<long>(begin + keep));
    cut.insert(cut.end(), jpeg.begin() + static_cast<long>(end), jpeg.end());
    return cut;
}

// A frame in one scan per component is taken in whole before its first row is decoded, and each
// restart interval's data may end early on its own while the rows go on: the row check cannot
// see either. Data cut inside any scan, and a restart interval with half or all its data gone, fail
// in libjpeg's words for data that ends early; intact frames of each kind decode as TurboJPEG
// decodes them, among them those whose data ends early by design (a black band, a grey picture
// whose colour components are flat), each scan's and each interval's data ending before its
// rows do.
TEST(BridgeJpeg, ArithmeticScansAndRestartIntervalsThatEndEarly) {
    const uint32_t side = 256;
    const std::vector<uint8_t> busy_rgb = busy_then_black(side, side, side);
    const std::vector<uint8_t> band_rgb = busy_then_black(side, side, 160);
    std::vector<uint8_t> grey_rgb = busy_rgb;
    for (size_t i = 0; i < grey_rgb.size(); i += 3)
        grey_rgb[i + 1] = grey_rgb[i + 2] = grey_rgb[i];
    const std::vector<uint8_t> scans = arithmetic_jpeg(busy_rgb, side, side, 0, true);
    const std::vector<uint8_t> restarts = arithmetic_jpeg(busy_rgb, side, side, 1);
    const std::vector<uint8_t> both = arithmetic_jpeg(busy_rgb, side, side, 1, true);
    const std::vector<ScanData> scan_ranges = scan_data(scans);
    ASSERT_EQ(scan_ranges.size(), 3u);
    // Cut a third into a scan's data, and closed.
    const auto cut_in_scan = [&](size_t k) {
        return cut_and_closed(scans, scan_ranges[k].begin +
                                         (scan_ranges[k].end - scan_ranges[k].begin) / 3);
    };
    struct Case {
        const char* name;
        std::vector<uint8_t> jpeg;
        bool decodes;
    };
    const Case cases[] = {
        {"a scan per component", scans, true},
        {"a scan per component, a black band", arithmetic_jpeg(band_rgb, side, side, 0, true),
         true},
        {"a scan per component, grey: the colour scans' data end in their first row",
         arithmetic_jpeg(grey_rgb, side, side, 0, true), true},
        {"a scan per component, black throughout",
         arithmetic_jpeg(std::vector<uint8_t>(size_t{side} * side * 3, 0), side, side, 0, true),
         true},
        {"a restart marker every MCU row", restarts, true},
        {"a restart marker every MCU row, a scan per component", both, true},
        {"a restart marker every MCU row, a scan per component, a black band",
         arithmetic_jpeg(band_rgb, side, side, 1, true), true},
        {"cut in the first scan: two components have no scan", cut_in_scan(0), false},
        {"cut in the second scan", cut_in_scan(1), false},
        {"cut in the last scan", cut_in_scan(2), false},
        {"a scan per component, a frame declared 1024 x 1024",
         raised_frame(arithmetic_jpeg(band_rgb, side, side, 0, true), 1024), false},
        {"half an interval's data removed", interval_data_removed(restarts, 3, 0.5), false},
        {"half an interval's data removed, a scan per component",
         interval_data_removed(both, 3, 0.5), false},
        {"an interval's data removed whole", interval_data_removed(restarts, 3, 0), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_arithmetic_answer(c.jpeg, c.decodes);
    }
}

TEST(BridgeJpeg, MessageBufferConvention) {
    struct Case {
        const char* name;
        size_t len;
        std::string expected;
    };
    const Case cases[] = {
        {"zero length receives nothing", 0, "xxxxxxxx"},
        {"length one receives only the NUL", 1, ""},
        {"short buffer is cut to length - 1", 8, "Invalid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        char err[9] = "xxxxxxxx";
        EXPECT_EQ(bridge_decode_jpeg(nullptr, 0, nullptr, err, c.len), -1);
        EXPECT_EQ(std::string(err), c.expected);
    }
    EXPECT_EQ(bridge_decode_jpeg(nullptr, 0, nullptr, nullptr, 100), -1);
    EXPECT_EQ(bridge_develop_dng(nullptr, nullptr, nullptr, 0), -1);
    char err[64] = {};
    EXPECT_EQ(bridge_develop_dng(nullptr, nullptr, err, sizeof err), -1);
    EXPECT_STREQ(err, "Invalid LibRaw decode arguments");
    EXPECT_EQ(bridge_inspect_dng(nullptr, nullptr, err, sizeof err), -1);
    EXPECT_STREQ(err, "Invalid LibRaw inspection arguments");
}

TEST_F(BridgeFiles, FlatDngDevelopsToItsRawValues) {
    // Below 3/4 of white, so LibRaw's maximum adjustment leaves the scale alone.
    DngFixture f = flat_dng_fixture(64, 64, 20000, 30000, 10000);
    f.baseline_exposure_ev = -0.35;
    f.iso = 400;
    const std::string path = write_dng("flat.dng", f);
    BridgeDngImage img{};
    char err[512] = {};
    ASSERT_EQ(bridge_develop_dng(path.c_str(), &img, err, sizeof err), 0) << err;
    EXPECT_EQ(img.width, 64u);
    EXPECT_EQ(img.height, 64u);
    EXPECT_EQ(img.bits_per_sample, 16);
    EXPECT_EQ(img.channels, 3);
    ASSERT_EQ(img.sample_count, 64u * 64u * 3u);
    int worst = 0;
    const int expected[3] = {20000, 30000, 10000};
    for (uint64_t i = 0; i < img.sample_count; ++i) {
        worst = std::max(worst, std::abs(int{img.samples[i]} - expected[i % 3]));
    }
    EXPECT_LE(worst, 1); // identity colour matrices: only rounding remains
    EXPECT_FLOAT_EQ(img.iso_speed, 400.0f);
    EXPECT_NEAR(img.baseline_exposure, -0.35f, 1e-6f);
    EXPECT_STREQ(img.camera, "DJI FCA188");
    bridge_free_dng(&img);
    EXPECT_EQ(img.samples, nullptr);
    EXPECT_EQ(img.sample_count, 0u);
    bridge_free_dng(&img);
    bridge_free_dng(nullptr);
}

// The samples go where the caller places them, exactly as bridge_develop_dng would give them;
// no place for them is running out of memory; the caller's memory is never freed by the bridge.
TEST_F(BridgeFiles, DevelopIntoPlacesTheSamplesWhereTheCallerSays) {
    DngFixture f = flat_dng_fixture(64, 48, 20000, 30000, 10000);
    for (size_t i = 0; i < f.cfa.size(); i += 7)
        f.cfa[i] = static_cast<uint16_t>(f.cfa[i] + i % 500);
    const std::string path = write_dng("placed.dng", f);
    BridgeDngImage heap{};
    char err[512] = {};
    ASSERT_EQ(bridge_develop_dng(path.c_str(), &heap, err, sizeof err), 0) << err;
    struct Place {
        std::vector<uint16_t> memory;
        uint64_t asked = 0;
        bool refuse = false;
        static void* place(void* context, uint64_t bytes) {
            auto& self = *static_cast<Place*>(context);
            self.asked = bytes;
            if (self.refuse) return nullptr;
            self.memory.resize(bytes / 2);
            return self.memory.data();
        }
    };
    Place place;
    BridgeDngImage placed{};
    ASSERT_EQ(bridge_develop_dng_into(path.c_str(), Place::place, &place, &placed, err, sizeof err),
              0)
        << err;
    EXPECT_EQ(placed.samples, place.memory.data());
    EXPECT_EQ(place.asked, heap.sample_count * 2);
    ASSERT_EQ(placed.sample_count, heap.sample_count);
    EXPECT_EQ(std::memcmp(placed.samples, heap.samples, heap.sample_count * 2), 0);
    EXPECT_EQ(placed.width, heap.width);
    EXPECT_EQ(placed.height, heap.height);
    EXPECT_STREQ(placed.camera, heap.camera);
    bridge_free_dng(&heap);

    Place refusing;
    refusing.refuse = true;
    BridgeDngImage none{};
    EXPECT_EQ(
        bridge_develop_dng_into(path.c_str(), Place::place, &refusing, &none, err, sizeof err),
        BRIDGE_OUT_OF_MEMORY);
    EXPECT_STREQ(err, "Unable to allocate the developed DNG buffer");
    EXPECT_EQ(none.samples, nullptr);
    EXPECT_EQ(bridge_develop_dng_into(path.c_str(), nullptr, nullptr, &none, err, sizeof err), -1);
    EXPECT_STREQ(err, "Invalid LibRaw decode arguments");
}

// A frame shot with the lens capped is almost all zeros with a little black-level noise: it is
// a real, dark photograph and develops.
TEST_F(BridgeFiles, DarkFrameWithNoiseDevelops) {
    DngFixture f = flat_dng_fixture(64, 64, 0, 0, 0);
    for (size_t i = 0; i < f.cfa.size(); i += 37)
        f.cfa[i] = static_cast<uint16_t>(1 + i % 3);
    const std::string path = write_dng("dark.dng", f);
    BridgeDngImage img{};
    char err[512] = {};
    ASSERT_EQ(bridge_develop_dng(path.c_str(), &img, err, sizeof err), 0) << err;
    ASSERT_EQ(img.sample_count, 64u * 64u * 3u);
    uint16_t brightest = 0;
    for (uint64_t i = 0; i < img.sample_count; ++i)
        brightest = std::max(brightest, img.samples[i]);
    EXPECT_LT(brightest, 64); // dark, not rescaled into a grey picture
    bridge_free_dng(&img);
}

TEST_F(BridgeFiles, InspectReadsHeaderFacts) {
    struct Case {
        const char* name;
        std::string make, model, unique;
        std::optional<double> baseline;
        uint16_t iso;
        std::string camera;
        float expected_baseline; // NaN: none
        float expected_iso;
    };
    const float none = NAN;
    const Case cases[] = {
        {"make and model", "DJI", "FCA188", "DJI FCA188", 0.7, 100, "DJI FCA188", 0.7f, 100.0f},
        {"no baseline tag, no ISO", "DJI", "FCA188", "DJI FCA188", std::nullopt, 0, "DJI FCA188",
         none, 0.0f},
        {"baseline beyond the clamp is passed unchanged", "DJI", "FCA188", "x", 7.2, 100,
         "DJI FCA188", 7.2f, 100.0f},
        // LibRaw itself names a DNG without a Make tag "DNG".
        {"model alone", "", "Orbelune", "", std::nullopt, 100, "DNG Orbelune", none, 100.0f},
        {"only the unique model", "", "", "Acme Cam 1", std::nullopt, 100, "Acme Cam 1", none,
         100.0f},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DngFixture f = flat_dng_fixture(40, 24, 1000, 1000, 1000);
        f.make = c.make;
        f.model = c.model;
        f.unique_camera_model = c.unique;
        f.baseline_exposure_ev = c.baseline;
        f.iso = c.iso;
        const std::string path = write_dng("i" + std::to_string(n++) + ".dng", f);
        BridgeDngInfo info{};
        char err[512] = {};
        ASSERT_EQ(bridge_inspect_dng(path.c_str(), &info, err, sizeof err), 0) << err;
        EXPECT_EQ(info.width, 40u);
        EXPECT_EQ(info.height, 24u);
        EXPECT_EQ(info.bits_per_sample, 16);
        EXPECT_EQ(info.channels, 3);
        EXPECT_EQ(std::string(info.camera), c.camera);
        EXPECT_FLOAT_EQ(info.iso_speed, c.expected_iso);
        if (std::isnan(c.expected_baseline)) {
            EXPECT_TRUE(std::isnan(info.baseline_exposure));
        } else {
            EXPECT_NEAR(info.baseline_exposure, c.expected_baseline, 1e-6f);
        }
    }
}

TEST_F(BridgeFiles, BrokenDngsFailWithoutHandingOutPixels) {
    auto bytes = build_fixture_dng(flat_dng_fixture(64, 64, 5000, 5000, 5000));
    ASSERT_TRUE(bytes);
    std::vector<uint8_t> cut_pixels = *bytes;
    cut_pixels.resize(cut_pixels.size() - 64 * 2 * 10); // the last ten rows are gone
    std::vector<uint8_t> no_pixels = *bytes;
    no_pixels.resize(no_pixels.size() - 64 * 64 * 2);
    std::vector<uint8_t> cut_header(bytes->begin(), bytes->begin() + 40);
    // Camera files hold lossless-JPEG compressed raw data; when its stream is cut away LibRaw
    // skips the data without any error and leaves zeros.
    DngFixture lossless = flat_dng_fixture(64, 64, 5000, 5000, 5000);
    lossless.compression = 7;
    auto lossless_bytes = build_fixture_dng(lossless);
    ASSERT_TRUE(lossless_bytes);
    std::vector<uint8_t> cut_lossless = *lossless_bytes;
    cut_lossless.resize(cut_lossless.size() - 64 * 64 * 2);
    const std::string garbage = "this is not a raw file at all, just some text";
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    const Case cases[] = {
        {"pixel data cut short", cut_pixels},
        {"pixel data missing", no_pixels},
        {"compressed pixel data missing", cut_lossless},
        {"header cut short", cut_header},
        {"text", std::vector<uint8_t>(garbage.begin(), garbage.end())},
        {"empty", {}},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("b" + std::to_string(n++) + ".dng");
        ASSERT_TRUE(write_file_bytes(path, c.bytes));
        BridgeDngImage img{};
        char err[512] = {};
        EXPECT_NE(bridge_develop_dng(path.c_str(), &img, err, sizeof err), 0);
        EXPECT_EQ(img.samples, nullptr);
        EXPECT_GT(std::strlen(err), 0u);
    }
    const std::string cut = dir.file("cut_lossless.dng");
    ASSERT_TRUE(write_file_bytes(cut, cut_lossless));
    {
        BridgeDngImage img{};
        char err[512] = {};
        EXPECT_NE(bridge_develop_dng(cut.c_str(), &img, err, sizeof err), 0);
        EXPECT_STREQ(err, "DNG pixel data is missing, truncated or corrupt");
    }
    BridgeDngImage img{};
    char err[512] = {};
    const std::string missing = dir.file("missing.dng");
    EXPECT_NE(bridge_develop_dng(missing.c_str(), &img, err, sizeof err), 0);
    EXPECT_STREQ(err, "Input/output error"); // LibRaw's text for a file it cannot open
    EXPECT_NE(bridge_develop_dng(missing.c_str(), &img, err, sizeof err), 0);
    EXPECT_GT(std::strlen(err), 0u);
    BridgeDngInfo info{};
    EXPECT_NE(bridge_inspect_dng(missing.c_str(), &info, err, sizeof err), 0);
}

// Camera DNGs hold lossless-JPEG data; where a file's strip is not there (cut away, pointing
// past the end, or at bytes that are no JPEG stream), LibRaw reads almost nothing, reports no
// error and leaves its raw buffer as allocated: a black frame that must not pass for a photo.
TEST_F(BridgeFiles, PixelDataThatIsNotThereFailsInsteadOfDevelopingBlack) {
    const DngFixture flat = flat_dng_fixture(64, 64, 5000, 5000, 5000);
    auto sized = build_fixture_dng(flat);
    ASSERT_TRUE(sized);
    const auto past_end = static_cast<uint32_t>(sized->size() + 4096);
    struct Case {
        const char* name;
        uint16_t compression;
        std::optional<uint32_t> strip_offset;
        bool zero_samples;
        std::optional<uint32_t> declared_height;
    };
    const Case cases[] = {
        {"lossless strip pointing at the file's header", 7, 0u, false, std::nullopt},
        {"lossless strip pointing into the IFD", 7, 8u, false, std::nullopt},
        {"lossless strip of zero bytes, no JPEG stream", 7, std::nullopt, true, std::nullopt},
        {"lossless strip past the end of the file", 7, past_end, false, std::nullopt},
        {"plain strip past the end of the file", 1, past_end, false, std::nullopt},
        {"frame far taller than the file holds", 1, std::nullopt, false, 20000u},
        {"lossless frame far taller than the file holds", 7, std::nullopt, false, 20000u},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DngFixture f = flat;
        f.compression = c.compression;
        f.strip_offset = c.strip_offset;
        f.declared_height = c.declared_height;
        if (c.zero_samples) std::fill(f.cfa.begin(), f.cfa.end(), uint16_t{0});
        const std::string path = write_dng("m" + std::to_string(n++) + ".dng", f);
        BridgeDngImage img{};
        char err[512] = {};
        EXPECT_EQ(bridge_develop_dng(path.c_str(), &img, err, sizeof err), -1);
        EXPECT_STREQ(err, "DNG pixel data is missing, truncated or corrupt");
        EXPECT_EQ(img.samples, nullptr);
        bridge_free_dng(&img);
    }
}

// A file LibRaw does not take is LibRaw's failure in LibRaw's words, never the bridge's
// out-of-memory result (whose code once was LibRaw's "unsupported file").
TEST_F(BridgeFiles, FilesLibRawDoesNotTakeAreNotCalledOutOfMemory) {
    const std::vector<uint8_t> jpeg = fixture_jpeg(flat_rgb8(16, 16, 9, 99, 199), 16, 16);
    // A PNG's chunks in their order (its checksums and data left zero: nothing here reads them).
    std::vector<uint8_t> png = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0,   0,
                                0,    13,  'I', 'H', 'D',  'R',  0,    0,    0,   16,
                                0,    0,   0,   16,  8,    2,    0,    0,    0,   0,
                                0,    0,   0,   0,   0,    200,  'I',  'D',  'A', 'T'};
    png.resize(png.size() + 204, 0);
    png.insert(png.end(), {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xAE, 0x42, 0x60, 0x82});
    // A plain 8 x 8 RGB TIFF of one strip.
    std::vector<uint8_t> tiff = {'I', 'I', 42, 0, 8, 0, 0, 0, 8, 0};
    const uint16_t entries[8][2] = {{256, 8}, {257, 8}, {258, 8}, {259, 1},
                                    {262, 2}, {273, 0}, {277, 3}, {279, 192}};
    const uint32_t strip_at = 10 + 8 * 12 + 4;
    for (const auto& e : entries) {
        const uint32_t value = e[0] == 273 ? strip_at : e[1];
        const uint16_t type = e[0] == 273 || e[0] == 279 ? 4 : 3;
        const uint8_t entry[12] = {
            uint8_t(e[0]),  uint8_t(e[0] >> 8),  uint8_t(type),        0, 1, 0, 0, 0,
            uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), 0};
        tiff.insert(tiff.end(), entry, entry + 12);
    }
    tiff.insert(tiff.end(), {0, 0, 0, 0});
    tiff.resize(tiff.size() + 192, 128);
    // DNGs LibRaw cannot lay out: a PhotometricInterpretation of 255, an ImageLength of type 12
    // (a double, which no reader takes for a length).
    auto dng = build_fixture_dng(flat_dng_fixture(64, 64, 5000, 5000, 5000));
    ASSERT_TRUE(dng);
    std::vector<uint8_t> odd_photometric = *dng;
    set_ifd0_field(odd_photometric, 262, kValueField, 255);
    std::vector<uint8_t> double_length = *dng;
    set_ifd0_field(double_length, 257, kTypeField, 12);
    struct Case {
        const char* name;
        const std::vector<uint8_t>& bytes;
    };
    const Case cases[] = {{"JPEG", jpeg},
                          {"PNG", png},
                          {"plain TIFF", tiff},
                          {"DNG with PhotometricInterpretation 255", odd_photometric},
                          {"DNG with an ImageLength of type 12", double_length}};
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file("X" + std::to_string(n++) + "_UP.DNG");
        ASSERT_TRUE(write_file_bytes(path, c.bytes));
        BridgeDngImage img{};
        char err[512] = {};
        const int rc = bridge_develop_dng(path.c_str(), &img, err, sizeof err);
        EXPECT_NE(rc, 0);
        EXPECT_NE(rc, BRIDGE_OUT_OF_MEMORY);
        EXPECT_STREQ(err, "Unsupported file format or not RAW file");
        BridgeDngInfo info{};
        char err2[512] = {};
        const int inspect_rc = bridge_inspect_dng(path.c_str(), &info, err2, sizeof err2);
        EXPECT_NE(inspect_rc, 0);
        EXPECT_NE(inspect_rc, BRIDGE_OUT_OF_MEMORY);
        EXPECT_STREQ(err2, "Unsupported file format or not RAW file");
    }
}

// LibRaw opens by name and would wait for ever on a FIFO without a writer; the bridge refuses
// anything that is not a regular file before LibRaw sees it.
TEST_F(BridgeFiles, SpecialFilesAreRefusedWithoutBlocking) {
    const std::string fifo = dir.file("fifo.dng");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string link = dir.file("link.dng");
    ASSERT_EQ(::symlink(fifo.c_str(), link.c_str()), 0);
    for (const std::string& path : {fifo, link, dir.path.string()}) {
        SCOPED_TRACE(path);
        BridgeDngImage img{};
        char err[512] = {};
        EXPECT_NE(bridge_develop_dng(path.c_str(), &img, err, sizeof err), 0);
        EXPECT_STREQ(err, "Not a regular file");
        EXPECT_EQ(img.samples, nullptr);
        BridgeDngInfo info{};
        char err2[512] = {};
        EXPECT_NE(bridge_inspect_dng(path.c_str(), &info, err2, sizeof err2), 0);
        EXPECT_STREQ(err2, "Not a regular file");
    }
}

// Debian's LibRaw has no zlib; the test pins that such a file is refused with a message that
// names the cause rather than LibRaw's "corrupted data".
TEST_F(BridgeFiles, DeflateDngIsRefusedByName) {
    DngFixture f = flat_dng_fixture(64, 64, 5000, 5000, 5000);
    f.compression = 8;
    const std::string path = write_dng("deflate.dng", f);
    BridgeDngImage img{};
    char err[512] = {};
    EXPECT_NE(bridge_develop_dng(path.c_str(), &img, err, sizeof err), 0);
    EXPECT_EQ(img.samples, nullptr);
    EXPECT_STREQ(err, "deflate-compressed DNG data cannot be decoded: this LibRaw build has no "
                      "zlib support");
}

struct Developed {
    int rc = 0;
    std::string message;
    std::vector<uint16_t> samples;
};

Developed develop_file(const std::string& path) {
    BridgeDngImage img{};
    char err[512] = {};
    Developed d;
    d.rc = bridge_develop_dng(path.c_str(), &img, err, sizeof err);
    d.message = err;
    if (d.rc == 0) d.samples.assign(img.samples, img.samples + img.sample_count);
    bridge_free_dng(&img);
    return d;
}

// A mosaic of noise, 128 x 96 unless asked, so that every tile codes differently and a tile out
// of place shows.
DngFixture noisy_mosaic(uint32_t width = 128, uint32_t height = 96) {
    DngFixture f = flat_dng_fixture(width, height, 20000, 30000, 10000);
    uint32_t state = 99;
    for (uint16_t& s : f.cfa) {
        state = state * 1664525u + 1013904223u;
        s = static_cast<uint16_t>(s - 4000 + (state >> 19));
    }
    return f;
}

DngTiles tiles_of(uint32_t width, uint32_t length) {
    DngTiles t;
    t.width = width;
    t.length = length;
    return t;
}

// Turns the DHT segment that opens a fixture tile's stream (the n-th, from 0) into an APP0, so
// the frame has no Huffman table and LibRaw's decoder cannot start it.
void drop_huffman_table(std::vector<uint8_t>& dng, int tile) {
    for (size_t i = 0; i + 4 < dng.size(); ++i) {
        if (dng[i] == 0xFF && dng[i + 1] == 0xD8 && dng[i + 2] == 0xFF && dng[i + 3] == 0xC4 &&
            tile-- == 0) {
            dng[i + 3] = 0xE0;
            return;
        }
    }
    ADD_FAILURE() << "no such tile";
}

// Camera DNGs hold their raw data as lossless-JPEG tiles: the same mosaic in tiles of any shape
// (edge tiles padded, one tile for the whole frame) develops to exactly the strip file's image.
TEST_F(BridgeFiles, TiledLosslessDngDevelopsAsItsStrip) {
    const DngFixture strip = noisy_mosaic();
    const Developed expected = develop_file(write_dng("strip.dng", strip));
    ASSERT_EQ(expected.rc, 0) << expected.message;
    const uint32_t sizes[][2] = {{64, 64}, {32, 48}, {128, 96}};
    for (const auto& size : sizes) {
        SCOPED_TRACE(testing::Message() << size[0] << " x " << size[1] << " tiles");
        DngFixture f = strip;
        f.tiles = tiles_of(size[0], size[1]);
        const Developed tiled = develop_file(write_dng("tiled.dng", f));
        ASSERT_EQ(tiled.rc, 0) << tiled.message;
        EXPECT_TRUE(tiled.samples == expected.samples);
    }
    SCOPED_TRACE("a few empty segments before each frame");
    DngFixture f = strip;
    f.tiles = tiles_of(64, 64);
    f.tiles->comment_segments = 8;
    const Developed commented = develop_file(write_dng("commented.dng", f));
    ASSERT_EQ(commented.rc, 0) << commented.message;
    EXPECT_TRUE(commented.samples == expected.samples);
}

// LibRaw stops without an error at a tile it cannot start and fills a tile only as far as its
// frame goes, so all of these but the cut at the file's end once developed with black (or
// garbage) regions. The last row is refused for the cost of walking it, not for its pixels.
TEST_F(BridgeFiles, DamagedTilesFailInsteadOfDevelopingBlackOrGarbage) {
    struct Case {
        const char* name;
        DngTiles tiles;
        std::function<void(std::vector<uint8_t>&)> edit;
    };
    const DngTiles tiles = tiles_of(64, 64);
    const auto with = [&](auto change) {
        DngTiles t = tiles;
        change(t);
        return t;
    };
    const Case cases[] = {
        {"the third tile cut to its first 10 bytes, the last following it", with([](DngTiles& t) {
             t.cut = DngTiles::Cut{2, 10};
         }),
         nullptr},
        {"the last tile cut short, the file ending inside it", with([](DngTiles& t) {
             t.cut = DngTiles::Cut{3, 1000};
         }),
         nullptr},
        {"the last tile cut short, other bytes after it", with([](DngTiles& t) {
             t.cut = DngTiles::Cut{3, 1000};
         }),
         [](std::vector<uint8_t>& dng) { dng.resize(dng.size() + 4096, 0x55); }},
        {"one TileOffsets entry missing", with([](DngTiles& t) { t.offsets_written = 3; }),
         nullptr},
        {"frames half the TileLength", with([](DngTiles& t) { t.frame_rows = 32; }), nullptr},
        {"TileWidth and TileLength half the frames'", with([](DngTiles& t) {
             t.declared_width = 32;
             t.declared_length = 32;
         }),
         nullptr},
        {"TileWidth and TileLength twice the frames'", with([](DngTiles& t) {
             t.declared_width = 128;
             t.declared_length = 128;
         }),
         nullptr},
        {"the third tile without its Huffman table", tiles,
         [](std::vector<uint8_t>& dng) { drop_huffman_table(dng, 2); }},
        {"the last tile without its Huffman table", tiles,
         [](std::vector<uint8_t>& dng) { drop_huffman_table(dng, 3); }},
        {"one tile for the image, its frame half the image's height", with([](DngTiles& t) {
             t = tiles_of(128, 96);
             t.frame_rows = 48;
         }),
         nullptr},
        {"a hundred empty segments before each frame", with([](DngTiles& t) {
             t.comment_segments = 100;
         }),
         nullptr},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DngFixture f = noisy_mosaic();
        f.tiles = c.tiles;
        auto bytes = build_fixture_dng(f);
        ASSERT_TRUE(bytes) << bytes.error();
        if (c.edit) c.edit(*bytes);
        const Developed d = develop_file(dir.write("t" + std::to_string(n++) + ".dng", *bytes));
        EXPECT_EQ(d.rc, -1);
        EXPECT_EQ(d.message, "DNG pixel data is missing, truncated or corrupt");
        EXPECT_TRUE(d.samples.empty());
    }
}

// A LinearRaw image of one flat colour, the sRGB levels 200, 100, 50, as one baseline-JPEG strip.
DngFixture flat_lossy(uint32_t width, uint32_t height) {
    DngFixture f;
    f.width = width;
    f.height = height;
    f.lossy = DngLossy{};
    f.lossy->rgb = flat_rgb8(width, height, 200, 100, 50);
    return f;
}

// Every sample of a develop of flat_lossy: the levels in linear light. 1% covers a level of
// rounding in the JPEG's colour transform and LibRaw's curve.
void expect_flat_lossy(const Developed& d, uint32_t width, uint32_t height) {
    ASSERT_EQ(d.rc, 0) << d.message;
    ASSERT_EQ(d.samples.size(), size_t{width} * height * 3);
    const double expected[3] = {0.577581 * 65535, 0.127438 * 65535, 0.031896 * 65535};
    for (size_t i = 0; i < d.samples.size(); ++i)
        ASSERT_NEAR(d.samples[i], expected[i % 3], expected[i % 3] * 0.01) << i;
}

// Phone and converter DNGs hold a LinearRaw image as one baseline-JPEG strip, whose decoder reads
// in blocks and so runs into the end of the file when the strip is last: the image develops. Cut
// short, it fails on libjpeg's warning.
TEST_F(BridgeFiles, LossyDngDevelopsAndItsTruncatedCopyFails) {
    auto bytes = build_fixture_dng(flat_lossy(64, 48));
    ASSERT_TRUE(bytes) << bytes.error();
    expect_flat_lossy(develop_file(dir.write("lossy.dng", *bytes)), 64, 48);

    // The strip is the file's one JPEG stream, at its end: cut its scan data in half (a cut in
    // its header is libjpeg's error, not a warning).
    const uint8_t sos[] = {0xFF, 0xDA};
    const auto scan = std::search(bytes->begin(), bytes->end(), sos, sos + 2);
    ASSERT_NE(scan, bytes->end());
    const std::vector<uint8_t> cut(bytes->begin(), scan + (bytes->end() - scan) / 2);
    const Developed d = develop_file(dir.write("lossy_cut.dng", cut));
    EXPECT_EQ(d.rc, -1);
    EXPECT_EQ(d.message, "DNG pixel data is missing, truncated or corrupt");
}

// Frames that cover what the IFD says their strip or tile holds develop as the one strip does:
// tiles whose edge frames are padded to the tile or end with the image, a frame larger than its
// strip, and a flat frame with Huffman tables made for it (12 bits per 16 x 16 pixels, about one
// byte per 512 samples), whose file was once refused for holding less than one byte per 256.
TEST_F(BridgeFiles, LossyStripsAndTilesThatCoverTheImageDevelop) {
    struct Case {
        const char* name;
        uint32_t width, height;
        std::function<void(DngLossy&)> change;
    };
    const Case cases[] = {
        {"32 x 32 tiles, edge tiles padded", 64, 48,
         [](DngLossy& l) { l.tile_width = l.tile_length = 32; }},
        {"48 x 32 tiles, the last one ending with the image", 64, 48,
         [](DngLossy& l) {
             l.tile_width = 48;
             l.tile_length = 32;
             l.last_frame = DngLossy::Size{16, 16};
         }},
        {"a frame larger than its strip", 64, 48,
         [](DngLossy& l) {
             l.last_frame = DngLossy::Size{72, 56};
         }},
        {"a flat 1024 x 512 frame with Huffman tables made for it", 1024, 512,
         [](DngLossy& l) { l.jpeg.optimize_coding = true; }},
        {"a progressive strip", 64, 48, [](DngLossy& l) { l.jpeg.progressive = true; }},
        {"32 x 32 progressive tiles, edge tiles padded", 64, 48,
         [](DngLossy& l) {
             l.tile_width = l.tile_length = 32;
             l.jpeg.progressive = true;
         }},
        {"a strip with a restart marker every MCU row", 64, 48,
         [](DngLossy& l) { l.jpeg.restart_rows = 1; }},
        {"32 x 32 tiles with restart markers", 64, 48,
         [](DngLossy& l) {
             l.tile_width = l.tile_length = 32;
             l.jpeg.restart_rows = 1;
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DngFixture f = flat_lossy(c.width, c.height);
        c.change(*f.lossy);
        auto bytes = build_fixture_dng(f);
        ASSERT_TRUE(bytes) << bytes.error();
        if (f.lossy->jpeg.optimize_coding) {
            ASSERT_LT(bytes->size(), size_t{c.width} * c.height * 3 / 256);
        }
        expect_flat_lossy(develop_file(dir.write("c" + std::to_string(n++) + ".dng", *bytes)),
                          c.width, c.height);
    }
}

// Rewrites the size in the first frame header (SOF0) of a fixture DNG.
void set_frame_size(std::vector<uint8_t>& dng, uint16_t width, uint16_t height) {
    const uint8_t sof[] = {0xFF, 0xC0};
    const auto at = std::search(dng.begin(), dng.end(), sof, sof + 2);
    ASSERT_LT(at + 9, dng.end());
    at[5] = static_cast<uint8_t>(height >> 8);
    at[6] = static_cast<uint8_t>(height);
    at[7] = static_cast<uint8_t>(width >> 8);
    at[8] = static_cast<uint8_t>(width);
}

// LibRaw fills a lossy strip or tile only as far as its frame goes, reads no strip after the
// first, and takes three samples a pixel from a frame of one component: all but the 60000 x 60000
// case once developed with black or garbage regions. That one, a tiny file declaring a huge image
// and its frame header claiming the same, is refused for its size before unpacking (else LibRaw's
// own answer would be "Image too big for processing"). A frame of four components overran
// LibRaw's row of three samples a pixel (heap corruption; the write is libjpeg's, which the
// sanitizer does not see), and arithmetic-coded data that a marker cuts short decoded on from
// zeros without a word.
TEST_F(BridgeFiles, LossyFramesThatDoNotCoverTheirStripOrTileFail) {
    struct Case {
        const char* name;
        std::function<void(DngFixture&)> change;
        std::function<void(std::vector<uint8_t>&)> edit;
    };
    const auto tiles = [](DngFixture& f) { f.lossy->tile_width = f.lossy->tile_length = 32; };
    const Case cases[] = {
        {"a 64 x 48 frame in a strip of 96 rows", [](DngFixture& f) { f.declared_height = 96; },
         nullptr},
        {"a frame shorter and narrower than its strip",
         [](DngFixture& f) {
             f.lossy->last_frame = DngLossy::Size{48, 40};
         },
         nullptr},
        {"a frame narrower than its strip",
         [](DngFixture& f) {
             f.lossy->last_frame = DngLossy::Size{56, 48};
         },
         nullptr},
        {"two strips", [](DngFixture& f) { f.lossy->rows_per_strip = 24; }, nullptr},
        {"the last tile's frame shorter than the image's rows in it",
         [&](DngFixture& f) {
             tiles(f);
             f.lossy->last_frame = DngLossy::Size{32, 8};
         },
         nullptr},
        {"the last tile's frame narrower than its tile",
         [&](DngFixture& f) {
             tiles(f);
             f.lossy->last_frame = DngLossy::Size{16, 32};
         },
         nullptr},
        {"a grey frame in a strip of three samples a pixel",
         [](DngFixture& f) { f.lossy->jpeg.grey = true; }, nullptr},
        {"60000 x 60000 pixels in a file of a few KiB", nullptr,
         [](std::vector<uint8_t>& dng) {
             set_ifd0_field(dng, 256, kValueField, 60000);
             set_ifd0_field(dng, 257, kValueField, 60000);
             set_ifd0_field(dng, 278, kValueField, 60000);
             set_frame_size(dng, 60000, 60000);
         }},
        {"a four-component (CMYK) frame in a strip of four samples a pixel",
         [](DngFixture& f) {
             f.lossy->jpeg.cmyk = true;
             f.lossy->samples_per_pixel = 4;
         },
         nullptr},
        {"arithmetic-coded tiles, the last one's data cut a third in by an EOI",
         [&](DngFixture& f) {
             tiles(f);
             f.lossy->jpeg.arithmetic = true;
             f.lossy->rgb = busy_then_black(64, 48, 48);
         },
         [](std::vector<uint8_t>& dng) {
             // The last tile ends the file; libjpeg takes zeros for its data past the marker.
             const uint8_t sos[] = {0xFF, 0xDA};
             const auto scan = std::find_end(dng.begin(), dng.end(), sos, sos + 2);
             ASSERT_NE(scan, dng.end());
             const auto cut = scan + (dng.end() - scan) / 3;
             cut[0] = 0xFF;
             cut[1] = 0xD9;
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DngFixture f = flat_lossy(64, 48);
        if (c.change) c.change(f);
        auto bytes = build_fixture_dng(f);
        ASSERT_TRUE(bytes) << bytes.error();
        if (c.edit) c.edit(*bytes);
        const Developed d = develop_file(dir.write("l" + std::to_string(n++) + ".dng", *bytes));
        EXPECT_EQ(d.rc, -1);
        EXPECT_EQ(d.message, "DNG pixel data is missing, truncated or corrupt");
        EXPECT_TRUE(d.samples.empty());
    }
}

// This LibRaw reads plain data row after row from where it begins, with no tiles, and takes a CFA
// frame of several components whose samples across, counted once per component, make the raw
// width for whole rows. Every layout here is valid: each either develops to exactly the one-strip
// file's image or is refused by name; none of the refused ones may develop to garbage, as each
// once did. Each answers alike in either byte order, and with the raw image in IFD0 or, as the
// camera writes it, in a SubIFD behind an RGB thumbnail whose strip is no raw data: the check
// reads the raw IFD's own entries, in the file's order.
TEST_F(BridgeFiles, LayoutsThisLibRawMisreadsAreRefusedTheRestDevelopAsTheStrip) {
    const DngFixture strip = noisy_mosaic();
    const Developed expected = develop_file(write_dng("strip.dng", strip));
    ASSERT_EQ(expected.rc, 0) << expected.message;
    const auto plain_tiles = [](uint32_t width, uint32_t length) {
        DngTiles t = tiles_of(width, length);
        t.uncompressed = true;
        return t;
    };
    const auto two_components = [](uint32_t width, uint32_t length) {
        DngTiles t = tiles_of(width, length);
        t.components = 2;
        return t;
    };
    struct Case {
        const char* name;
        std::function<void(DngFixture&)> change;
        bool develops;
    };
    const Case cases[] = {
        {"one strip", [](DngFixture&) {}, true},
        {"strips of 16 rows, back to back", [](DngFixture& f) { f.rows_per_strip = 16; }, true},
        {"strips of 7 rows, the last one short, back to back",
         [](DngFixture& f) { f.rows_per_strip = 7; }, true},
        {"strips of 16 rows, 1,000 bytes between them",
         [](DngFixture& f) {
             f.rows_per_strip = 16;
             f.strip_gap = 1000;
         },
         false},
        {"strips of 16 rows, 2 bytes between them",
         [](DngFixture& f) {
             f.rows_per_strip = 16;
             f.strip_gap = 2;
         },
         false},
        {"one plain tile, the image's size", [&](DngFixture& f) { f.tiles = plain_tiles(128, 96); },
         true},
        {"one plain tile, taller than the image",
         [&](DngFixture& f) { f.tiles = plain_tiles(128, 112); }, true},
        {"one plain tile, wider than the image",
         [&](DngFixture& f) { f.tiles = plain_tiles(144, 96); }, false},
        {"plain 64 x 48 tiles", [&](DngFixture& f) { f.tiles = plain_tiles(64, 48); }, false},
        {"plain 32 x 32 tiles, edge tiles padded",
         [&](DngFixture& f) { f.tiles = plain_tiles(32, 32); }, false},
        {"plain 128 x 48 tiles, one across", [&](DngFixture& f) { f.tiles = plain_tiles(128, 48); },
         false},
        {"lossless 64 x 48 tiles of two components: two tiles across",
         [&](DngFixture& f) { f.tiles = two_components(64, 48); }, false},
        {"lossless 64 x 96 tiles of two components: two tiles across, one down",
         [&](DngFixture& f) { f.tiles = two_components(64, 96); }, false},
        {"lossless 32 x 48 tiles of two components: four across",
         [&](DngFixture& f) { f.tiles = two_components(32, 48); }, true},
        {"lossless 128 x 48 tiles of two components: one across",
         [&](DngFixture& f) { f.tiles = two_components(128, 48); }, true},
        {"one lossless tile of two components",
         [&](DngFixture& f) { f.tiles = two_components(128, 96); }, true},
        {"lossless 64 x 48 tiles of one component: two across",
         [&](DngFixture& f) { f.tiles = tiles_of(64, 48); }, true},
    };
    int n = 0;
    for (const bool big_endian : {false, true}) {
        for (const bool raw_in_sub_ifd : {false, true}) {
            for (const Case& c : cases) {
                SCOPED_TRACE(std::string(c.name) + (big_endian ? ", big-endian" : "") +
                             (raw_in_sub_ifd ? ", raw in a SubIFD" : ""));
                DngFixture f = strip;
                c.change(f);
                f.big_endian = big_endian;
                f.raw_in_sub_ifd = raw_in_sub_ifd;
                const Developed d =
                    develop_file(write_dng("layout" + std::to_string(n++) + ".dng", f));
                if (c.develops) {
                    ASSERT_EQ(d.rc, 0) << d.message;
                    EXPECT_TRUE(d.samples == expected.samples);
                } else {
                    EXPECT_EQ(d.rc, -1);
                    EXPECT_EQ(d.message,
                              "DNG pixel data in this layout cannot be read by this LibRaw");
                    EXPECT_TRUE(d.samples.empty());
                }
            }
        }
    }
}

// Lossless frames as other encoders write them, with restart intervals and Huffman tables made for
// the data, in tiles of 128 and 256 pixels and as one untiled strip, develop to exactly the plain
// strip file's image: LibRaw's decoder reads each of them up to its EOI.
TEST_F(BridgeFiles, LosslessFramesOfOtherEncodersDevelopAsTheStrip) {
    const DngFixture strip = noisy_mosaic(320, 224);
    const Developed expected = develop_file(write_dng("strip.dng", strip));
    ASSERT_EQ(expected.rc, 0) << expected.message;
    struct Case {
        const char* name;
        uint32_t tile_side; // 0: one strip
        LosslessJpeg coding;
        uint32_t components = 1;
    };
    const Case cases[] = {
        {"64-px tiles, a restart marker every row", 64, {.restart_rows = 1}},
        {"64-px tiles, a restart marker every 5 rows", 64, {.restart_rows = 5}},
        {"64-px tiles, tables made for the data", 64, {.optimal_table = true}},
        {"128-px tiles, tables made for the data, restart markers",
         128,
         {.restart_rows = 16, .optimal_table = true}},
        {"256-px tiles", 256, {}},
        {"256-px tiles, tables made for the data", 256, {.optimal_table = true}},
        {"one strip", 0, {}},
        {"one strip, tables made for the data, restart markers",
         0,
         {.restart_rows = 7, .optimal_table = true}},
        {"64-px tiles of two components, tables made for the data, restart markers",
         64,
         {.restart_rows = 3, .optimal_table = true},
         2},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DngFixture f = strip;
        f.tiles = tiles_of(c.tile_side, c.tile_side);
        f.tiles->one_strip = c.tile_side == 0;
        f.tiles->coding = c.coding;
        f.tiles->components = c.components;
        const Developed d = develop_file(write_dng("o" + std::to_string(n++) + ".dng", f));
        ASSERT_EQ(d.rc, 0) << d.message;
        EXPECT_TRUE(d.samples == expected.samples);
    }
}

// Where the n-th JPEG stream of a fixture DNG (from 0, in file order) lies: its SOI, the start of
// its scan data (after its SOS segment) and its EOI. Scan data holds no FF D9.
struct FrameBytes {
    size_t soi = 0;
    size_t scan = 0;
    size_t eoi = 0;
};

FrameBytes frame_bytes(const std::vector<uint8_t>& dng, int n) {
    const uint8_t soi[] = {0xFF, 0xD8, 0xFF}, sos[] = {0xFF, 0xDA}, eoi[] = {0xFF, 0xD9};
    auto at = dng.begin() + 8;
    for (int i = 0; i <= n; ++i)
        at = std::search(at + (i > 0 ? 2 : 0), dng.end(), soi, soi + 3);
    const auto header = std::search(at, dng.end(), sos, sos + 2);
    const auto scan = header + 2 + (header[2] << 8 | header[3]);
    return FrameBytes{
        static_cast<size_t>(at - dng.begin()), static_cast<size_t>(scan - dng.begin()),
        static_cast<size_t>(std::search(scan, dng.end(), eoi, eoi + 2) - dng.begin())};
}

// FF 00 FF 00 FF 00 (three FF data bytes) written a third into the n-th frame's scan data, clear
// of any marker: all-ones bits, a code neither table defines.
void write_ff_bytes_a_third_in(std::vector<uint8_t>& dng, int n) {
    const FrameBytes f = frame_bytes(dng, n);
    size_t at = f.scan + (f.eoi - f.scan) / 3;
    const auto near_marker = [&](size_t i) {
        for (size_t k = i - 1; k < i + 7; ++k)
            if (dng[k] == 0xFF && dng[k + 1] != 0) return true;
        return false;
    };
    while (dng[at - 1] == 0xFF || near_marker(at))
        ++at;
    ASSERT_LT(at + 6, f.eoi);
    const uint8_t run[] = {0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00};
    std::copy(run, run + 6, dng.begin() + static_cast<std::ptrdiff_t>(at));
}

// libjpeg's warnings decoding a JPEG to its end as djpeg does (jpeg_finish_decompress runs its
// end-of-frame check): their codes, or nothing when libjpeg refuses the stream.
std::optional<std::vector<int>> libjpeg_warnings(const uint8_t* jpeg, size_t len) {
    struct Errors {
        jpeg_error_mgr mgr{}; // first: libjpeg hands back its address
        std::jmp_buf jump{};
        std::vector<int> warnings;
    };
    Errors errors;
    jpeg_decompress_struct cinfo{};
    cinfo.err = jpeg_std_error(&errors.mgr);
    errors.mgr.error_exit = [](j_common_ptr c) {
        std::longjmp(reinterpret_cast<Errors*>(c->err)->jump, 1);
    };
    errors.mgr.emit_message = [](j_common_ptr c, int level) {
        if (level < 0) reinterpret_cast<Errors*>(c->err)->warnings.push_back(c->err->msg_code);
    };
    std::vector<JSAMPLE> row;
    if (setjmp(errors.jump) != 0) {
        jpeg_destroy_decompress(&cinfo);
        return std::nullopt;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, jpeg, static_cast<unsigned long>(len));
    jpeg_read_header(&cinfo, TRUE);
    jpeg_start_decompress(&cinfo);
    row.resize(size_t{cinfo.output_width} * cinfo.output_components);
    while (cinfo.output_scanline < cinfo.output_height) {
        JSAMPROW r = row.data();
        jpeg_read_scanlines(&cinfo, &r, 1);
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    return errors.warnings;
}

// Flips the first bit, from a third into the n-th frame's scan data, after which libjpeg decodes
// the frame with one warning alone, at its end: data left before the EOI.
void flip_a_bit_leaving_data_before_eoi(std::vector<uint8_t>& dng, int n) {
    const FrameBytes f = frame_bytes(dng, n);
    std::vector<uint8_t> jpeg(dng.begin() + static_cast<std::ptrdiff_t>(f.soi),
                              dng.begin() + static_cast<std::ptrdiff_t>(f.eoi + 2));
    for (size_t at = f.scan + (f.eoi - f.scan) / 3; at < f.eoi; ++at) {
        for (int bit = 0; bit < 8; ++bit) {
            jpeg[at - f.soi] ^= static_cast<uint8_t>(1 << bit);
            const auto warnings = libjpeg_warnings(jpeg.data(), jpeg.size());
            jpeg[at - f.soi] ^= static_cast<uint8_t>(1 << bit);
            if (warnings && *warnings == std::vector<int>{JWRN_EXTRANEOUS_DATA}) {
                dng[at] ^= static_cast<uint8_t>(1 << bit);
                return;
            }
        }
    }
    ADD_FAILURE() << "no such flip in frame " << n;
}

// A LinearRaw image of a busy texture (no two neighbours alike), as baseline JPEG.
DngFixture busy_lossy(uint32_t width, uint32_t height) {
    DngFixture f = flat_lossy(width, height);
    uint32_t state = 5;
    for (size_t i = 0; i < f.lossy->rgb.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        f.lossy->rgb[i] = static_cast<uint8_t>((i / 3 % width) * 2 + (state >> 27));
    }
    return f;
}

// LibRaw's lossless decoder takes a Huffman code no table defines as a zero difference that uses
// no bits, and so repeats one value to the end of the frame, or of the restart interval, with no
// error: three FF data bytes a third into a tile once developed with the rest of that tile one
// flat value. Its lossy decoder ends each frame without libjpeg's check for data left before the
// EOI, so a flipped bit that left data there (djpeg warns of it) once developed to garbage. Each
// intact file develops (a lossless one to exactly the plain strip's image); its copy so damaged
// fails.
TEST_F(BridgeFiles, FramesTheDecoderStopsReadingEarlyFail) {
    const DngFixture mosaic = noisy_mosaic();
    const Developed expected = develop_file(write_dng("strip.dng", mosaic));
    ASSERT_EQ(expected.rc, 0) << expected.message;
    const auto lossless = [&](uint32_t side, LosslessJpeg coding, uint32_t components = 1) {
        DngFixture f = mosaic;
        f.tiles = tiles_of(side, side);
        f.tiles->one_strip = side == 0;
        f.tiles->coding = coding;
        f.tiles->components = components;
        return f;
    };
    DngFixture lossy_tiles = busy_lossy(64, 48);
    lossy_tiles.lossy->tile_width = lossy_tiles.lossy->tile_length = 32;
    struct Case {
        const char* name;
        DngFixture fixture;
        std::function<void(std::vector<uint8_t>&)> damage;
    };
    const Case cases[] = {
        {"lossless 64-px tiles, FF bytes in the second tile", lossless(64, {}),
         [](auto& dng) { write_ff_bytes_a_third_in(dng, 1); }},
        {"lossless tiles with tables made for the data, FF bytes in the last",
         lossless(64, {.optimal_table = true}),
         [](auto& dng) { write_ff_bytes_a_third_in(dng, 3); }},
        {"lossless tiles with restart markers every 8 rows, FF bytes in the first",
         lossless(64, {.restart_rows = 8}), [](auto& dng) { write_ff_bytes_a_third_in(dng, 0); }},
        {"a lossless strip, FF bytes in it", lossless(0, {}),
         [](auto& dng) { write_ff_bytes_a_third_in(dng, 0); }},
        {"lossless 32-px tiles of two components, FF bytes in the second", lossless(32, {}, 2),
         [](auto& dng) { write_ff_bytes_a_third_in(dng, 1); }},
        {"a lossy strip, a bit flipped", busy_lossy(64, 48),
         [](auto& dng) { flip_a_bit_leaving_data_before_eoi(dng, 0); }},
        {"lossy tiles, a bit flipped in the second", lossy_tiles,
         [](auto& dng) { flip_a_bit_leaving_data_before_eoi(dng, 1); }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto bytes = build_fixture_dng(c.fixture);
        ASSERT_TRUE(bytes) << bytes.error();
        const Developed intact = develop_file(dir.write("i" + std::to_string(n) + ".dng", *bytes));
        ASSERT_EQ(intact.rc, 0) << intact.message;
        if (!c.fixture.lossy) {
            EXPECT_TRUE(intact.samples == expected.samples);
        }
        c.damage(*bytes);
        const Developed d = develop_file(dir.write("d" + std::to_string(n++) + ".dng", *bytes));
        EXPECT_EQ(d.rc, -1);
        EXPECT_EQ(d.message, "DNG pixel data is missing, truncated or corrupt");
        EXPECT_TRUE(d.samples.empty());
    }
}

// A copy of `file` with random damage at a random place from `from` on: a bit flipped, a byte
// replaced, or two to eight bytes replaced. The generator's state is `seed`.
std::vector<uint8_t> randomly_damaged(const std::vector<uint8_t>& file, size_t from,
                                      uint32_t& seed) {
    const auto next = [&] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    std::vector<uint8_t> copy = file;
    const size_t at = from + next() % (copy.size() - from);
    switch (next() % 3) {
    case 0:
        copy[at] ^= static_cast<uint8_t>(1u << next() % 8);
        break;
    case 1:
        copy[at] = static_cast<uint8_t>(next());
        break;
    default:
        for (size_t i = at, end = at + 2 + next() % 7; i < end && i < copy.size(); ++i)
            copy[i] = static_cast<uint8_t>(next());
    }
    return copy;
}

// Whether some row of a developed image holds a run of `run` pixels alike.
bool has_flat_run(const std::vector<uint16_t>& rgb, uint32_t width, uint32_t run) {
    const size_t rows = rgb.size() / (size_t{width} * 3);
    for (size_t y = 0; y < rows; ++y) {
        uint32_t alike = 1;
        for (uint32_t x = 1; x < width; ++x) {
            const uint16_t* p = &rgb[(y * width + x) * 3];
            alike = std::equal(p, p + 3, p - 3) ? alike + 1 : 1;
            if (alike >= run) return true;
        }
    }
    return false;
}

// A seeded sweep of random damage to the frames of a lossless file in 32-px tiles. Such damage
// mostly throws the decoder off its codes, and this encoder's table leaves 15 of its 32 codes
// undefined, so the decoder soon meets one: it once stopped there and developed the rest of the
// tile as one flat value, which the noisy intact image never holds. Every damaged copy now either
// fails or develops without a flat run (damage that keeps the decoder on its codes changes values
// along a row).
TEST_F(BridgeFiles, RandomDamageToLosslessTilesNeverDevelopsAFlatTile) {
    DngFixture f = noisy_mosaic();
    f.tiles = tiles_of(32, 32);
    auto intact = build_fixture_dng(f);
    ASSERT_TRUE(intact) << intact.error();
    ASSERT_FALSE(has_flat_run(develop_file(dir.write("intact.dng", *intact)).samples, 128, 12));
    const size_t pixel_data = frame_bytes(*intact, 0).soi;
    uint32_t seed = 2024;
    for (int i = 0; i < 40; ++i) {
        const Developed d =
            develop_file(dir.write("m.dng", randomly_damaged(*intact, pixel_data, seed)));
        if (d.rc == 0) {
            EXPECT_FALSE(has_flat_run(d.samples, 128, 12)) << "damaged copy " << i;
        }
    }
}

// A seeded sweep of random damage to the scan data of a lossy strip: every damaged copy libjpeg
// warns of or refuses when it decodes the frame to its end, as djpeg does, fails to develop.
// LibRaw's decoder skips the check at the frame's end, so copies with data left before the EOI
// once developed.
TEST_F(BridgeFiles, RandomDamageToALossyStripThatLibjpegWarnsOfFails) {
    auto intact = build_fixture_dng(busy_lossy(128, 96));
    ASSERT_TRUE(intact) << intact.error();
    const FrameBytes frame = frame_bytes(*intact, 0);
    const size_t soi = frame.soi;
    uint32_t seed = 2024;
    for (int i = 0; i < 120; ++i) {
        const std::vector<uint8_t> damaged = randomly_damaged(*intact, frame.scan, seed);
        const auto warnings = libjpeg_warnings(damaged.data() + soi, damaged.size() - soi);
        if (warnings && warnings->empty()) continue;
        const Developed d = develop_file(dir.write("m.dng", damaged));
        EXPECT_NE(d.rc, 0) << "damaged copy " << i;
    }
}

// Fill bytes (FF) before a marker and segments after the scan (libjpeg reads past them to the
// EOI) are no data left: a lossless and a lossy strip, each last in its file, with either before
// their EOI develop as they do without.
TEST_F(BridgeFiles, FillBytesAndSegmentsBeforeTheEoiAreNoDataLeft) {
    DngFixture lossless = noisy_mosaic();
    lossless.tiles = tiles_of(0, 0);
    lossless.tiles->one_strip = true;
    DngFixture lossy = busy_lossy(64, 48);
    const std::vector<uint8_t> inserts[] = {{0xFF, 0xFF, 0xFF}, {0xFF, 0xFE, 0x00, 0x02}};
    int n = 0;
    for (const DngFixture* f : {&lossless, &lossy}) {
        SCOPED_TRACE(f->lossy ? "lossy" : "lossless");
        auto bytes = build_fixture_dng(*f);
        ASSERT_TRUE(bytes) << bytes.error();
        const Developed expected =
            develop_file(dir.write("s" + std::to_string(n) + ".dng", *bytes));
        ASSERT_EQ(expected.rc, 0) << expected.message;
        for (const std::vector<uint8_t>& insert : inserts) {
            SCOPED_TRACE(insert[1] == 0xFF ? "fill bytes" : "an empty comment segment");
            std::vector<uint8_t> filled = *bytes;
            filled.insert(filled.end() - 2, insert.begin(), insert.end());
            const Developed d = develop_file(dir.write("f" + std::to_string(n++) + ".dng", filled));
            ASSERT_EQ(d.rc, 0) << d.message;
            EXPECT_TRUE(d.samples == expected.samples);
        }
    }
}

} // namespace
