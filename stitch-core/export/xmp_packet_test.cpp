/*
 * Checks the packet as text. One test compares a whole packet with a golden copy, built from
 * fixtures whose values hit rounding ties, clamps and characters that need escaping. The others
 * look for single lines in smaller packets, or call the formatter and the escaper directly with
 * tables of cases. A change to the order, spacing or wording of the packet has to be made in the
 * golden text too.
 */
#include "export/xmp_packet.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

// Leaves the colour version at its default, which the golden text expects to be 2.
StitchSettings graded_settings() {
    StitchSettings s;
    s.presetId = "Dusk & <Coast>";
    s.presetVersion = 3;
    ColorAdjustments& c = s.color;
    c.exposureEv = 0.5f;
    c.brightness = -12.25f; // an exact half: goes to the even digit
    c.contrast = 10.0f;
    c.highlights = -40.0f;
    c.shadows = 35.5f;
    c.saturation = 5.0f;
    c.vibrance = 0.0f;
    c.warmth = -3.0f;
    c.tint = 1.05f; // stored just below 1.05
    // With the profile's 15 this sums to 110, so the resolved value shows the upper clamp at
    // 100.0.
    c.clarity = 95.0f;
    c.sharpening = -30.0f;
    c.noiseReduction = 20.0f;
    return s;
}

RenderParams natural_params() {
    RenderParams p;
    // An exact tie at two decimals, rounded to the even digit: "-0.12".
    p.base_exposure_ev = -0.125f;
    p.iso = 150.0f;
    // The packet does not read the two offsets or the ISO: orb:Saturation stays at the user's 5.0
    // and orb:Vibrance at 0.0.
    p.saturation_offset = 4.0f;
    p.vibrance_offset = 12.0f;
    p.clarity = 15.0f;
    p.sharpening = 25.0f;
    // About 1.667; with the user's 20 the resolved noise reduction prints as 21.7.
    p.noise_reduction = 50.0f / 300.0f * 10.0f;
    p.natural = true;
    return p;
}

// Raw strings keep the backslashes literal. The apostrophe makes the escaping of paths visible in
// the golden text, while backslashes pass unchanged.
const std::string kSources[] = {R"(C:\Trip's photos\x_UP.DNG)", R"(C:\Trip's photos\x_DOWN.DNG)"};

} // namespace

TEST(XmpPacket, EqualsGoldenText) {
    // The first line is an ordinary literal because the hex escapes of the byte order mark would
    // not be interpreted in the raw literal that follows.
    const std::string golden =
        "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
        R"(<x:xmpmeta xmlns:x="adobe:ns:meta/">
 <rdf:RDF xmlns:rdf="http://www.w3.org/1999/02/22-rdf-syntax-ns#">
  <rdf:Description rdf:about=""
   xmlns:GPano="http://ns.google.com/photos/1.0/panorama/"
   xmlns:dc="http://purl.org/dc/elements/1.1/"
   xmlns:orb="https://ns.orbelune.app/stitcher/1.0/"
   GPano:ProjectionType="equirectangular"
   GPano:UsePanoramaViewer="True"
   GPano:FullPanoWidthPixels="12000"
   GPano:FullPanoHeightPixels="6000"
   GPano:CroppedAreaImageWidthPixels="12000"
   GPano:CroppedAreaImageHeightPixels="6000"
   GPano:CroppedAreaLeftPixels="0"
   GPano:CroppedAreaTopPixels="0"
   orb:Preset="Dusk &amp; &lt;Coast&gt;"
   orb:PresetVersion="3"
   orb:Sources="C:\Trip&apos;s photos\x_UP.DNG; C:\Trip&apos;s photos\x_DOWN.DNG"
   orb:ColorVersion="2"
   orb:ToneTransformVersion="1"
   orb:DetailTransformVersion="1"
   orb:RenderProfile="dji-avata360-natural-v1"
   orb:AppliedBaseExposureEV="-0.12"
   orb:ExposureEV="0.5"
   orb:Brightness="-12.2"
   orb:Contrast="10.0"
   orb:Highlights="-40.0"
   orb:Shadows="35.5"
   orb:Saturation="5.0"
   orb:Vibrance="0.0"
   orb:Warmth="-3.0"
   orb:Tint="1.0"
   orb:Clarity="95.0"
   orb:Sharpening="-30.0"
   orb:NoiseReduction="20.0"
   orb:ResolvedClarity="100.0"
   orb:ResolvedSharpening="0.0"
   orb:ResolvedNoiseReduction="21.7"
   dc:format="image/equirectangular"/>
 </rdf:RDF>
</x:xmpmeta>
<?xpacket end="w"?>)";
    const std::string packet =
        build_xmp_packet(12000, 6000, kSources, graded_settings(), natural_params());
    EXPECT_EQ(packet, golden);
    EXPECT_EQ(std::count(packet.begin(), packet.end(), '\n'), 41); // 42 lines, none after the last
}

