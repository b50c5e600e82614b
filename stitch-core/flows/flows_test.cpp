#include "flows/flows.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "color/srgb.h"
#include "gpu/gpu.h"
#include "image_io/source_decode.h"
#include "testing/sample_files.h"
#include "testing/synthetic_scene.h"

namespace {

constexpr double kPi = std::numbers::pi;

// A file's bytes as floats, only to tell two files apart.
std::vector<float> read_bytes_as_floats(const std::string& path) {
    const std::vector<uint8_t> bytes = read_file_bytes(path);
    return {bytes.begin(), bytes.end()};
}

StitchSettings default_settings(uint32_t width) {
    StitchSettings s;
    s.presetId = "dji-avata360";
    s.presetVersion = 2;
    s.renderProfileId = "dji-avata360-natural-v1";
    s.outputWidth = width;
    s.fovDegrees = 194.0f;
    s.seamFeatherDegrees = 4.0f;
    s.down.rollDegrees = 180.0f;
    s.color.version = 2;
    s.autoAlign = true;
    s.exposureMatch = true;
    s.multibandLevels = 4;
    return s;
}

// The scene pair as the camera would store it: the DOWN lens mounted turned by 180 degrees,
// here one degree further, and exposed 20 % darker.
FixturePair scene_pair(const SyntheticScene& scene, uint32_t side) {
    FixtureLens up;
    up.width = up.height = side;
    up.fov_degrees = 194.0;
    up.supersample = 2;
    FixtureLens down = up;
    down.roll_degrees = 181.0;
    down.gain = {0.8, 0.8, 0.8};
    return render_fixture_pair(scene, up, down, SourceFormat::Jpeg);
}

std::vector<uint8_t> to_srgb8(const LinearImage& image) {
    std::vector<uint8_t> out(image.pixels.size());
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = linear_to_srgb_u8(image.pixels[i]);
    return out;
}

std::string write_jpeg(const ScratchDir& dir, const std::string& name, const LinearImage& image) {
    const std::vector<uint8_t> rgb = to_srgb8(image);
    JpegFixture f;
    f.pixels = Rgb8View{rgb.data(), image.width, image.height};
    f.quality = 100;
    const std::string path = dir.file(name);
    EXPECT_TRUE(write_file_bytes(path, encode_fixture_jpeg(f).value()));
    return path;
}

// `noise`: the amplitude of a fixed pseudo-random grain added to every sample (linear units).
std::string write_dng(const ScratchDir& dir, const std::string& name, const LinearImage& image,
                      float noise = 0.0f) {
    std::vector<uint16_t> rgb16(image.pixels.size());
    uint32_t state = 12345;
    for (size_t i = 0; i < rgb16.size(); ++i) {
        state = state * 1664525u + 1013904223u;
        const float grain = noise * (static_cast<float>(state >> 8) / 8388608.0f - 1.0f);
        rgb16[i] = static_cast<uint16_t>(
            std::lround(std::clamp(image.pixels[i] + grain, 0.0f, 1.0f) * 65535.0f));
    }
    DngFixture f;
    f.width = image.width;
    f.height = image.height;
    f.cfa = mosaic_rggb(Rgb16View{rgb16.data(), image.width, image.height});
    const std::string path = dir.file(name);
    EXPECT_TRUE(write_file_bytes(path, build_fixture_dng(f).value()));
    return path;
}

// The direction the panorama's pixel (x, y) shows with no sphere rotation: row 0 just below the
// zenith, the last row at the nadir, column 0 at +180 degrees of longitude.
SceneDirection panorama_direction(double x, double y, uint32_t width, uint32_t height) {
    const double lat = kPi * ((height - 1 - y) / height - 0.5);
    const double lon = 2.0 * kPi * (1.0 - x / width - 0.5);
    return {std::cos(lat) * std::sin(lon), std::sin(lat), std::cos(lat) * std::cos(lon)};
}

struct Score {
    double all = 0.0;     // PSNR over the whole panorama, dB
    double equator = 0.0; // PSNR within 4 degrees of the equator, where the lenses meet
};

// PSNR of linear values against the truth (peak 1), after one least-squares gain per channel:
// exposure matching balances the lenses against each other, it cannot know the scene's own
// absolute brightness.
Score score(const LinearImage& got, const LinearImage& truth) {
    const uint32_t w = truth.width, h = truth.height;
    const auto in_band = [&](uint32_t y, double band_deg) {
        const double lat = 180.0 * ((h - 1 - y) / double(h) - 0.5);
        return std::abs(lat) <= band_deg;
    };
    std::array<double, 3> gain{};
    for (int c = 0; c < 3; ++c) {
        double gt = 0.0, gg = 0.0;
        for (size_t i = c; i < truth.pixels.size(); i += 3) {
            gt += double(got.pixels[i]) * truth.pixels[i];
            gg += double(got.pixels[i]) * got.pixels[i];
        }
        gain[c] = gg > 0.0 ? gt / gg : 1.0;
    }
    const auto psnr = [&](double band_deg) {
        double sum = 0.0;
        size_t n = 0;
        for (uint32_t y = 0; y < h; ++y) {
            if (!in_band(y, band_deg)) continue;
            for (size_t i = size_t{y} * w * 3; i < size_t{y + 1} * w * 3; ++i) {
                const double e = gain[i % 3] * got.pixels[i] - truth.pixels[i];
                sum += e * e;
                ++n;
            }
        }
        return 10.0 * std::log10(1.0 / (sum / n));
    };
    return {psnr(90.0), psnr(4.0)};
}

// DOWN decodes beside UP only once UP's header reads: an UP that fails at its start answers
// without the DOWN file ever being opened (so without waiting for its decode), in the words and
// order the decode of UP alone gives. The DOWN file's opens are watched through inotify.
TEST(FlowsDecodeOrder, AnUpThatFailsAtItsStartDoesNotWaitForDown) {
    ScratchDir dir;
    const std::vector<uint8_t> rgb = flat_rgb8(64, 64, 90, 120, 150);
    JpegFixture f;
    f.pixels = Rgb8View{rgb.data(), 64, 64};
    const std::vector<uint8_t> jpeg = encode_fixture_jpeg(f).value();
    const std::string down = dir.file("DOWN.jpg");
    ASSERT_TRUE(write_file_bytes(down, jpeg));
    const std::string text = "not an image at all";
    const std::vector<uint8_t> not_image(text.begin(), text.end());
    std::vector<uint8_t> cut = jpeg;
    cut.resize(cut.size() / 2);
    struct Case {
        const char* name;
        std::string up;
        bool down_opened; // a header that reads lets DOWN start beside UP
    };
    const Case cases[] = {
        {"missing UP", dir.file("missing.jpg"), false},
        {"unsupported UP", dir.file("UP.gif"), false},
        {"UP that is no JPEG", dir.file("text.jpg"), false},
        {"UP that is no DNG", dir.file("text.dng"), false},
        {"UP cut after its header", dir.file("cut.jpg"), true},
    };
    ASSERT_TRUE(write_file_bytes(dir.file("UP.gif"), not_image));
    ASSERT_TRUE(write_file_bytes(dir.file("text.jpg"), not_image));
    ASSERT_TRUE(write_file_bytes(dir.file("text.dng"), not_image));
    ASSERT_TRUE(write_file_bytes(dir.file("cut.jpg"), cut));
    ExportRequest request;
    request.destination = dir.file("pano.jpg");
    request.format = OutputFormat::Jpg;
    request.jpegQuality = 90;
    const CancelFlag cancel{false};
    const ProgressCallback ignore = [](ProgressStage, uint8_t, std::string_view) {};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto alone = decode_source(c.up);
        ASSERT_FALSE(alone);
        const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        ASSERT_GE(watch, 0);
        ASSERT_GE(inotify_add_watch(watch, down.c_str(), IN_OPEN), 0);
        const auto r = run_export(c.up, down, default_settings(2048), request, cancel, ignore);
        char events[4096];
        const bool opened = ::read(watch, events, sizeof events) > 0;
        ::close(watch);
        ASSERT_FALSE(r);
        EXPECT_EQ(format_worker_error(r.error()), format_worker_error(alone.error()));
        EXPECT_EQ(opened, c.down_opened);
    }
}

