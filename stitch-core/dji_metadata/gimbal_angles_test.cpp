/*
 * Checks the gimbal angle reader in two stages: first the parsers, on packet text held in memory,
 * then the file reader, on files written to a scratch folder. Fixture builders supply the JPEGs
 * and the DNG where a well-formed container is wanted; the bytes are spelled out where a single
 * field of the structure decides the outcome.
 */
#include "dji_metadata/gimbal_angles.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/sample_files.h"

namespace {

std::string packet_with(const std::vector<XmpProperty>& props, XmpForm form) {
    return dji_xmp_packet(props, form);
}

TEST(DjiXmpNumber, ReadsAttributeAndElementForms) {
    struct Case {
        const char* name;
        std::string packet;
        std::optional<float> expected;
    };
    const std::string a = "drone-dji:GimbalRollDegree=";
    // Values are compared exactly, which suits infinity but could not work for NaN, since NaN is
    // not equal to itself. Numbers beyond the range of float are no parse error: 1e-400 gives 0. A
    // space inside the quotes refuses an attribute, while the element form is trimmed, Unicode
    // white space included.
    const Case cases[] = {
        {"signed attribute", a + "\"+12.30\"", 12.3f},
        {"negative attribute", a + "\"-0.50\"", -0.5f},
        {"exponent", a + "\"12.5e0\"", 12.5f},
        {"leading space in attribute", a + "\" 1.0\"", std::nullopt},
        {"trailing space in attribute", a + "\"1.0 \"", std::nullopt},
        {"missing closing quote", a + "\"1.0", std::nullopt},
        {"double sign", a + "\"+-1\"", std::nullopt},
        {"sign alone", a + "\"+\"", std::nullopt},
        {"empty", a + "\"\"", std::nullopt},
        {"words for infinity parse", a + "\"inf\"", INFINITY},
        {"element with white space",
         "<drone-dji:GimbalRollDegree>\n  -3.25\t</drone-dji:GimbalRollDegree>", -3.25f},
        {"element padded with Unicode white space",
         "<drone-dji:GimbalRollDegree>\u00a0 1.5\u3000</drone-dji:GimbalRollDegree>", 1.5f},
        {"underflow reads as zero", a + "\"1e-400\"", 0.0f},
        {"overflow reads as infinity", a + "\"-1e400\"", -INFINITY},
        {"element without closing tag", "<drone-dji:GimbalRollDegree> 1 ", std::nullopt},
        {"bad attribute does not fall back to the element",
         a + "\"x\" <drone-dji:GimbalRollDegree>1</drone-dji:GimbalRollDegree>", std::nullopt},
        {"other prefix is not read", "dji:GimbalRollDegree=\"1\"", std::nullopt},
        {"space before equals is not the attribute form", "drone-dji:GimbalRollDegree = \"1\"",
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(read_dji_xmp_number(c.packet, "GimbalRollDegree"), c.expected);
    }
}

TEST(DjiXmpNumber, TripleStopsAtTheFirstMissingValue) {
    const auto full = read_dji_angle_triple(
        packet_with(gimbal_properties(12.3f, -0.5f, 0.2f), XmpForm::Elements), "Gimbal");
    ASSERT_TRUE(full);
    EXPECT_FLOAT_EQ(full->yaw, 12.3f);
    EXPECT_FLOAT_EQ(full->pitch, -0.5f);
    EXPECT_FLOAT_EQ(full->roll, 0.2f);
    // Yaw and roll are valid here, so only the absent pitch can be the reason for getting no
    // triple.
    const std::string no_pitch = packet_with(
        {{"GimbalYawDegree", "+1.00"}, {"GimbalRollDegree", "+2.00"}}, XmpForm::Attributes);
    EXPECT_FALSE(read_dji_angle_triple(no_pitch, "Gimbal"));
    // The flight angles use another prefix and are not the gimbal's.
    const std::string flight = packet_with({{"FlightYawDegree", "+1.00"},
                                            {"FlightPitchDegree", "+2.00"},
                                            {"FlightRollDegree", "+3.00"}},
                                           XmpForm::Attributes);
    EXPECT_FALSE(read_dji_angle_triple(flight, "Gimbal"));
    // The same packet read with its own prefix gives angles, so the refusal above comes from the
    // prefix alone.
    EXPECT_TRUE(read_dji_angle_triple(flight, "Flight"));
}

TEST(DjiXmpNumber, GimbalMarker) {
    EXPECT_TRUE(contains_gimbal_marker("xx drone-dji:GimbalPitchDegree=\"1\""));
    EXPECT_FALSE(contains_gimbal_marker("drone-dji:GimbalYawDegree=\"1\""));
    EXPECT_FALSE(contains_gimbal_marker(""));
}

// GoogleTest builds a fresh fixture object for each test, so tests do not share dir. jpeg()
// returns the path to hand to the reader.
class GimbalFiles : public ::testing::Test {
  protected:
    ScratchDir dir;

    std::string jpeg(const std::string& name, const std::string& xmp) {
        // The fixture only points at these pixels, so px has to live until encode_fixture_jpeg has
        // returned.
        const std::vector<uint8_t> px = flat_rgb8(16, 16, 90, 120, 200);
        JpegFixture f;
        f.pixels = Rgb8View{px.data(), 16, 16};
        f.xmp = xmp;
        auto bytes = encode_fixture_jpeg(f);
        EXPECT_TRUE(bytes) << bytes.error();
        return dir.write(name, *bytes);
    }
};

TEST_F(GimbalFiles, JpegWithExifFirstThenXmp) {
    const std::string attrs =
        jpeg("a.JPG", dji_xmp_packet(gimbal_properties(12.3f, -0.5f, 0.2f), XmpForm::Attributes));
    const std::string elems = jpeg(
        "e.jpg", dji_xmp_packet(gimbal_properties(-170.0f, -90.0f, 179.8f), XmpForm::Elements));
    const auto a = read_gimbal_angles(attrs);
    ASSERT_TRUE(a);
    EXPECT_FLOAT_EQ(a->yaw, 12.3f);
    EXPECT_FLOAT_EQ(a->pitch, -0.5f);
    EXPECT_FLOAT_EQ(a->roll, 0.2f);
    const auto e = read_gimbal_angles(elems);
    ASSERT_TRUE(e);
    EXPECT_FLOAT_EQ(e->pitch, -90.0f);
    EXPECT_FLOAT_EQ(e->roll, 179.8f);
    // The payload keeps its namespace signature.
    const auto payload = find_xmp_in_jpeg(attrs);
    ASSERT_TRUE(payload);
    EXPECT_EQ(std::string(payload->begin(), payload->begin() + 28), "http://ns.adobe.com/xap/1.0/");
    // A JPEG starts with FF D8, not a TIFF byte order mark, so the angles above came from the APP1
    // walk.
    EXPECT_FALSE(find_xmp_in_tiff(attrs));
}

TEST_F(GimbalFiles, RangeAndCompleteness) {
    struct Case {
        const char* name;
        std::vector<XmpProperty> props;
        bool found;
    };
    // The bound is inclusive: -360 passes and 400 does not. NaN and infinity parse as floats, so
    // the reader itself has to refuse them; NaN needs a finiteness test, because a comparison such
    // as |v| > 360 is false for it. An empty pitch counts as missing, not as 0.
    const Case cases[] = {
        {"roll above 360",
         {{"GimbalYawDegree", "0"}, {"GimbalPitchDegree", "0"}, {"GimbalRollDegree", "400"}},
         false},
        {"minus 360 accepted",
         {{"GimbalYawDegree", "-360"}, {"GimbalPitchDegree", "0"}, {"GimbalRollDegree", "0"}},
         true},
        {"not a number",
         {{"GimbalYawDegree", "nan"}, {"GimbalPitchDegree", "0"}, {"GimbalRollDegree", "0"}},
         false},
        {"infinite",
         {{"GimbalYawDegree", "0"}, {"GimbalPitchDegree", "-inf"}, {"GimbalRollDegree", "0"}},
         false},
        {"empty pitch",
         {{"GimbalYawDegree", "0"}, {"GimbalPitchDegree", ""}, {"GimbalRollDegree", "0"}},
         false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path =
            jpeg("r" + std::to_string(n++) + ".jpg", dji_xmp_packet(c.props, XmpForm::Attributes));
        EXPECT_EQ(read_gimbal_angles(path).has_value(), c.found);
    }
}

TEST_F(GimbalFiles, DngPacketInIfd0) {
    DngFixture f;
    f.width = f.height = 32;
    f.cfa.assign(32 * 32, 1000);
    f.xmp = dji_xmp_packet(gimbal_properties(1.0f, -2.5f, 3.0f), XmpForm::Attributes);
    auto bytes = build_fixture_dng(f);
    ASSERT_TRUE(bytes);
    // Named .jpg on purpose: the extension plays no part.
    const auto angles = read_gimbal_angles(dir.write("dng_named.jpg", *bytes));
    ASSERT_TRUE(angles);
    EXPECT_FLOAT_EQ(angles->pitch, -2.5f);
    EXPECT_FLOAT_EQ(angles->roll, 3.0f);
}

// Hand-built TIFFs: big-endian with a 3-byte inline packet, and one whose packet is only in a
// sub-IFD.
TEST_F(GimbalFiles, TiffStructures) {
    // Three bytes fit into the entry's 4-byte value field, so the field holds the packet itself
    // and not an offset. The fourth byte is padding and must not appear in the result.
    const std::vector<uint8_t> big_endian_inline = {
        'M',  'M',  0, 42, 0, 0, 0, 8,                   // header, IFD0 at 8
        0,    1,                                         // one entry
        0x02, 0xBC, 0, 7,  0, 0, 0, 3, 'a', 'b', 'c', 0, // tag 700, UNDEFINED, count 3, inline
        0,    0,    0, 0};
    const auto inline_packet = find_xmp_in_tiff(dir.write("mm.tif", big_endian_inline));
    ASSERT_TRUE(inline_packet);
    EXPECT_EQ(std::string(inline_packet->begin(), inline_packet->end()), "abc");

    std::vector<uint8_t> wrong_type = big_endian_inline;
    // The entry starts at byte 10 and its big-endian type is in bytes 12 and 13, so this changes
    // the type from 7 to 3 and nothing else.
    wrong_type[13] = 3; // SHORT
    EXPECT_FALSE(find_xmp_in_tiff(dir.write("short.tif", wrong_type)));

    const std::string marker = "drone-dji:GimbalYawDegree=\"1\" drone-dji:GimbalPitchDegree=\"2\" "
                               "drone-dji:GimbalRollDegree=\"3\"";
    // IFD0 takes bytes 8 to 25 (count 2, entry 12, next offset 4), the sub-IFD 26 to 43, and the
    // packet starts at 44; another entry would shift both offsets. The packet's length is written
    // as one byte followed by three zeros, so the text has to stay under 256 bytes; it has 92.
    std::vector<uint8_t> sub_ifd = {'I', 'I', 42,   0,    8, 0, 0,
                                    0, // IFD0 at 8
                                    1,   0,   0x4A, 0x01, 4, 0, 1,
                                    0,   0,   0,    26,   0, 0, 0, // SubIFDs (330) -> 26
                                    0,   0,   0,    0,             // no next IFD
                                    1,   0,   0xBC, 0x02, 2, 0, static_cast<uint8_t>(marker.size()),
                                    0,   0,   0,    44,   0, 0, 0,
                                    0,   0,   0,    0};
    sub_ifd.insert(sub_ifd.end(), marker.begin(), marker.end());
    const std::string sub_path = dir.write("sub.dng", sub_ifd);
    // The packet text is complete and would give angles; it stays unfound because the search does
    // not leave IFD0.
    EXPECT_FALSE(find_xmp_in_tiff(sub_path));
    EXPECT_FALSE(read_gimbal_angles(sub_path));

    // 43 is the version number of BigTIFF, and "IM" is neither of the two byte order marks.
    EXPECT_FALSE(find_xmp_in_tiff(dir.write("bigtiff.tif", {'I', 'I', 43, 0, 8, 0, 0, 0})));
    EXPECT_FALSE(find_xmp_in_tiff(dir.write("mixed.tif", {'I', 'M', 42, 0, 8, 0, 0, 0})));
}

TEST_F(GimbalFiles, UnreadableFilesGiveNothing) {
    const std::string packet = "drone-dji:GimbalYawDegree=\"1\" drone-dji:GimbalPitchDegree=\"2\" "
                               "drone-dji:GimbalRollDegree=\"3\"";
    // XMP-like bytes after SOS are image data and never read.
    std::vector<uint8_t> after_sos = {0xFF, 0xD8, 0xFF, 0xDA, 0x00, 0x02};
    after_sos.insert(after_sos.end(), packet.begin(), packet.end());
    // An APP1 whose length runs past the end of the file.
    std::vector<uint8_t> cut_app1 = {0xFF, 0xD8, 0xFF, 0xE1, 0x10, 0x00};
    cut_app1.insert(cut_app1.end(), packet.begin(), packet.end());
    EXPECT_FALSE(read_gimbal_angles(dir.write("sos.jpg", after_sos)));
    EXPECT_FALSE(read_gimbal_angles(dir.write("cut.jpg", cut_app1)));
    EXPECT_FALSE(read_gimbal_angles(dir.write("empty.jpg", {})));
    EXPECT_FALSE(read_gimbal_angles(dir.file("missing.jpg")));
    // The explicit length of 7 keeps the zero byte in the string; as a C string the path would end
    // after "a".
    EXPECT_FALSE(read_gimbal_angles(std::string("a\0b.jpg", 7)));
    // A FIFO nobody writes to gives nothing at once instead of blocking the reader.
    ASSERT_EQ(::mkfifo(dir.file("fifo.jpg").c_str(), 0600), 0);
    // Opening a FIFO for reading normally waits for a writer, so a blocking open would show up as
    // a hang here, not as a failed expectation.
    EXPECT_FALSE(read_gimbal_angles(dir.file("fifo.jpg")));
}

} // namespace
