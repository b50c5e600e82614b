#pragma once

// The XMP packet embedded in exported panoramas: the GPano properties that make viewers show the
// image as a full equirectangular sphere, and how it was made under the program's own namespace
// (prefix "orb"). The text is byte-exact: 42 lines joined by "\n", no line feed after the last.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/records.h"
#include "protocol/render_params.h"

// The namespace URI bound to the prefix "orb"; written only in the xmlns:orb line.
inline constexpr std::string_view kOrbNamespaceUri = "https://ns.orbelune.app/stitcher/1.0/";

// Replaces & < > " ' by their entities (ampersands first, so nothing is escaped twice) and drops
// the control characters below U+0020 other than tab, line feed and carriage return, which XML
// cannot carry at all.
std::string xml_escape(std::string_view text);
std::vector<std::string> escape_source_names(std::span<const std::string> sources);

// Fixed-point text of a 32-bit float with `decimals` places: nearest decimal, an exact half to
// the even digit, no exponent, the minus sign kept when the digits round to zero ("-0.0").
std::string format_fixed(float value, int decimals);

// sources: the UP and DOWN paths as the request gave them. Never fails; values are not checked.
std::string build_xmp_packet(uint32_t width, uint32_t height, std::span<const std::string> sources,
                             const StitchSettings& settings, const RenderParams& params);