class Flows : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        scene = new SyntheticScene(make_synthetic_scene(7));
        pair = new FixturePair(scene_pair(*scene, 1200));
    }
    static void TearDownTestSuite() {
        delete pair;
        delete scene;
    }
    static SyntheticScene* scene;
    static FixturePair* pair;
    ScratchDir dir;
    CancelFlag cancel{false};
    ProgressCallback ignore = [](ProgressStage, uint8_t, std::string_view) {};
};
SyntheticScene* Flows::scene = nullptr;
FixturePair* Flows::pair = nullptr;

TEST_F(Flows, ExportScoresAgainstTheScenesOwnPanorama) {
    const std::string up = write_jpeg(dir, "scene_UP.jpg", pair->up);
    const std::string down = write_jpeg(dir, "scene_DOWN.jpg", pair->down);
    const uint32_t width = 2048, height = 1024;
    const LinearImage truth = render_scene_image(
        *scene, width, height,
        [&](double x, double y) { return panorama_direction(x, y, width, height); }, 2);

    struct Case {
        const char* name;
        bool optimise;
    };
    std::vector<Score> scores;
    for (const Case c : {Case{"aligned and matched", true}, Case{"as shot", false}}) {
        SCOPED_TRACE(c.name);
        StitchSettings settings = default_settings(width);
        settings.autoAlign = settings.exposureMatch = c.optimise;
        ExportRequest request;
        request.destination = dir.file(std::string(c.optimise ? "on" : "off") + ".jpg");
        request.format = OutputFormat::Jpg;
        request.jpegQuality = 100;
        ASSERT_TRUE(run_export(up, down, settings, request, cancel, ignore));
        const auto out = decode_source(request.destination);
        ASSERT_TRUE(out) << format_worker_error(out.error());
        ASSERT_EQ(out->width, width);
        ASSERT_EQ(out->height, height);
        scores.push_back(score(*out, truth));
        std::printf("%s: PSNR %.2f dB overall, %.2f dB within 4 degrees of the equator\n", c.name,
                    scores.back().all, scores.back().equator);
    }
    // Aligned and matched, the seam band is as good as the rest of the panorama...
    EXPECT_NEAR(scores[0].equator, scores[0].all, 1.0);
    // ...and clearly better than the pair stitched as shot (1 degree off, 20 % darker).
    EXPECT_GT(scores[0].equator, scores[1].equator + 3.0);
    EXPECT_GT(scores[0].all, scores[1].all);
}

