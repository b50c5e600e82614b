#include "export/icc_profile.h"

#include <array>
#include <cstring>
#include <string_view>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kHeaderSize = 128;
constexpr uint32_t kTagCount = 9;
constexpr size_t kTagTableEnd = kHeaderSize + 4 + kTagCount * 12; // 240
constexpr std::string_view kDescription = "Orbelune ProPhoto RGB";
constexpr std::string_view kCopyright = "Copyright Orbelune. No restrictions on use.";

void put_u32(Bytes& out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out.push_back(static_cast<uint8_t>(v >> shift));
}

void put_text(Bytes& out, std::string_view text) {
    out.insert(out.end(), text.begin(), text.end());
}

void set_u32(Bytes& out, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        out[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

void set_text(Bytes& out, size_t at, std::string_view text) {
    std::memcpy(out.data() + at, text.data(), text.size());
}

// Type signature and the four reserved zero bytes every tag type starts with.
Bytes tag_start(std::string_view type) {
    Bytes b;
    put_text(b, type);
    put_u32(b, 0);
    return b;
}

// s15Fixed16 values, already rounded; the primaries are ProPhoto's, Bradford-adapted to D50.
Bytes xyz_tag(uint32_t x, uint32_t y, uint32_t z) {
    Bytes b = tag_start("XYZ ");
    put_u32(b, x);
    put_u32(b, y);
    put_u32(b, z);
    return b;
}

// parametricCurveType, function 0 (Y = X^g): an exact 1.8 in s15Fixed16 (0x0001CCCD). A
// one-entry 'curv' could only say 1.80078125 (u8Fixed8), 0.08 % off the samples' own encoding.
Bytes curve_tag() {
    Bytes b = tag_start("para");
    b.insert(b.end(), {0, 0, 0, 0}); // function type 0, then two reserved bytes
    put_u32(b, 0x0001CCCD);
    return b;
}

// multiLocalizedUnicodeType with one en-US record, the only text type ICC version 4 knows.
// The texts are ASCII, so UTF-16BE is a zero byte before each character.
Bytes mluc_tag(std::string_view text) {
    constexpr uint32_t kRecordSize = 12;
    constexpr uint32_t kTextOffset = 16 + kRecordSize;
    Bytes b = tag_start("mluc");
    put_u32(b, 1);
    put_u32(b, kRecordSize);
    put_text(b, "enUS");
    put_u32(b, static_cast<uint32_t>(2 * text.size()));
    put_u32(b, kTextOffset);
    for (char c : text) {
        b.push_back(0);
        b.push_back(static_cast<uint8_t>(c));
    }
    return b;
}

} // namespace

std::vector<uint8_t> build_icc_profile() {
    const std::array<std::pair<std::string_view, Bytes>, kTagCount> tags = {{
        {"desc", mluc_tag(kDescription)},
        {"cprt", mluc_tag(kCopyright)},
        {"wtpt", xyz_tag(0xF6D6, 0x10000, 0xD32D)},
        {"rXYZ", xyz_tag(0xCC34, 0x49BD, 0x0000)},
        {"gXYZ", xyz_tag(0x229C, 0xB63D, 0x0000)},
        {"bXYZ", xyz_tag(0x0807, 0x0006, 0xD341)},
        {"rTRC", curve_tag()},
        {"gTRC", curve_tag()},
        {"bTRC", curve_tag()},
    }};

    Bytes out(kTagTableEnd, 0);
    set_text(out, 4, "orbl");
    out[8] = 0x04; // version 4.3
    out[9] = 0x30;
    set_text(out, 12, "mntr");
    set_text(out, 16, "RGB ");
    set_text(out, 20, "XYZ ");
    set_text(out, 36, "acsp");
    set_text(out, 40, "APPL");
    set_u32(out, 68, 0xF6D6); // D50 illuminant of the connection space
    set_u32(out, 72, 0x10000);
    set_u32(out, 76, 0xD32D);
    set_text(out, 80, "orbl");
    set_u32(out, kHeaderSize, kTagCount);

    size_t entry = kHeaderSize + 4;
    for (const auto& [signature, data] : tags) {
        // Tag data starts on 4-byte boundaries.
        while (out.size() % 4 != 0)
            out.push_back(0);
        set_text(out, entry, signature);
        set_u32(out, entry + 4, static_cast<uint32_t>(out.size()));
        set_u32(out, entry + 8, static_cast<uint32_t>(data.size()));
        out.insert(out.end(), data.begin(), data.end());
        entry += 12;
    }
    set_u32(out, 0, static_cast<uint32_t>(out.size()));
    return out;
}
