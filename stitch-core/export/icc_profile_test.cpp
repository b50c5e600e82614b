/*
 * Checks the built ICC profile in three ways: byte by byte against a fixed layout, through Little
 * CMS, and through the exiftool command line program. Each test builds its own copy of the
 * profile, so they share no state and can run in any order. The small helpers decode big-endian
 * numbers, text and fixed-point values straight from the bytes, which keeps the expected layout
 * independent of the builder's own writing functions. The last Little CMS test also encodes
 * colours with the TIFF writer's function and checks that the profile decodes them.
 */
#include "export/icc_profile.h"

#include <array>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <lcms2.h>

#include "export/export_test_support.h"
#include "export/tiff_writer.h"

namespace {

// The top byte is widened to uint32_t first, because a uint8_t promotes to int and a value of 0x80
// or more shifted by 24 would reach the sign bit. An index past the end throws through at().
uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
    return (uint32_t{b.at(at)} << 24) | (b.at(at + 1) << 16) | (b.at(at + 2) << 8) | b.at(at + 3);
}
// The range is not checked, so at + len must stay within b; the layout test asserts the total size
// before its first call.
std::string text_at(const std::vector<uint8_t>& b, size_t at, size_t len) {
    return std::string(b.begin() + at, b.begin() + at + len);
}
// The cast to int32_t keeps the sign of negative values. Example: 0x0000F6D6 is 63190, and 63190 /
// 65536 is about 0.9642.
double s15f16(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<int32_t>(be32(b, at)) / 65536.0;
}

// The type signature a tag is stored with, as read back by Little CMS.
std::string raw_type(cmsHPROFILE profile, cmsTagSignature tag) {
    char head[4] = {};
    // The buffer limits the read to the first four bytes. A missing or shorter tag gives an empty
    // string, which matches no expected type.
    if (cmsReadRawTag(profile, tag, head, sizeof head) < sizeof head) return {};
    return std::string(head, 4);
}

// UTF-16BE of an ASCII text.
std::string utf16be(std::string_view text) {
    std::string out;
    for (char c : text) {
        out.push_back('\0');
        out.push_back(c);
    }
    return out;
}

} // namespace

TEST(IccProfile, HasTheFixedLayout) {
    const std::vector<uint8_t> p = build_icc_profile();
    // Fatal on purpose: the fixed offsets below are only valid for a profile of this size.
    ASSERT_EQ(p.size(), 556u);
    EXPECT_EQ(build_icc_profile(), p);
    EXPECT_EQ(be32(p, 0), 556u);
    EXPECT_EQ(text_at(p, 4, 4), "orbl");
    EXPECT_EQ(be32(p, 8), 0x04300000u);
    // Device class, colour space and connection space are adjacent four-byte fields, so one
    // comparison covers all three.
    EXPECT_EQ(text_at(p, 12, 12), "mntrRGB XYZ ");
    EXPECT_EQ(text_at(p, 36, 8), "acspAPPL");
    EXPECT_EQ(text_at(p, 80, 4), "orbl");
    EXPECT_EQ(be32(p, 128), 9u);

    struct Tag {
        const char* signature;
        uint32_t offset, size;
    };
    // Each offset is the previous tag's end rounded up to a multiple of four: 240 + 70 = 310
    // becomes 312, and 312 + 114 = 426 becomes 428. The last tag ends at 540 + 16 = 556, the file
    // size.
    const Tag tags[] = {{"desc", 240, 70}, {"cprt", 312, 114}, {"wtpt", 428, 20},
                        {"rXYZ", 448, 20}, {"gXYZ", 468, 20},  {"bXYZ", 488, 20},
                        {"rTRC", 508, 16}, {"gTRC", 524, 16},  {"bTRC", 540, 16}};
    for (size_t i = 0; i < 9; ++i) {
        SCOPED_TRACE(tags[i].signature);
        // Entries start after the 128-byte header and the four-byte tag count; each holds
        // signature, offset and size.
        const size_t entry = 132 + 12 * i;
        EXPECT_EQ(text_at(p, entry, 4), tags[i].signature);
        EXPECT_EQ(be32(p, entry + 4), tags[i].offset);
        EXPECT_EQ(be32(p, entry + 8), tags[i].size);
    }
    // mluc: one record of 12 bytes, en-US, text at offset 28 from the tag's start.
    const std::string mluc_head("mluc\0\0\0\0\0\0\0\x01\0\0\0\x0C"
                                "enUS",
                                20);
    // 0x2A is 42, two bytes for each of the 21 characters, and 0x1C is the text offset 28. The
    // explicit lengths keep the embedded NULs, which would otherwise end the literals.
    EXPECT_EQ(text_at(p, 240, 70), mluc_head + std::string("\0\0\0\x2A\0\0\0\x1C", 8) +
                                       utf16be("Orbelune ProPhoto RGB"));
    // Padding between tags is zero and is not counted in the tag's size.
    EXPECT_EQ(text_at(p, 310, 2), std::string(2, '\0'));
    EXPECT_EQ(text_at(p, 312, 114), mluc_head + std::string("\0\0\0\x56\0\0\0\x1C", 8) +
                                        utf16be("Copyright Orbelune. No restrictions on use."));
    EXPECT_EQ(text_at(p, 426, 2), std::string(2, '\0'));
    // para, function type 0, gamma 0x0001CCCD = 1.8 in s15Fixed16.
    for (uint32_t curve : {508u, 524u, 540u})
        EXPECT_EQ(text_at(p, curve, 16), std::string("para\0\0\0\0\0\0\0\0\0\x01\xCC\xCD", 16));
}

