/*
 * Builds the packet by appending to one string from top to bottom, so the order of the calls is
 * the order of the text. Free text is escaped before it reaches the attribute writer, which copies
 * values as they come, while numbers go through std::to_string or the fixed-point formatter.
 * Source names are escaped one by one and then joined. No state is kept between calls.
 */
#include "export/xmp_packet.h"

#include <algorithm>
#include <cstdio>

#include "protocol/stitch_ids.h"

namespace {

constexpr std::string_view kRdfNamespaceUri = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
constexpr std::string_view kGPanoNamespaceUri = "http://ns.google.com/photos/1.0/panorama/";
constexpr std::string_view kDublinCoreNamespaceUri = "http://purl.org/dc/elements/1.1/";

// One attribute line of the rdf:Description element (three spaces of indent).
void attribute(std::string& out, std::string_view name, std::string_view value) {
    out += "\n   ";
    out += name;
    out += "=\"";
    // Copied verbatim: a caller with free text must escape it first, or a quote in it would end
    // the attribute early.
    out += value;
    out += '"';
}

} // namespace

// Looks at each input character once and never rescans what it wrote, so the text "&amp;" comes
// out as "&amp;amp;".
std::string xml_escape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&apos;";
            break;
        case '\t':
        case '\n':
        case '\r':
            out += c;
            break;
        default:
            // The cast matters where char is signed: UTF-8 bytes from 0x80 up would otherwise
            // compare as negative and be dropped with the control characters.
            if (static_cast<unsigned char>(c) >= 0x20) out += c;
            break;
        }
    }
    return out;
}

// Keeps order and count, so an empty name stays as an empty entry.
std::vector<std::string> escape_source_names(std::span<const std::string> sources) {
    std::vector<std::string> out;
    out.reserve(sources.size());
    for (const std::string& s : sources)
        out.push_back(xml_escape(s));
    return out;
}

std::string format_fixed(float value, int decimals) {
    // glibc prints the float's exact binary value rounded half to even, and keeps the sign of a
    // negative value that rounds to zero: both exactly what the packet needs.
    char buffer[64];
    // Cuts text that does not fit. The largest float has 39 digits before the point, so with a
    // sign and two decimals it needs 44 bytes including the terminator.
    std::snprintf(buffer, sizeof buffer, "%.*f", decimals, static_cast<double>(value));
    return buffer;
}

std::string build_xmp_packet(uint32_t width, uint32_t height, std::span<const std::string> sources,
                             const StitchSettings& settings, const RenderParams& params) {
    const ColorAdjustments& c = settings.color;
    std::string joined;
    const std::vector<std::string> names = escape_source_names(sources);
    for (size_t i = 0; i < names.size(); ++i) {
        // Goes by index rather than by whether the joined text is empty, so "" and "b" give "; b".
        if (i > 0) joined += "; ";
        joined += names[i];
    }
    const std::string w = std::to_string(width);
    const std::string h = std::to_string(height);
    // Sums and clamps in single precision, before formatting.
    const float resolved_clarity = std::clamp(c.clarity + params.clarity, -100.0f, 100.0f);
    const float resolved_sharpening = std::clamp(c.sharpening + params.sharpening, 0.0f, 100.0f);
    // For example, 1.667 from the profile plus 20 from the user gives 21.667, written as "21.7".
    const float resolved_noise =
        std::clamp(params.noise_reduction + c.noiseReduction, 0.0f, 100.0f);

    std::string out = "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>\n"
                      "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n"
                      " <rdf:RDF xmlns:rdf=\"";
    out += kRdfNamespaceUri;
    // The Description tag stays open here; every attribute line lands inside it until the "/>"
    // after dc:format.
    out += "\">\n  <rdf:Description rdf:about=\"\"";
    attribute(out, "xmlns:GPano", kGPanoNamespaceUri);
    attribute(out, "xmlns:dc", kDublinCoreNamespaceUri);
    attribute(out, "xmlns:orb", kOrbNamespaceUri);
    attribute(out, "GPano:ProjectionType", "equirectangular");
    attribute(out, "GPano:UsePanoramaViewer", "True");
    attribute(out, "GPano:FullPanoWidthPixels", w);
    attribute(out, "GPano:FullPanoHeightPixels", h);
    // The cropped area equals the full size at offset 0,0, which declares that the image covers
    // the whole sphere.
    attribute(out, "GPano:CroppedAreaImageWidthPixels", w);
    attribute(out, "GPano:CroppedAreaImageHeightPixels", h);
    attribute(out, "GPano:CroppedAreaLeftPixels", "0");
    attribute(out, "GPano:CroppedAreaTopPixels", "0");
    attribute(out, "orb:Preset", xml_escape(settings.presetId));
    attribute(out, "orb:PresetVersion", std::to_string(settings.presetVersion));
    // Already escaped name by name; a second pass would turn "&apos;" into "&amp;apos;".
    attribute(out, "orb:Sources", joined);
    attribute(out, "orb:ColorVersion", std::to_string(c.version));
    attribute(out, "orb:ToneTransformVersion", "1");
    attribute(out, "orb:DetailTransformVersion", "1");
    attribute(out, "orb:RenderProfile",
              params.natural ? kNaturalRenderProfileId : kNeutralRenderProfileId);
    // The one amount with two decimals: -0.125 is written as "-0.12".
    attribute(out, "orb:AppliedBaseExposureEV", format_fixed(params.base_exposure_ev, 2));
    attribute(out, "orb:ExposureEV", format_fixed(c.exposureEv, 1));
    attribute(out, "orb:Brightness", format_fixed(c.brightness, 1));
    attribute(out, "orb:Contrast", format_fixed(c.contrast, 1));
    attribute(out, "orb:Highlights", format_fixed(c.highlights, 1));
    attribute(out, "orb:Shadows", format_fixed(c.shadows, 1));
    attribute(out, "orb:Saturation", format_fixed(c.saturation, 1));
    attribute(out, "orb:Vibrance", format_fixed(c.vibrance, 1));
    attribute(out, "orb:Warmth", format_fixed(c.warmth, 1));
    attribute(out, "orb:Tint", format_fixed(c.tint, 1));
    // From here the user's own amounts, neither summed nor clamped; the Resolved lines below add
    // the profile's share.
    attribute(out, "orb:Clarity", format_fixed(c.clarity, 1));
    attribute(out, "orb:Sharpening", format_fixed(c.sharpening, 1));
    attribute(out, "orb:NoiseReduction", format_fixed(c.noiseReduction, 1));
    attribute(out, "orb:ResolvedClarity", format_fixed(resolved_clarity, 1));
    attribute(out, "orb:ResolvedSharpening", format_fixed(resolved_sharpening, 1));
    attribute(out, "orb:ResolvedNoiseReduction", format_fixed(resolved_noise, 1));
    // Brings the line feeds to 41: 3 in the opening, 34 from the attribute calls and 4 here.
    out += "\n   dc:format=\"image/equirectangular\"/>\n"
           " </rdf:RDF>\n"
           "</x:xmpmeta>\n"
           "<?xpacket end=\"w\"?>";
    return out;
}