TEST_F(Flows, DeferredPreviewCarriesNoGradingButReportsTheSame) {
    // A DNG pair of the camera: the natural profile applies, so a non-deferred preview carries
    // the profile's curve and detail even with every adjustment at 0.
    const std::string up = write_dng(dir, "scene_UP.dng", pair->up);
    const std::string down = write_dng(dir, "scene_DOWN.dng", pair->down);
    StitchSettings graded = default_settings(4096);
    graded.color.exposureEv = 1.0f;
    graded.color.saturation = -60.0f;
    graded.color.sharpening = 50.0f;
    const StitchSettings plain = default_settings(4096);

    struct Run {
        const char* name;
        const StitchSettings* settings;
        bool defer;
        PreviewInfo info;
        std::vector<uint8_t> file;
    };
    Run runs[] = {{"deferred, graded", &graded, true, {}, {}},
                  {"deferred, plain", &plain, true, {}, {}},
                  {"baked, plain", &plain, false, {}, {}},
                  {"baked, graded", &graded, false, {}, {}}};
    for (Run& r : runs) {
        SCOPED_TRACE(r.name);
        const std::string destination = dir.file("preview.jpg");
        auto info = run_preview(up, down, destination, *r.settings, r.defer, cancel, ignore);
        ASSERT_TRUE(info) << format_worker_error(info.error());
        r.info = *info;
        r.file = read_file_bytes(destination);
        EXPECT_EQ(info->width, 1024u);
        EXPECT_EQ(info->height, 512u);
        EXPECT_EQ(info->renderProfileId, "dji-avata360-natural-v1");
    }
    // Deferred: the file is the base rendering whatever the colour settings hold.
    EXPECT_EQ(runs[0].file, runs[1].file);
    // Baked: the profile alone changes the file, and the user's grading changes it again.
    EXPECT_NE(runs[2].file, runs[1].file);
    EXPECT_NE(runs[3].file, runs[2].file);
    // The report does not depend on the flag or on the grading.
    for (const Run& r : runs) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(r.info.appliedBaseExposureEv, runs[0].info.appliedBaseExposureEv);
        EXPECT_EQ(r.info.appliedDownRoll, runs[0].info.appliedDownRoll);
        EXPECT_EQ(r.info.suggestedColor.has_value(), runs[0].info.suggestedColor.has_value());
    }
}