// The matrix is a literal copy and the writer is not called, so a change to the writer's matrix
// has to be repeated here.
TEST(IccProfile, PrimariesInvertTheTiffEncodingMatrix) {
    const std::vector<uint8_t> p = build_icc_profile();
    // The XYZ-to-ProPhoto matrix the TIFF writer applies.
    const double m[3][3] = {{1.3459433, -0.2556075, -0.0511118},
                            {-0.5445989, 1.5081673, 0.0205351},
                            {0.0, 0.0, 1.2118129}};
    double columns[3][3]; // columns[c] = XYZ of primary c
    // The red primary's tag starts at 448; its values follow eight bytes of type signature and
    // reserved zeros, hence 456. The next primaries lie 20 bytes apart.
    for (int c = 0; c < 3; ++c)
        for (int k = 0; k < 3; ++k)
            columns[c][k] = s15f16(p, 456 + 20 * c + 4 * k);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
            // Entry (r, c) of matrix times primaries. For r = c = 0: 1.3459433 * 0.79767 -
            // 0.2556075 * 0.28804 is about 0.99999.
            double v = 0;
            for (int k = 0; k < 3; ++k)
                v += m[r][k] * columns[c][k];
            // The primaries are stored to 4 decimals in s15Fixed16, so the product is the
            // identity only to about 1e-4 per term.
            EXPECT_NEAR(v, r == c ? 1.0 : 0.0, 5e-4) << r << "," << c;
        }
}

TEST(IccProfile, LittleCmsMapsWhiteToD50) {
    const std::vector<uint8_t> p = build_icc_profile();
    cmsHPROFILE rgb = cmsOpenProfileFromMem(p.data(), static_cast<cmsUInt32Number>(p.size()));
    ASSERT_NE(rgb, nullptr);
    EXPECT_EQ(cmsGetColorSpace(rgb), cmsSigRgbData);
    EXPECT_EQ(cmsGetDeviceClass(rgb), cmsSigDisplayClass);
    cmsHPROFILE xyz = cmsCreateXYZProfile();
    cmsHTRANSFORM t =
        cmsCreateTransform(rgb, TYPE_RGB_16, xyz, TYPE_XYZ_DBL, INTENT_RELATIVE_COLORIMETRIC, 0);
    ASSERT_NE(t, nullptr);
    // Full scale stays 1.0 through a power curve, so the result is the sum of the three primaries;
    // for X that is 0.7977 + 0.1352 + 0.0314, about 0.9642.
    const uint16_t white[3] = {65535, 65535, 65535};
    cmsCIEXYZ out{};
    cmsDoTransform(t, white, &out, 1);
    // D50 as the profile stores it (s15Fixed16), within Little CMS's 16-bit pipeline.
    EXPECT_NEAR(out.X, 0.9642, 2e-3);
    EXPECT_NEAR(out.Y, 1.0, 2e-3);
    EXPECT_NEAR(out.Z, 0.8249, 2e-3);
    cmsDeleteTransform(t);
    cmsCloseProfile(xyz);
    cmsCloseProfile(rgb);
}

