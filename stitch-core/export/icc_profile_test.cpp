#include "export/icc_profile.h"

#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <lcms2.h>

namespace {

uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
    return (uint32_t{b.at(at)} << 24) | (b.at(at + 1) << 16) | (b.at(at + 2) << 8) | b.at(at + 3);
}
std::string text_at(const std::vector<uint8_t>& b, size_t at, size_t len) {
    return std::string(b.begin() + at, b.begin() + at + len);
}
double s15f16(const std::vector<uint8_t>& b, size_t at) {
    return static_cast<int32_t>(be32(b, at)) / 65536.0;
}

} // namespace

TEST(IccProfile, HasTheFixedLayout) {
    const std::vector<uint8_t> p = build_icc_profile();
    ASSERT_EQ(p.size(), 474u);
    EXPECT_EQ(build_icc_profile(), p);
    EXPECT_EQ(be32(p, 0), 474u);
    EXPECT_EQ(text_at(p, 4, 4), "orbl");
    EXPECT_EQ(be32(p, 8), 0x04300000u);
    EXPECT_EQ(text_at(p, 12, 12), "mntrRGB XYZ ");
    EXPECT_EQ(text_at(p, 36, 8), "acspAPPL");
    EXPECT_EQ(text_at(p, 80, 4), "orbl");
    EXPECT_EQ(be32(p, 128), 9u);

    struct Tag {
        const char* signature;
        uint32_t offset, size;
    };
    const Tag tags[] = {{"desc", 240, 34}, {"cprt", 276, 72}, {"wtpt", 348, 20},
                        {"rXYZ", 368, 20}, {"gXYZ", 388, 20}, {"bXYZ", 408, 20},
                        {"rTRC", 428, 14}, {"gTRC", 444, 14}, {"bTRC", 460, 14}};
    for (size_t i = 0; i < 9; ++i) {
        SCOPED_TRACE(tags[i].signature);
        const size_t entry = 132 + 12 * i;
        EXPECT_EQ(text_at(p, entry, 4), tags[i].signature);
        EXPECT_EQ(be32(p, entry + 4), tags[i].offset);
        EXPECT_EQ(be32(p, entry + 8), tags[i].size);
    }
    EXPECT_EQ(text_at(p, 240, 34),
              std::string("desc\0\0\0\0\0\0\0\x16Orbelune ProPhoto RGB\0", 34));
    // The copyright is the ICC 'text' type: signature, reserved zeros, NUL-padded ASCII.
    EXPECT_EQ(text_at(p, 276, 8), std::string("text\0\0\0\0", 8));
    const std::string copyright = text_at(p, 284, 64);
    EXPECT_EQ(copyright.substr(0, copyright.find('\0')),
              "Copyright Orbelune. No restrictions on use.");
    EXPECT_EQ(copyright.find_first_not_of('\0', copyright.find('\0')), std::string::npos);
    for (uint32_t curve : {428u, 444u, 460u})
        EXPECT_EQ(text_at(p, curve, 14), std::string("curv\0\0\0\0\0\0\0\x01\x01\xCD", 14));
}

TEST(IccProfile, PrimariesInvertTheTiffEncodingMatrix) {
    const std::vector<uint8_t> p = build_icc_profile();
    // The XYZ-to-ProPhoto matrix the TIFF writer applies.
    const double m[3][3] = {{1.3459433, -0.2556075, -0.0511118},
                            {-0.5445989, 1.5081673, 0.0205351},
                            {0.0, 0.0, 1.2118129}};
    double columns[3][3]; // columns[c] = XYZ of primary c
    for (int c = 0; c < 3; ++c)
        for (int k = 0; k < 3; ++k)
            columns[c][k] = s15f16(p, 376 + 20 * c + 4 * k);
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) {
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
    const uint16_t white[3] = {65535, 65535, 65535};
    cmsCIEXYZ out{};
    cmsDoTransform(t, white, &out, 1);
    // D50 as the profile stores it (s15Fixed16), within Little CMS's 16-bit pipeline.
    EXPECT_NEAR(out.X, 0.9642, 2e-3);
    EXPECT_NEAR(out.Y, 1.0, 2e-3);
    EXPECT_NEAR(out.Z, 0.8249, 2e-3);
    char description[64] = {};
    cmsGetProfileInfoASCII(rgb, cmsInfoDescription, "en", "US", description, sizeof description);
    EXPECT_STREQ(description, "Orbelune ProPhoto RGB");
    cmsDeleteTransform(t);
    cmsCloseProfile(xyz);
    cmsCloseProfile(rgb);
}