TEST_F(Flows, LinearDngExportCarriesNoGrading) {
    // The linear DNG holds the stitched light only: the same pixels whatever colour and detail
    // the request asks for, and a brighter exposure changes the other formats.
    const std::string up = write_dng(dir, "scene_UP.dng", pair->up);
    const std::string down = write_dng(dir, "scene_DOWN.dng", pair->down);
    StitchSettings graded = default_settings(2048);
    graded.color.exposureEv = 1.5f;
    graded.color.contrast = 40.0f;
    graded.color.clarity = 60.0f;
    const StitchSettings plain = default_settings(2048);
    struct Case {
        const char* name;
        const StitchSettings* settings;
        OutputFormat format;
    };
    const Case cases[] = {{"dng graded", &graded, OutputFormat::Dng},
                          {"dng plain", &plain, OutputFormat::Dng},
                          {"png graded", &graded, OutputFormat::Png},
                          {"png plain", &plain, OutputFormat::Png}};
    std::vector<std::vector<float>> pixels;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExportRequest request;
        request.destination =
            dir.file(std::string(c.name) + (c.format == OutputFormat::Dng ? ".dng" : ".png"));
        request.format = c.format;
        request.embedMetadata = true;
        ASSERT_TRUE(run_export(up, down, *c.settings, request, cancel, ignore));
        if (c.format == OutputFormat::Dng) {
            auto image = decode_source(request.destination);
            ASSERT_TRUE(image) << format_worker_error(image.error());
            pixels.emplace_back(image->pixels.begin(), image->pixels.end());
        } else {
            pixels.push_back(read_bytes_as_floats(request.destination));
        }
    }
    EXPECT_EQ(pixels[0], pixels[1]);
    EXPECT_NE(pixels[2], pixels[3]);
}

// Mean |luma step| between horizontal neighbours within 20 degrees of the equator: the fine
// detail that clarity (a quarter-degree radius is one pixel here) and sharpening raise and noise
// reduction lowers.
double mean_luma_step(const LinearImage& image) {
    const auto luma_at = [&](uint32_t x, uint32_t y) {
        const float* p = &image.pixels[(size_t{y} * image.width + x) * 3];
        return 0.2126 * p[0] + 0.7152 * p[1] + 0.0722 * p[2];
    };
    double sum = 0.0;
    size_t n = 0;
    const uint32_t band = image.height * 20 / 180;
    for (uint32_t y = image.height / 2 - band; y < image.height / 2 + band; ++y) {
        for (uint32_t x = 0; x + 1 < image.width; ++x) {
            sum += std::abs(luma_at(x + 1, y) - luma_at(x, y));
            ++n;
        }
    }
    return sum / static_cast<double>(n);
}

TEST_F(Flows, NaturalExportShowsClaritySharpeningAndNoiseReduction) {
    // A grainy DNG pair of the camera: the natural profile's own detail amounts apply, and the
    // user's amounts add to them.
    const std::string up = write_dng(dir, "scene_UP.dng", pair->up, 0.03f);
    const std::string down = write_dng(dir, "scene_DOWN.dng", pair->down, 0.03f);
    struct Case {
        const char* name;
        float ColorAdjustments::*field;
        float amount;
    };
    const Case cases[] = {{"plain", nullptr, 0.0f},
                          {"clarity +100", &ColorAdjustments::clarity, 100.0f},
                          {"sharpening +100", &ColorAdjustments::sharpening, 100.0f},
                          {"noise reduction +100", &ColorAdjustments::noiseReduction, 100.0f}};
    std::vector<double> steps;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StitchSettings settings = default_settings(2048);
        if (c.field != nullptr) settings.color.*c.field = c.amount;
        ExportRequest request;
        request.destination = dir.file(std::string(c.name) + ".jpg");
        request.format = OutputFormat::Jpg;
        request.jpegQuality = 100;
        ASSERT_TRUE(run_export(up, down, settings, request, cancel, ignore));
        const auto out = decode_source(request.destination);
        ASSERT_TRUE(out) << format_worker_error(out.error());
        steps.push_back(mean_luma_step(*out));
        std::printf("%s: mean luma step %.5f\n", c.name, steps.back());
    }
    // Measured: clarity +14 %, sharpening +21 %, noise reduction -15 %.
    EXPECT_GT(steps[1], steps[0] * 1.05) << "clarity";
    EXPECT_GT(steps[2], steps[0] * 1.05) << "sharpening";
    EXPECT_LT(steps[3], steps[0] * 0.95) << "noise reduction";
}

