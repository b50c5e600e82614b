#include "native/decode_bridge.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <jerror.h>
#include <jpeglib.h>
#include <libraw/libraw.h>
#include <turbojpeg.h>

#include "native/dng_pixel_checks.h"
#include "native/jpeg_markers.h"

namespace {

// A decode larger than this is answered with an error rather than an out-of-memory kill: 2^28
// pixels (16384 x 16384) is already 3 GiB of float RGB downstream.
constexpr uint64_t kMaxJpegPixels = uint64_t{1} << 28;

// LibRaw leaves this marker in BaselineExposure when the file has no such tag.
constexpr float kLibRawNoBaselineExposure = -999.0f;

// LibRaw turns its own failures into codes; what can still escape it is an allocation failure.
constexpr const char* kLibRawOutOfMemory = "Out of memory while reading the DNG";

constexpr const char* kPixelDataMissing = "DNG pixel data is missing, truncated or corrupt";

// Valid layouts this LibRaw reads as garbage without an error (read_as_laid_out).
constexpr const char* kLayoutUnreadable =
    "DNG pixel data in this layout cannot be read by this LibRaw";

// Every code this LibRaw returns lies in [LIBRAW_MEMPOOL_OVERFLOW, 0], beside ENOMEM from its
// image copy; the bridge's own memory code must be none of them.
static_assert(BRIDGE_OUT_OF_MEMORY < LIBRAW_MEMPOOL_OVERFLOW && BRIDGE_OUT_OF_MEMORY != ENOMEM);

void put_message(char* err, size_t err_len, const char* text) {
    if (err == nullptr || err_len == 0) return;
    std::snprintf(err, err_len, "%s", text);
}

void put_turbojpeg_message(char* err, size_t err_len, tjhandle handle) {
    const char* text = tjGetErrorStr2(handle);
    put_message(err, err_len,
                (text != nullptr && *text != '\0') ? text : "Unknown libjpeg-turbo error");
}

void put_libraw_message(char* err, size_t err_len, int code) {
    put_message(err, err_len, libraw_strerror(code));
}

// libjpeg's own allocation failure reaches us only as its message text.
bool turbojpeg_ran_out_of_memory(tjhandle handle) {
    const char* text = tjGetErrorStr2(handle);
    return text != nullptr && std::strstr(text, "Insufficient memory") != nullptr;
}

// A failed TurboJPEG call: its message, and the bridge's result for it.
int turbojpeg_failure(char* err, size_t err_len, tjhandle handle) {
    put_turbojpeg_message(err, err_len, handle);
    return turbojpeg_ran_out_of_memory(handle) ? BRIDGE_OUT_OF_MEMORY : -1;
}

// What developing a frame of these sizes can take at most: the raw buffer (up to four 16-bit
// samples a site), LibRaw's working image (8 bytes a pixel), its output copy and ours (6 each),
// with room for the interpolation's tiles and the rest. Sizes not yet known count as zero.
uint64_t develop_budget(const libraw_image_sizes_t& s) {
    const uint64_t raw_sites = uint64_t{s.raw_width} * s.raw_height;
    const uint64_t pixels = std::max(uint64_t{s.width} * s.height, uint64_t{s.iwidth} * s.iheight);
    return raw_sites * 8 + pixels * 26 + (uint64_t{64} << 20);
}

// A judgement after the fact on a memory failure LibRaw reported for a file of these sizes: it
// cannot tell what LibRaw asked for, only whether the memory the whole frame's development could
// take is at hand now. If it is, the request that failed was none this frame can make: the file
// asked for an implausible amount (a corrupt count or size), so it is refused as corrupt data.
// Otherwise memory really ran out, which says nothing about the file.
int libraw_memory_failure(const libraw_image_sizes_t& sizes, char* err, size_t err_len) {
    const uint64_t budget = develop_budget(sizes);
    void* probe = budget <= std::numeric_limits<size_t>::max()
                      ? std::malloc(static_cast<size_t>(budget))
                      : nullptr;
    if (probe == nullptr) {
        put_message(err, err_len, kLibRawOutOfMemory);
        return BRIDGE_OUT_OF_MEMORY;
    }
    std::free(probe);
    put_libraw_message(err, err_len, LIBRAW_DATA_ERROR);
    return LIBRAW_DATA_ERROR;
}

// LibRaw's result as the bridge's, its memory failure judged as above.
int libraw_failure(const libraw_image_sizes_t& sizes, char* err, size_t err_len, int code) {
    if (code == LIBRAW_UNSUFFICIENT_MEMORY) return libraw_memory_failure(sizes, err, err_len);
    put_libraw_message(err, err_len, code);
    return code;
}

// libjpeg's own words for scan data that ends before the frame does.
constexpr const char* kJpegDataEndsEarly = "Corrupt JPEG data: premature end of data segment";

// A frame header held in memory: its marker and its payload.
struct FrameHeader {
    uint8_t code = 0;
    std::span<const uint8_t> payload;
};

// The first frame header of a JPEG in memory, walked to as the decoder walks; nullopt when the
// scan (or the end) comes first.
std::optional<FrameHeader> first_frame_header(std::span<const uint8_t> bytes) {
    if (bytes.size() < 2 || bytes[0] != 0xFF || bytes[1] != kJpegSoi) return std::nullopt;
    JpegMemoryBytes in{bytes, 2};
    for (;;) {
        const auto marker = next_jpeg_marker(in);
        if (!marker || marker->code == kJpegSos || marker->code == kJpegEoi) return std::nullopt;
        if (!jpeg_marker_has_length(marker->code)) continue;
        if (marker->payload_length > bytes.size() - in.pos) return std::nullopt;
        if (is_jpeg_frame_marker(marker->code))
            return FrameHeader{marker->code, bytes.subspan(in.pos, marker->payload_length)};
        in.pos += marker->payload_length;
    }
}

// The fewest bytes a stream with this frame header can hold and still decode without a warning,
// or 0 where no such floor is known.
//
// The first scan codes every block of each of its components (at least one), each block with at
// least one Huffman code of at least one bit: its DC difference, and in a sequential scan also
// the end-of-block code (or, in a block without one, its last coefficient). So a Huffman stream
// needs at least 2 bits (sequential) or 1 bit (progressive) for every block of its least sampled
// component; with fewer bytes its data runs out inside the first scan, which the decoder answers
// with the end-of-data warning only after it has allocated and run through the whole frame.
// Real files stay far above this: a frame of one flat grey takes 32 bits for each 16 x 16 MCU
// at 4:2:0 with the standard tables, and still 12 (6 in a progressive file) with tables made for
// it, against the floor's 2 (1).
// Arithmetic coding can shrink a flat frame to almost nothing, and the rarer frame kinds are left
// to the decoder: they get no floor.
uint64_t jpeg_byte_floor(const FrameHeader& frame, uint64_t width, uint64_t height) {
    uint64_t bits_per_block = 0;
    if (frame.code == 0xC0 || frame.code == 0xC1) bits_per_block = 2; // sequential, Huffman
    if (frame.code == 0xC2) bits_per_block = 1;                       // progressive, Huffman
    const std::span<const uint8_t> f = frame.payload;
    if (bits_per_block == 0 || f.size() < 6) return 0;
    // Only the frame the decoder read: anything else here is for the decoder to judge.
    const JpegFrameSize size = jpeg_frame_size(f.first<5>());
    if (size.height != height || size.width != width) return 0;
    const unsigned components = f[5];
    if (components == 0 || f.size() < 6 + 3 * size_t{components}) return 0;
    unsigned h_max = 0, v_max = 0;
    for (unsigned c = 0; c < components; ++c) {
        const unsigned h = f[7 + 3 * c] >> 4, v = f[7 + 3 * c] & 0x0F;
        if (h < 1 || h > 4 || v < 1 || v > 4) return 0;
        h_max = std::max(h_max, h);
        v_max = std::max(v_max, v);
    }
    uint64_t fewest_blocks = UINT64_MAX;
    for (unsigned c = 0; c < components; ++c) {
        const unsigned h = f[7 + 3 * c] >> 4, v = f[7 + 3 * c] & 0x0F;
        const uint64_t across = (width * h + 8 * h_max - 1) / (8 * h_max);
        const uint64_t down = (height * v + 8 * v_max - 1) / (8 * v_max);
        fewest_blocks = std::min(fewest_blocks, across * down);
    }
    return (fewest_blocks * bits_per_block + 7) / 8;
}

// Whether a frame of these sizes may be decoded; false with the message written.
bool acceptable_dimensions(uint64_t w, uint64_t h, char* err, size_t err_len) {
    if (w > 0 && h > 0 && w * h <= kMaxJpegPixels) return true;
    put_message(err, err_len, "Invalid or oversized JPEG dimensions");
    return false;
}

// libjpeg's error manager for the frames decoded through libjpeg itself: it leaves by longjmp
// with libjpeg's text on an error and, as the TurboJPEG path stops on warnings, on a warning.
struct LibjpegFailure {
    jpeg_error_mgr mgr{}; // first: libjpeg hands back its address
    std::jmp_buf jump{};
    char text[JMSG_LENGTH_MAX] = {};
    bool out_of_memory = false;
};

[[noreturn]] void leave_libjpeg(j_common_ptr cinfo) {
    auto* failure = reinterpret_cast<LibjpegFailure*>(cinfo->err);
    (*cinfo->err->format_message)(cinfo, failure->text);
    failure->out_of_memory = cinfo->err->msg_code == JERR_OUT_OF_MEMORY;
    std::longjmp(failure->jump, 1);
}

void leave_libjpeg_on_warning(j_common_ptr cinfo, int level) {
    if (level < 0) leave_libjpeg(cinfo); // levels from 0 up are trace messages
}

// Where an arithmetic-coded scan's data ends before its frame does. Its decoder then takes zeros
// for data without a warning, as the coding allows: an encoder drops the zero bytes its data
// would end with, so the data of a frame whose last rows are one flat colour (a black frame, the
// dark band below a fisheye's image circle) ends rows before the frame. Data cut short is taken
// on the same way, and decodes on into garbage or into a flat continuation of rows it never held.
// So once the decoder has met a marker before its frame's last MCU row, the rows are refused as
// data that ends early when
// - a row decoded from the zeros is not the one flat colour they continue with (counted from the
//   second MCU row after the marker was met: the bits the decoder had read ahead still code the
//   rows before), or
// - the data ended in the frame's first half and the frame is not one flat colour throughout: a
//   frame declared far larger than its data.
struct ArithmeticEndCheck {
    uint32_t width = 0;
    uint32_t mcu_row_height = 0; // pixel rows of one MCU row
    uint32_t mcu_rows = 0;
    uint32_t end_mcu_rows = 0; // MCU rows decoded when the marker was seen; 0 while none was
    bool flat = true;          // every row so far is the colour of the first pixel
    std::optional<std::array<uint8_t, 3>> tail_colour;
};

// Whether every pixel of the row is `colour`: the first is, and each equals the one before it.
bool row_is(const uint8_t* row, uint32_t width, const std::array<uint8_t, 3>& colour) {
    return std::equal(colour.begin(), colour.end(), row) &&
           std::memcmp(row, row + 3, (size_t{width} - 1) * 3) == 0;
}

// Takes the rows [first, end) of `rgb` just decoded; false when they show the data ended early.
bool take_rows(ArithmeticEndCheck& check, const jpeg_decompress_struct& cinfo, const uint8_t* rgb,
               uint32_t first, uint32_t end) {
    const size_t stride = size_t{check.width} * 3;
    const std::array<uint8_t, 3> first_pixel{rgb[0], rgb[1], rgb[2]};
    for (uint32_t y = first; y < end && check.flat; ++y)
        check.flat = row_is(rgb + y * stride, check.width, first_pixel);
    // A restart marker ends its interval's data, not the frame's.
    const int marker = cinfo.unread_marker;
    const bool restart = marker >= 0xD0 && marker <= 0xD7;
    if (check.end_mcu_rows == 0 && marker != 0 && !restart && cinfo.input_iMCU_row < check.mcu_rows)
        check.end_mcu_rows = cinfo.input_iMCU_row;
    if (check.end_mcu_rows == 0) return true;
    if (2 * uint64_t{check.end_mcu_rows} <= check.mcu_rows && !check.flat) return false;
    const uint64_t tail = (uint64_t{check.end_mcu_rows} + 2) * check.mcu_row_height;
    for (uint64_t y = std::max<uint64_t>(first, tail); y < end; ++y) {
        const uint8_t* row = rgb + y * stride;
        if (!check.tail_colour) check.tail_colour = std::array<uint8_t, 3>{row[0], row[1], row[2]};
        if (!row_is(row, check.width, *check.tail_colour)) return false;
    }
    return true;
}

// The row check above follows a frame of one scan of every component without restart
// intervals. A frame in several scans (one per component, say) is taken in whole before its
// first row comes out, and with restart intervals each interval's data is a stretch of its own
// (an entropy-coded segment) that may end early while the rows go on. Such a frame is judged by
// its blocks: it is read to coefficients twice, once as it is and once with a probe (zeros, then
// bytes that are not zero) placed after each stretch's data, before the marker that ends it. A
// block that comes out differently was decoded from past the end of its stretch's data, where
// the decoder takes zeros. So, as with the rows above, the frame is refused as data that ends
// early when
// - such a block is not its stretch's one flat colour (no AC coefficient, one DC value),
// - a component's last stretch ends in the frame's first half and the component is not one flat
//   colour throughout, or
// - a component has no scan at all: the data ended before it.

// The probe's zeros reach as far as the decoder of a sound stretch may read past its data: its
// encoder drops the zero bytes the data would end with, by design up to two after the last
// symbol, and the decoder reads ahead (two zeros are too few for stretches of one block; four
// leave a margin). Its 0xFF data bytes (each stuffed) change whatever a decoder takes from there.
constexpr std::array<uint8_t, 8> kStretchEndProbe{0x00, 0x00, 0x00, 0x00, 0xFF, 0x00, 0xFF, 0x00};

// Calls at_end with where the data of each stretch ends (before the fill bytes of the marker
// that ends it) and the stretch's number in its scan, in file order, walking as the decoder
// walks; a stretch may hold no data at all (an interval that its encoder's dropped zeros code
// whole). Returns whether the stream holds more than one stretch or a first scan of fewer
// components than its frame: what the row check cannot follow.
template <class AtEnd> bool walk_stretch_ends(std::span<const uint8_t> bytes, AtEnd&& at_end) {
    JpegMemoryBytes in{bytes, 2};
    bool in_scan = false;
    uint64_t data_start = 0;
    uint64_t stretches = 0;
    uint64_t in_this_scan = 0;
    unsigned frame_components = 0;
    unsigned first_scan_components = 0;
    for (;;) {
        const auto marker = next_jpeg_marker(in);
        if (!marker) break;
        const uint8_t code = marker->code;
        if (in_scan) {
            uint64_t end = marker->offset;
            while (end > data_start && bytes[end - 1] == 0xFF)
                --end;
            ++stretches;
            at_end(end, in_this_scan++);
            in_scan = code >= 0xD0 && code <= 0xD7; // a restart marker: the next stretch begins
            data_start = in.pos;
        }
        if (code == kJpegEoi) break;
        if (jpeg_marker_has_length(code)) {
            if (marker->payload_length > bytes.size() - in.pos) break;
            // The component counts: the frame's sixth byte, the scan's first.
            if (is_jpeg_frame_marker(code) && marker->payload_length > 5)
                frame_components = bytes[in.pos + 5];
            if (code == kJpegSos && stretches == 0 && marker->payload_length > 0)
                first_scan_components = bytes[in.pos];
            in.pos += marker->payload_length;
        }
        if (code == kJpegSos) {
            in_scan = true;
            data_start = in.pos;
            in_this_scan = 0;
        }
    }
    return stretches > 1 || first_scan_components < frame_components;
}

bool row_check_cannot_follow(std::span<const uint8_t> bytes) {
    return walk_stretch_ends(bytes, [](uint64_t, uint64_t) {});
}

// The stream with kStretchEndProbe placed after the data of each stretch, up to the first
// `per_scan` of each scan: a scan of a sound frame has no more stretches than the frame has
// blocks, while restart markers after a scan's data, which the decoder passes over, may be many.
std::vector<uint8_t> with_probe_after_each_stretch(std::span<const uint8_t> bytes,
                                                   uint64_t per_scan) {
    std::vector<uint8_t> probed;
    probed.reserve(bytes.size() + bytes.size() / 4);
    uint64_t copied = 0;
    walk_stretch_ends(bytes, [&](uint64_t end, uint64_t number) {
        if (number >= per_scan) return;
        probed.insert(probed.end(), bytes.begin() + copied, bytes.begin() + end);
        probed.insert(probed.end(), kStretchEndProbe.begin(), kStretchEndProbe.end());
        copied = end;
    });
    probed.insert(probed.end(), bytes.begin() + copied, bytes.end());
    return probed;
}

// How the scan that coded a component was laid out, as its decoder set it up.
struct ComponentScan {
    bool seen = false;
    uint32_t mcu_width = 1; // the component's blocks across and down one MCU
    uint32_t mcu_height = 1;
    uint32_t mcus_per_row = 0;
    uint32_t mcu_rows = 0;
    uint32_t restart_interval = 0; // MCUs per stretch; 0 for one stretch
};

// libjpeg's progress hook, called before each step of taking in the data: it notes the layout
// of each new scan for the components it codes.
struct ScanNotes {
    jpeg_progress_mgr mgr{}; // first: libjpeg hands back its address
    int scan_number = 0;
    std::array<ComponentScan, MAX_COMPONENTS> components{};
};

void note_scan(j_common_ptr common) {
    auto* cinfo = reinterpret_cast<j_decompress_ptr>(common);
    auto* notes = reinterpret_cast<ScanNotes*>(cinfo->progress);
    if (cinfo->input_scan_number == notes->scan_number) return;
    notes->scan_number = cinfo->input_scan_number;
    for (int i = 0; i < cinfo->comps_in_scan; ++i) {
        const jpeg_component_info* c = cinfo->cur_comp_info[i];
        if (c->component_index < 0 || c->component_index >= MAX_COMPONENTS) continue;
        notes->components[c->component_index] = {true,
                                                 static_cast<uint32_t>(c->MCU_width),
                                                 static_cast<uint32_t>(c->MCU_height),
                                                 cinfo->MCUs_per_row,
                                                 cinfo->MCU_rows_in_scan,
                                                 cinfo->restart_interval};
    }
}

void ignore_libjpeg_message(j_common_ptr, int) {}

// One decoder reading a whole stream to coefficient blocks, destroyed with the record.
struct CoefficientRead {
    jpeg_decompress_struct cinfo{};
    LibjpegFailure failure;
    jvirt_barray_ptr* blocks = nullptr;
    ~CoefficientRead() { jpeg_destroy_decompress(&cinfo); }
};

int libjpeg_failure(const LibjpegFailure& failure, char* err, size_t err_len) {
    put_message(err, err_len, failure.text);
    return failure.out_of_memory ? BRIDGE_OUT_OF_MEMORY : -1;
}

// Reads the stream's blocks; `plain` as the pixel decode reads it (a warning fails, and the
// frame's size is held to the same limit), otherwise taking whatever the bytes give.
int read_coefficients(CoefficientRead& read, std::span<const uint8_t> bytes, bool plain,
                      ScanNotes* notes, char* err, size_t err_len) {
    read.cinfo.err = jpeg_std_error(&read.failure.mgr);
    read.failure.mgr.error_exit = leave_libjpeg;
    read.failure.mgr.emit_message = plain ? leave_libjpeg_on_warning : ignore_libjpeg_message;
    if (setjmp(read.failure.jump) != 0) return libjpeg_failure(read.failure, err, err_len);
    jpeg_create_decompress(&read.cinfo);
    if (notes != nullptr) {
        notes->mgr.progress_monitor = note_scan;
        read.cinfo.progress = &notes->mgr;
    }
    jpeg_mem_src(&read.cinfo, bytes.data(), static_cast<unsigned long>(bytes.size()));
    jpeg_read_header(&read.cinfo, TRUE);
    if (plain &&
        !acceptable_dimensions(read.cinfo.image_width, read.cinfo.image_height, err, err_len))
        return -1;
    read.blocks = jpeg_read_coefficients(&read.cinfo);
    return 0;
}

// Whether the blocks of component `ci` that came out differently in the probed read are each
// their stretch's one flat colour, and the component flat throughout where its last stretch's
// data ends in the frame's first half.
bool stretch_ends_sound(CoefficientRead& plain, CoefficientRead& probed, int ci,
                        const ComponentScan& scan) {
    if (!scan.seen || scan.mcus_per_row == 0 || scan.mcu_rows == 0) return false;
    const uint64_t mcus = uint64_t{scan.mcus_per_row} * scan.mcu_rows;
    const uint64_t interval = scan.restart_interval != 0 ? scan.restart_interval : mcus;
    const uint64_t last_stretch = (mcus - 1) / interval;
    uint64_t stretch = UINT64_MAX;
    bool coloured = false; // the stretch's flat colour is known
    JCOEF colour = 0;
    uint64_t end_mcu = mcus; // first MCU decoded past the last stretch's data
    bool flat = true;        // every block of the component one flat colour
    JCOEF frame_dc = 0;
    for (uint32_t row = 0; row < scan.mcu_rows; ++row) {
        const JBLOCKARRAY a = (*plain.cinfo.mem->access_virt_barray)(
            reinterpret_cast<j_common_ptr>(&plain.cinfo), plain.blocks[ci], row * scan.mcu_height,
            scan.mcu_height, FALSE);
        const JBLOCKARRAY b = (*probed.cinfo.mem->access_virt_barray)(
            reinterpret_cast<j_common_ptr>(&probed.cinfo), probed.blocks[ci], row * scan.mcu_height,
            scan.mcu_height, FALSE);
        for (uint32_t col = 0; col < scan.mcus_per_row; ++col) {
            const uint64_t mcu = uint64_t{row} * scan.mcus_per_row + col;
            if (mcu / interval != stretch) {
                stretch = mcu / interval;
                coloured = false;
            }
            for (uint32_t y = 0; y < scan.mcu_height; ++y)
                for (uint32_t x = 0; x < scan.mcu_width; ++x) {
                    const JCOEF* p = a[y][col * scan.mcu_width + x];
                    const JCOEF* q = b[y][col * scan.mcu_width + x];
                    const bool no_ac =
                        std::all_of(p + 1, p + DCTSIZE2, [](JCOEF v) { return v == 0; });
                    if (mcu == 0 && y == 0 && x == 0) frame_dc = p[0];
                    flat = flat && no_ac && p[0] == frame_dc;
                    if (std::memcmp(p, q, sizeof(JBLOCK)) == 0) continue;
                    if (!no_ac || (coloured && p[0] != colour)) return false;
                    coloured = true;
                    colour = p[0];
                    if (stretch == last_stretch && end_mcu == mcus) end_mcu = mcu;
                }
        }
    }
    return end_mcu == mcus || 2 * (end_mcu / scan.mcus_per_row) > scan.mcu_rows || flat;
}

int compare_stretch_ends(CoefficientRead& plain, CoefficientRead& probed, const ScanNotes& notes,
                         char* err, size_t err_len) {
    // Reading the blocks may still fail in libjpeg's words.
    if (setjmp(plain.failure.jump) != 0) return libjpeg_failure(plain.failure, err, err_len);
    if (setjmp(probed.failure.jump) != 0) return libjpeg_failure(probed.failure, err, err_len);
    for (int ci = 0; ci < plain.cinfo.num_components && ci < MAX_COMPONENTS; ++ci) {
        if (!stretch_ends_sound(plain, probed, ci, notes.components[ci])) {
            put_message(err, err_len, kJpegDataEndsEarly);
            return -1;
        }
    }
    return 0;
}

// The check above for a stream the row check cannot follow: 0 when it holds, else the bridge's
// failure with its message. The stream is read as it is first: what libjpeg refuses there is
// refused in its words before a probed copy is made.
int check_stretch_ends(std::span<const uint8_t> bytes, char* err, size_t err_len) {
    CoefficientRead plain;
    ScanNotes notes;
    if (const int rc = read_coefficients(plain, bytes, true, &notes, err, err_len); rc != 0)
        return rc;
    uint64_t blocks = 0;
    for (int ci = 0; ci < plain.cinfo.num_components; ++ci)
        blocks += uint64_t{plain.cinfo.comp_info[ci].width_in_blocks} *
                  plain.cinfo.comp_info[ci].height_in_blocks;
    const std::vector<uint8_t> probed_bytes = with_probe_after_each_stretch(bytes, blocks);
    CoefficientRead probed;
    if (const int rc = read_coefficients(probed, probed_bytes, false, nullptr, err, err_len);
        rc != 0)
        return rc;
    return compare_stretch_ends(plain, probed, notes, err, err_len);
}

// A sequential arithmetic-coded frame through libjpeg itself, whose decoder tells when it met a
// marker (ArithmeticEndCheck); the same defaults as the TurboJPEG path, and a warning fails too.
int decode_arithmetic_jpeg(const uint8_t* bytes, size_t len, BridgeJpegImage* out, char* err,
                           size_t err_len) {
    jpeg_decompress_struct cinfo{};
    LibjpegFailure failure;
    cinfo.err = jpeg_std_error(&failure.mgr);
    failure.mgr.error_exit = leave_libjpeg;
    failure.mgr.emit_message = leave_libjpeg_on_warning;
    uint8_t* volatile rgb = nullptr;
    if (setjmp(failure.jump) != 0) {
        std::free(rgb);
        jpeg_destroy_decompress(&cinfo);
        put_message(err, err_len, failure.text);
        return failure.out_of_memory ? BRIDGE_OUT_OF_MEMORY : -1;
    }
    jpeg_create_decompress(&cinfo);
    jpeg_mem_src(&cinfo, bytes, static_cast<unsigned long>(len));
    jpeg_read_header(&cinfo, TRUE);
    const uint64_t w = cinfo.image_width, h = cinfo.image_height;
    if (!acceptable_dimensions(w, h, err, err_len)) {
        jpeg_destroy_decompress(&cinfo);
        return -1;
    }
    cinfo.out_color_space = JCS_EXT_RGB;
    rgb = static_cast<uint8_t*>(std::malloc(w * h * 3));
    if (rgb == nullptr) {
        put_message(err, err_len, "Unable to allocate the JPEG decode buffer");
        jpeg_destroy_decompress(&cinfo);
        return BRIDGE_OUT_OF_MEMORY;
    }
    jpeg_start_decompress(&cinfo);
    ArithmeticEndCheck check;
    check.width = cinfo.output_width;
    check.mcu_row_height = static_cast<uint32_t>(cinfo.max_v_samp_factor) * DCTSIZE;
    check.mcu_rows = cinfo.total_iMCU_rows;
    constexpr uint32_t kRowsPerRead = 4 * DCTSIZE; // an MCU row at most
    while (cinfo.output_scanline < cinfo.output_height) {
        const uint32_t first = cinfo.output_scanline;
        JSAMPROW rows[kRowsPerRead];
        const uint32_t n = std::min(kRowsPerRead, cinfo.output_height - first);
        for (uint32_t i = 0; i < n; ++i)
            rows[i] = rgb + (first + i) * w * 3;
        const uint32_t read = jpeg_read_scanlines(&cinfo, rows, n);
        if (!take_rows(check, cinfo, rgb, first, first + read)) {
            std::free(rgb);
            jpeg_destroy_decompress(&cinfo);
            put_message(err, err_len, kJpegDataEndsEarly);
            return -1;
        }
    }
    jpeg_finish_decompress(&cinfo);
    jpeg_destroy_decompress(&cinfo);
    out->width = static_cast<uint32_t>(w);
    out->height = static_cast<uint32_t>(h);
    out->byte_len = w * h * 3;
    out->rgb = rgb;
    return 0;
}

// TurboJPEG 2.x (Debian 12) instead of the 3.x calls: tjInitDecompress / tjDecompressHeader3 /
// tjDecompress2 decode with the same defaults. A warning fails the decode as in 3.x; asked to
// stop there, the decoder answers at the first damaged stretch instead of running on through a
// frame it can no longer fill.
int decode_jpeg(const uint8_t* bytes, size_t len, BridgeJpegImage* out, char* err, size_t err_len) {
    if (bytes == nullptr || len == 0 || out == nullptr) {
        put_message(err, err_len, "Invalid JPEG decode arguments");
        return -1;
    }
    *out = BridgeJpegImage{};
    if (len > std::numeric_limits<unsigned long>::max()) {
        put_message(err, err_len, "Invalid JPEG decode arguments");
        return -1;
    }
    const std::optional<FrameHeader> frame = first_frame_header({bytes, len});
    if (frame && frame->code == 0xC9) { // sequential, arithmetic-coded
        if (row_check_cannot_follow({bytes, len})) {
            if (const int rc = check_stretch_ends({bytes, len}, err, err_len); rc != 0) return rc;
        }
        return decode_arithmetic_jpeg(bytes, len, out, err, err_len);
    }
    tjhandle handle = tjInitDecompress();
    if (handle == nullptr) return turbojpeg_failure(err, err_len, nullptr);
    const auto len_ul = static_cast<unsigned long>(len);
    int width = 0, height = 0, subsamp = 0, colorspace = 0;
    if (tjDecompressHeader3(handle, bytes, len_ul, &width, &height, &subsamp, &colorspace) != 0) {
        const int rc = turbojpeg_failure(err, err_len, handle);
        tjDestroy(handle);
        return rc;
    }
    const uint64_t w = width > 0 ? static_cast<uint64_t>(width) : 0;
    const uint64_t h = height > 0 ? static_cast<uint64_t>(height) : 0;
    if (!acceptable_dimensions(w, h, err, err_len)) {
        tjDestroy(handle);
        return -1;
    }
    // A frame its data cannot fill is refused before its buffer is allocated.
    if (frame && len < jpeg_byte_floor(*frame, w, h)) {
        put_message(err, err_len, kJpegDataEndsEarly);
        tjDestroy(handle);
        return -1;
    }
    const uint64_t byte_len = w * h * 3;
    auto* rgb = static_cast<uint8_t*>(std::malloc(byte_len));
    if (rgb == nullptr) {
        put_message(err, err_len, "Unable to allocate the JPEG decode buffer");
        tjDestroy(handle);
        return BRIDGE_OUT_OF_MEMORY;
    }
    if (tjDecompress2(handle, bytes, len_ul, rgb, width, 0, height, TJPF_RGB,
                      TJFLAG_STOPONWARNING) != 0) {
        const int rc = turbojpeg_failure(err, err_len, handle);
        std::free(rgb);
        tjDestroy(handle);
        return rc;
    }
    tjDestroy(handle);
    out->width = static_cast<uint32_t>(w);
    out->height = static_cast<uint32_t>(h);
    out->byte_len = byte_len;
    out->rgb = rgb;
    return 0;
}

// Recycles on every exit, so each early return frees LibRaw's working memory; the processor is
// a large object and lives on the heap. The stream outlives the processor that reads it.
struct LibRawSession {
    std::unique_ptr<WatchedStream> stream;
    std::unique_ptr<LibRaw> raw;
    ~LibRawSession() {
        if (raw) raw->recycle();
    }
};

// LibRaw opens by name with a blocking open, so a FIFO (or a link to a terminal) would hang it
// for ever. False, with the message written, when path opens but is not a regular file; a path
// that does not open at all is left to LibRaw's own open and message.
bool refuse_special_file(const char* path, char* err, size_t err_len) {
    int fd;
    do {
        fd = ::open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return true;
    struct stat st {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    if (!regular) put_message(err, err_len, "Not a regular file");
    return regular;
}

// A fresh processor with the file opened; hooks, when given, receive LibRaw's reports from now
// on. On failure the message is written and the bridge's result returned.
int open_session(const char* path, LibRawSession& session, DevelopHooks* hooks, char* err,
                 size_t err_len) {
    if (!refuse_special_file(path, err, err_len)) return -1;
    session.raw.reset(new (std::nothrow) LibRaw(LIBRAW_OPTIONS_NONE));
    if (!session.raw) {
        put_message(err, err_len, kLibRawOutOfMemory);
        return BRIDGE_OUT_OF_MEMORY;
    }
    if (hooks != nullptr) report_to(*session.raw, *hooks);
    session.stream.reset(new (std::nothrow) WatchedStream(path));
    if (!session.stream) {
        put_message(err, err_len, kLibRawOutOfMemory);
        return BRIDGE_OUT_OF_MEMORY;
    }
    // LibRaw's own open answers a file it cannot open with LIBRAW_IO_ERROR as well.
    const int rc = session.stream->valid() ? session.raw->open_datastream(session.stream.get())
                                           : LIBRAW_IO_ERROR;
    // What the header gave of the frame (nothing when it failed early) judges a memory failure.
    return rc == LIBRAW_SUCCESS ? rc : libraw_failure(session.raw->imgdata.sizes, err, err_len, rc);
}

void copy_camera_name(const libraw_data_t& d, char (&camera)[128]) {
    const char* make = d.idata.make;
    const char* model = d.idata.model;
    char text[sizeof d.idata.make + sizeof d.idata.model + 2];
    if (*make != '\0' && *model != '\0') {
        std::snprintf(text, sizeof text, "%s %s", make, model);
    } else {
        std::snprintf(text, sizeof text, "%s", *make != '\0' ? make : model);
    }
    if (text[0] == '\0') std::snprintf(text, sizeof text, "%s", "Unknown DNG camera");
    // Cut to 127 bytes: the field is fixed-size and always NUL-terminated.
    const size_t len = ::strnlen(text, sizeof camera - 1);
    std::memcpy(camera, text, len);
    camera[len] = '\0';
}

// Debian's LibRaw is built without zlib: its deflate decoder only throws, which LibRaw reports
// as corrupt data. Saying what is really missing spares the user a hunt for a damaged file.
constexpr const char* kDeflateUnsupported =
    "deflate-compressed DNG data cannot be decoded: this LibRaw build has no zlib support";

bool uses_deflate_decoder(LibRaw& raw) {
    libraw_decoder_info_t info{};
    if (raw.get_decoder_info(&info) != LIBRAW_SUCCESS || info.decoder_name == nullptr) return false;
    return std::strstr(info.decoder_name, "deflate") != nullptr;
}

float baseline_exposure_of(const libraw_data_t& d) {
    const float v = d.color.dng_levels.baseline_exposure;
    return v == kLibRawNoBaselineExposure ? std::numeric_limits<float>::quiet_NaN() : v;
}

void* place_on_heap(void*, uint64_t bytes) {
    return bytes <= std::numeric_limits<size_t>::max() ? std::malloc(static_cast<size_t>(bytes))
                                                       : nullptr;
}

// The develop's first step: a processor with the file opened, LibRaw's hooks reporting to
// `hooks`, and the output parameters set (linear curve, 16 bits, sRGB primaries, camera white
// balance, no automatic brightening, AHD).
int open_for_develop(const char* path, LibRawSession& session, DevelopHooks& hooks, char* err,
                     size_t err_len) {
    const int rc = open_session(path, session, &hooks, err, err_len);
    if (rc != LIBRAW_SUCCESS) return rc;
    libraw_output_params_t& p = session.raw->imgdata.params;
    p.gamm[0] = 1.0; // linear output curve
    p.gamm[1] = 1.0;
    p.output_bps = 16;
    p.output_color = 1; // sRGB primaries
    p.use_camera_wb = 1;
    p.no_auto_bright = 1;
    p.user_qual = 3; // AHD
    return LIBRAW_SUCCESS;
}

// Unpacks the raw data with the stream watching, and refuses what was not read in full
// (pixel_data_read_in_full): developing such pixels would pass a black, stale or garbled image off
// as a photograph. `sizes` are the frame's as opened: a failed unpack recycles the processor and
// forgets them.
int unpack_watched(LibRaw& raw, const DevelopHooks& hooks, WatchedStream& stream,
                   const libraw_image_sizes_t& sizes, char* err, size_t err_len) {
    // Asked before unpacking, which forgets the decoder when it fails.
    const bool deflate = uses_deflate_decoder(raw);
    const bool exact = reads_exactly(raw);
    stream.arm();
    const int rc = raw.unpack();
    stream.disarm();
    if (rc == LIBRAW_UNSUFFICIENT_MEMORY) return libraw_memory_failure(sizes, err, err_len);
    if (rc != LIBRAW_SUCCESS && deflate) {
        put_message(err, err_len, kDeflateUnsupported);
        return rc;
    }
    if (!pixel_data_read_in_full(raw, hooks, stream, exact, rc == LIBRAW_SUCCESS)) {
        put_message(err, err_len, kPixelDataMissing);
        return -1;
    }
    return rc == LIBRAW_SUCCESS ? rc : libraw_failure(sizes, err, err_len, rc);
}
using ProcessedImage =
    std::unique_ptr<libraw_processed_image_t, void (*)(libraw_processed_image_t*)>;

// Demosaics and converts the unpacked frame and makes LibRaw's output image into `image`: a
// bitmap of one or at least three colours, 8 or 16 bits, holding every sample it claims. On
// failure the message is written and the bridge's result returned.
int process_to_image(LibRaw& raw, const libraw_image_sizes_t& sizes, ProcessedImage& image,
                     char* err, size_t err_len) {
    const int rc = raw.dcraw_process();
    if (rc != LIBRAW_SUCCESS) return libraw_failure(sizes, err, err_len, rc);
    int mem_rc = 0;
    image.reset(raw.dcraw_make_mem_image(&mem_rc));
    if (!image || mem_rc != LIBRAW_SUCCESS) {
        image.reset();
        // ENOMEM is the one code LibRaw takes from errno.
        if (mem_rc == ENOMEM) return libraw_memory_failure(sizes, err, err_len);
        const int code = libraw_failure(sizes, err, err_len, mem_rc);
        return code != 0 ? code : -1;
    }
    const libraw_processed_image_t& img = *image;
    // When its working image cannot be allocated, this LibRaw still reports success and hands
    // out an image of no size; a file of no size never gets this far (open refuses it).
    if (img.width == 0 || img.height == 0) return libraw_memory_failure(sizes, err, err_len);
    // Two-colour images do not occur for DNG development with these settings; refusing them is
    // safer than guessing what the second colour means. The copy reads width * height * colors
    // samples: never trust that past data_size.
    if (img.type != LIBRAW_IMAGE_BITMAP || img.colors < 1 || img.colors == 2 ||
        (img.bits != 8 && img.bits != 16) ||
        img.data_size < uint64_t{img.width} * img.height * img.colors * (img.bits / 8)) {
        put_message(err, err_len, "LibRaw did not return a bitmap image");
        return -1;
    }
    return LIBRAW_SUCCESS;
}

// Copies LibRaw's image as packed RGB16 to where `place` says and fills the record: a grey image
// gives three equal samples, 8-bit samples are widened by 257.
int hand_out(const LibRaw& raw, const libraw_processed_image_t& img, BridgeDngPlacer place,
             void* context, BridgeDngImage* out, char* err, size_t err_len) {
    const uint64_t pixels = uint64_t{img.width} * img.height;
    const uint64_t sample_count = pixels * 3;
    auto* samples = static_cast<uint16_t*>(place(context, sample_count * sizeof(uint16_t)));
    if (samples == nullptr) {
        put_message(err, err_len, "Unable to allocate the developed DNG buffer");
        return BRIDGE_OUT_OF_MEMORY;
    }
    const unsigned colors = img.colors;
    for (uint64_t i = 0; i < pixels; ++i) {
        for (unsigned c = 0; c < 3; ++c) {
            const uint64_t src = i * colors + (colors == 1 ? 0 : c);
            uint16_t v = 0;
            if (img.bits == 16) {
                std::memcpy(&v, img.data + src * 2, sizeof v);
            } else {
                v = static_cast<uint16_t>(img.data[src] * 257);
            }
            samples[i * 3 + c] = v;
        }
    }
    out->width = img.width;
    out->height = img.height;
    out->bits_per_sample = 16;
    out->channels = 3;
    out->sample_count = sample_count;
    out->samples = samples;
    out->iso_speed = raw.imgdata.other.iso_speed;
    out->baseline_exposure = baseline_exposure_of(raw.imgdata);
    copy_camera_name(raw.imgdata, out->camera);
    return 0;
}

int develop_dng(const char* path, BridgeDngPlacer place, void* context, BridgeDngImage* out,
                char* err, size_t err_len) {
    if (path == nullptr || out == nullptr) {
        put_message(err, err_len, "Invalid LibRaw decode arguments");
        return -1;
    }
    *out = BridgeDngImage{};
    LibRawSession session;
    DevelopHooks hooks;
    int rc = open_for_develop(path, session, hooks, err, err_len);
    if (rc != LIBRAW_SUCCESS) return rc;
    LibRaw& raw = *session.raw;
    if (!pixel_data_can_be_there(raw, hooks, *session.stream)) {
        put_message(err, err_len, kPixelDataMissing);
        return -1;
    }
    if (!read_as_laid_out(raw, hooks, *session.stream)) {
        put_message(err, err_len, kLayoutUnreadable);
        return -1;
    }
    const libraw_image_sizes_t sizes = raw.imgdata.sizes;
    rc = unpack_watched(raw, hooks, *session.stream, sizes, err, err_len);
    if (rc != LIBRAW_SUCCESS) return rc;
    ProcessedImage image(nullptr, LibRaw::dcraw_clear_mem);
    rc = process_to_image(raw, sizes, image, err, err_len);
    if (rc != LIBRAW_SUCCESS) return rc;
    return hand_out(raw, *image, place, context, out, err, err_len);
}

int inspect_dng(const char* path, BridgeDngInfo* out, char* err, size_t err_len) {
    if (path == nullptr || out == nullptr) {
        put_message(err, err_len, "Invalid LibRaw inspection arguments");
        return -1;
    }
    *out = BridgeDngInfo{};
    LibRawSession session;
    if (const int rc = open_session(path, session, nullptr, err, err_len); rc != LIBRAW_SUCCESS)
        return rc;
    const LibRaw& raw = *session.raw;
    const libraw_image_sizes_t& s = raw.imgdata.sizes;
    out->width = s.width != 0 ? s.width : s.raw_width;
    out->height = s.height != 0 ? s.height : s.raw_height;
    out->bits_per_sample = 16;
    out->channels =
        static_cast<uint16_t>(raw.imgdata.idata.colors > 1 ? raw.imgdata.idata.colors : 1);
    out->iso_speed = raw.imgdata.other.iso_speed;
    out->baseline_exposure = baseline_exposure_of(raw.imgdata);
    copy_camera_name(raw.imgdata, out->camera);
    return 0;
}

} // namespace

// The exported functions only catch: no C++ exception may unwind into a C caller.

extern "C" int bridge_decode_jpeg(const uint8_t* bytes, size_t len, BridgeJpegImage* out, char* err,
                                  size_t err_len) {
    try {
        return decode_jpeg(bytes, len, out, err, err_len);
    } catch (const std::bad_alloc&) {
        if (out != nullptr) bridge_free_jpeg(out);
        put_message(err, err_len, "Out of memory while decoding the JPEG");
        return BRIDGE_OUT_OF_MEMORY;
    } catch (...) {
        if (out != nullptr) bridge_free_jpeg(out);
        put_message(err, err_len, "Unknown libjpeg-turbo error");
        return -1;
    }
}

extern "C" void bridge_free_jpeg(BridgeJpegImage* img) {
    if (img == nullptr) return;
    std::free(img->rgb);
    img->rgb = nullptr;
    img->byte_len = 0;
}

extern "C" int bridge_develop_dng(const char* path, BridgeDngImage* out, char* err,
                                  size_t err_len) {
    try {
        return develop_dng(path, place_on_heap, nullptr, out, err, err_len);
    } catch (...) {
        if (out != nullptr) bridge_free_dng(out);
        put_message(err, err_len, kLibRawOutOfMemory);
        return BRIDGE_OUT_OF_MEMORY;
    }
}

extern "C" int bridge_develop_dng_into(const char* path, BridgeDngPlacer place, void* context,
                                       BridgeDngImage* out, char* err, size_t err_len) {
    if (place == nullptr) {
        put_message(err, err_len, "Invalid LibRaw decode arguments");
        return -1;
    }
    try {
        return develop_dng(path, place, context, out, err, err_len);
    } catch (...) {
        // Nothing throws once the samples are placed: the caller's memory is not handed out.
        if (out != nullptr) *out = BridgeDngImage{};
        put_message(err, err_len, kLibRawOutOfMemory);
        return BRIDGE_OUT_OF_MEMORY;
    }
}

extern "C" void bridge_free_dng(BridgeDngImage* img) {
    if (img == nullptr) return;
    std::free(img->samples);
    img->samples = nullptr;
    img->sample_count = 0;
}

extern "C" int bridge_inspect_dng(const char* path, BridgeDngInfo* out, char* err, size_t err_len) {
    try {
        return inspect_dng(path, out, err, err_len);
    } catch (...) {
        put_message(err, err_len, kLibRawOutOfMemory);
        return BRIDGE_OUT_OF_MEMORY;
    }
}