// An independent reader finds every tag of the declared version in its own type.
TEST(IccProfile, LittleCmsReadsEveryTag) {
    const std::vector<uint8_t> p = build_icc_profile();
    cmsHPROFILE rgb = cmsOpenProfileFromMem(p.data(), static_cast<cmsUInt32Number>(p.size()));
    ASSERT_NE(rgb, nullptr);
    EXPECT_NEAR(cmsGetProfileVersion(rgb), 4.3, 1e-9);
    // Requires the colorant and curve tags that an RGB matrix profile is made of.
    EXPECT_TRUE(cmsIsMatrixShaper(rgb));
    struct Text {
        cmsTagSignature tag;
        const char* expected;
    };
    for (const Text t : {Text{cmsSigProfileDescriptionTag, "Orbelune ProPhoto RGB"},
                         Text{cmsSigCopyrightTag, "Copyright Orbelune. No restrictions on use."}}) {
        SCOPED_TRACE(t.expected);
        ASSERT_EQ(cmsGetTagCount(rgb), 9);
        // The stored type is checked separately because Little CMS returns the older text types as
        // a cmsMLU too.
        EXPECT_EQ(raw_type(rgb, t.tag), "mluc");
        // The profile owns the returned object, so it must not be freed here.
        const auto* mlu = static_cast<const cmsMLU*>(cmsReadTag(rgb, t.tag));
        ASSERT_NE(mlu, nullptr);
        char text[96] = {};
        cmsMLUgetASCII(mlu, "en", "US", text, sizeof text);
        EXPECT_STREQ(text, t.expected);
    }
    for (cmsTagSignature tag : {cmsSigRedTRCTag, cmsSigGreenTRCTag, cmsSigBlueTRCTag}) {
        // A 'curv' tag would also be read as a cmsToneCurve, so only the raw signature tells the
        // two apart.
        EXPECT_EQ(raw_type(rgb, tag), "para");
        const auto* curve = static_cast<const cmsToneCurve*>(cmsReadTag(rgb, tag));
        ASSERT_NE(curve, nullptr);
        EXPECT_EQ(cmsGetToneCurveParametricType(curve), 1); // Little CMS numbers ICC type 0 as 1
        EXPECT_NEAR(cmsGetToneCurveParams(const_cast<cmsToneCurve*>(curve))[0], 1.8, 1e-4);
        // Tight enough to tell gammas apart: 1.8 gives about 0.287175, while 1.80078125 would give
        // about 0.287019.
        EXPECT_NEAR(cmsEvalToneCurveFloat(curve, 0.5f), std::pow(0.5, 1.8), 1e-6);
    }
    cmsCloseProfile(rgb);
}