// The GPU's device opens beside the decode. However the decode ends (either source failing, a
// cancel after it, or on to a finished preview), the preview answers as it would without the
// device and has released the device when it returns.
TEST_F(Flows, PreviewReleasesTheDeviceOpenedBesideItsDecode) {
    const std::string up = write_jpeg(dir, "scene_UP.jpg", pair->up);
    const std::string down = write_jpeg(dir, "scene_DOWN.jpg", pair->down);
    const std::string text = "not an image at all";
    const std::string not_image = dir.file("text.jpg");
    ASSERT_TRUE(write_file_bytes(not_image, std::vector<uint8_t>(text.begin(), text.end())));
    const std::string missing = dir.file("missing.jpg");
    const CancelFlag cancelled{true};
    struct Case {
        const char* name;
        std::string up, down;
        const CancelFlag* cancel;
        std::string expected_error; // empty: the preview is written
    };
    const Case cases[] = {
        {"UP is no image", not_image, down, &cancel,
         format_worker_error(decode_source(not_image).error())},
        {"DOWN is missing", up, missing, &cancel,
         format_worker_error(decode_source(missing).error())},
        {"cancelled", up, down, &cancelled, format_worker_error(::cancelled())},
        {"a preview that is written", up, down, &cancel, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto info = run_preview(c.up, c.down, dir.file("preview.jpg"), default_settings(4096),
                                      false, *c.cancel, ignore);
        EXPECT_EQ(open_gpu_devices_for_testing(), 0u);
        if (c.expected_error.empty()) {
            ASSERT_TRUE(info) << format_worker_error(info.error());
        } else {
            ASSERT_FALSE(info);
            EXPECT_EQ(format_worker_error(info.error()), c.expected_error);
        }
    }
}

TEST_F(Flows, CancelSetAtEntryStopsBeforeAnyOutput) {
    const std::string up = write_jpeg(dir, "scene_UP.jpg", pair->up);
    const std::string down = write_jpeg(dir, "scene_DOWN.jpg", pair->down);
    const CancelFlag cancelled{true};
    struct Case {
        const char* name;
        bool preview;
    };
    for (const Case c : {Case{"preview", true}, Case{"export", false}}) {
        SCOPED_TRACE(c.name);
        std::vector<ProgressStage> stages;
        const ProgressCallback record = [&](ProgressStage stage, uint8_t, std::string_view) {
            stages.push_back(stage);
        };
        const std::string destination = dir.file(std::string(c.name) + ".jpg");
        WorkerResult<void> result;
        if (c.preview) {
            auto info = run_preview(up, down, destination, default_settings(2048), false,
                                    cancelled, record);
            if (!info) result = std::unexpected(info.error());
        } else {
            ExportRequest request;
            request.destination = destination;
            request.format = OutputFormat::Jpg;
            result = run_export(up, down, default_settings(2048), request, cancelled, record);
        }
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind, WorkerErrorKind::Cancelled);
        // Nothing past the first decode step, and nothing written beside the sources.
        for (const ProgressStage stage : stages)
            EXPECT_EQ(stage, ProgressStage::Decode);
        EXPECT_LE(stages.size(), 1u);
        size_t entries = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.path))
            ++entries;
        EXPECT_EQ(entries, 2u);
    }
}

} // namespace