// Default params add nothing, so clarity resolves to the user's 95.0 where the golden packet has
// 100.0.
TEST(XmpPacket, NeutralProfileResolvesUserAmountsAlone) {
    const std::string packet =
        build_xmp_packet(64, 32, kSources, graded_settings(), RenderParams{});
    // Each text runs from the indent to the line feed, so a longer value or a missing line break
    // does not match.
    for (const char* line :
         {"   orb:RenderProfile=\"neutral-v1\"\n", "   orb:AppliedBaseExposureEV=\"0.00\"\n",
          "   orb:ResolvedClarity=\"95.0\"\n", "   orb:ResolvedSharpening=\"0.0\"\n",
          "   orb:ResolvedNoiseReduction=\"20.0\"\n"}) {
        SCOPED_TRACE(line);
        EXPECT_NE(packet.find(line), std::string::npos);
    }
}

TEST(XmpPacket, SourcesJoinKeepsEmptyNames) {
    // The separator stands between entries even when they are empty: two empty names give "; ",
    // and a single name gets none.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"", "b"}, "   orb:Sources=\"; b\"\n"},
        {{"", ""}, "   orb:Sources=\"; \"\n"},
        {{"a&b"}, "   orb:Sources=\"a&amp;b\"\n"},
    };
    for (const auto& [sources, line] : cases) {
        const std::string packet =
            build_xmp_packet(64, 32, sources, graded_settings(), RenderParams{});
        EXPECT_NE(packet.find(line), std::string::npos) << line;
    }
}

TEST(XmpPacket, FormatsFixedPointHalfToEven) {
    struct Case {
        float value;
        int decimals;
        const char* expected;
    };
    // 0.125 and 0.375 are exact in binary and so real ties, going to 0.12 and 0.38. 0.7f is not
    // exact and simply rounds to the nearest, 0.70.
    const Case cases[] = {
        {0.7f, 2, "0.70"},    {-0.125f, 2, "-0.12"}, {0.125f, 2, "0.12"}, {0.375f, 2, "0.38"},
        {-0.04f, 1, "-0.0"},  {0.25f, 1, "0.2"},     {0.75f, 1, "0.8"},   {-30.0f, 1, "-30.0"},
        {100.0f, 1, "100.0"}, {5.0f, 2, "5.00"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(format_fixed(c.value, c.decimals), c.expected);
    }
}

TEST(XmpPacket, EscapesMarkupAndDropsWhatXmlCannotCarry) {
    struct Case {
        const char* name;
        // A std::string rather than a char pointer, so that an input can hold a zero byte.
        std::string input;
        std::string expected;
    };
    // The control character input is split into pieces because "\x01b" would be read as one longer
    // hex escape. Its length of 7 is given explicitly, as the zero byte would otherwise end the
    // string after "c".
    const Case cases[] = {
        {"all five specials", "&<>\"'", "&amp;&lt;&gt;&quot;&apos;"},
        {"ampersand first, never twice", "&amp;", "&amp;amp;"},
        {"control characters dropped",
         std::string("a\x01"
                     "b\x1f"
                     "c\0d",
                     7),
         "abcd"},
        {"tab, line feed, carriage return kept", "a\tb\nc\rd", "a\tb\nc\rd"},
        {"UTF-8 untouched", "Caf\xC3\xA9 \xE2\x80\x94", "Caf\xC3\xA9 \xE2\x80\x94"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(xml_escape(c.input), c.expected);
    }
    const std::string names[] = {"a'b", "c&d"};
    // The parentheses around the vector keep the macro from splitting its arguments at the comma
    // inside the braces.
    EXPECT_EQ(escape_source_names(names), (std::vector<std::string>{"a&apos;b", "c&amp;d"}));
}