// TIFF samples of probe colours, read back through Little CMS: within 0.01 % of the profile's own
// matrix applied to (sample / 65535)^1.8, and close to the writer's sRGB-to-XYZ matrix (the
// primaries are stored to four decimals, which bounds that second comparison).
TEST(IccProfile, TiffSamplesRoundTripThroughLittleCms) {
    const std::vector<uint8_t> p = build_icc_profile();
    cmsHPROFILE rgb = cmsOpenProfileFromMem(p.data(), static_cast<cmsUInt32Number>(p.size()));
    ASSERT_NE(rgb, nullptr);
    cmsHPROFILE xyz = cmsCreateXYZProfile();
    // Floating-point formats and no optimisation ask Little CMS to evaluate the stored curves and
    // matrix directly, in keeping with the tight relative bound below.
    cmsHTRANSFORM t = cmsCreateTransform(rgb, TYPE_RGB_DBL, xyz, TYPE_XYZ_DBL,
                                         INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOOPTIMIZE);
    ASSERT_NE(t, nullptr);
    const double srgb_to_xyz[3][3] = {{0.4360747, 0.3850649, 0.1430804},
                                      {0.2225045, 0.7168786, 0.0606169},
                                      {0.0139322, 0.0971045, 0.7141733}};
    // Indexed the other way round from the columns array of the matrix test, to match srgb_to_xyz.
    double colorants[3][3]; // colorants[k][c]: XYZ component k of primary c
    for (int c = 0; c < 3; ++c)
        for (int k = 0; k < 3; ++k)
            colorants[k][c] = s15f16(p, 456 + 20 * c + 4 * k);
    const uint16_t probes[][3] = {
        {65535, 65535, 65535}, {32768, 32768, 32768}, {6554, 6554, 6554},    {655, 655, 655},
        {40000, 20000, 10000}, {9000, 30000, 52000},  {21000, 21000, 30000}, {12000, 50000, 33000}};
    for (const auto& probe : probes) {
        SCOPED_TRACE(::testing::Message() << probe[0] << "," << probe[1] << "," << probe[2]);
        const std::array<uint16_t, 3> s = prophoto_from_linear_srgb(probe[0], probe[1], probe[2]);
        double encoded[3], linear[3];
        for (int c = 0; c < 3; ++c) {
            // Little CMS takes RGB doubles in the range 0 to 1, so the 16-bit samples are scaled
            // before the transform.
            encoded[c] = s[c] / 65535.0;
            linear[c] = std::pow(encoded[c], 1.8);
        }
        cmsCIEXYZ out{};
        cmsDoTransform(t, encoded, &out, 1);
        const double got[3] = {out.X, out.Y, out.Z};
        for (int k = 0; k < 3; ++k) {
            // by_profile starts from the rounded samples, so their quantisation cancels out and
            // only the reader's arithmetic is tested. by_writer starts from the probe colour, so
            // it also covers the writer's matrix, curve and rounding.
            double by_profile = 0, by_writer = 0;
            for (int c = 0; c < 3; ++c) {
                by_profile += colorants[k][c] * linear[c];
                by_writer += srgb_to_xyz[k][c] * (probe[c] / 65535.0);
            }
            // The tolerance is relative, but the floor of 1e-3 stops it from shrinking below 1e-7
            // for near-black components.
            EXPECT_NEAR(got[k], by_profile, 1e-4 * std::max(by_profile, 1e-3)) << "component " << k;
            EXPECT_NEAR(got[k], by_writer, 5e-4) << "component " << k;
        }
    }
    cmsDeleteTransform(t);
    cmsCloseProfile(xyz);
    cmsCloseProfile(rgb);
}

// exiftool, a second independent reader, lists both texts and finds nothing to warn about.
TEST(IccProfile, ExiftoolReadsTheTextsWithoutWarning) {
    if (!have_program("exiftool")) GTEST_SKIP() << "exiftool is not installed";
    ScratchDir dir;
    const std::filesystem::path file = dir.path / "profile.icc";
    const std::vector<uint8_t> p = build_icc_profile();
    // Building the string from iterators keeps the zero bytes of the binary profile.
    write_file_text(file, std::string(p.begin(), p.end()));
    int status = 0;
    const std::string out = run_command(
        "exiftool -a -s -validate -warning -ProfileDescription -ProfileCopyright -ProfileVersion "
        "-RedTRC '" +
            file.string() + "'",
        &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(out.find("Warning"), std::string::npos) << out;
    // With -s, exiftool pads tag names to a fixed column before the colon, so the spaces in these
    // expected strings matter.
    EXPECT_NE(out.find("Validate                        : OK"), std::string::npos) << out;
    EXPECT_NE(out.find("ProfileDescription              : Orbelune ProPhoto RGB"),
              std::string::npos)
        << out;
    EXPECT_NE(
        out.find("ProfileCopyright                : Copyright Orbelune. No restrictions on use."),
        std::string::npos)
        << out;
    EXPECT_NE(out.find("ProfileVersion                  : 4.3.0"), std::string::npos) << out;
}
