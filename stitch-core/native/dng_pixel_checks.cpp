#include "native/dng_pixel_checks.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <optional>
#include <span>

#include <jpeglib.h>

#include "native/jpeg_markers.h"

namespace {

// Bytes of data a decoder may leave unread before the marker that ends its data. Encoders pad the
// last byte with ones and some add a byte or a few fill bytes; LibRaw's lossless decoder reads at
// most the bytes its next code needs, and when a marker comes next it takes the marker too. A
// decoder stopped by a code no table defines stands anywhere in the data, mostly far from its end.
constexpr uint64_t kMostBytesLeftBeforeMarker = 8;

// LibRaw's stream as the marker walk's byte source, read past the watch (nothing is counted),
// from where it stands and for at most `limit` bytes.
struct UnwatchedBytes {
    LibRaw_file_datastream& stream;
    uint64_t limit = 0;
    uint64_t taken = 0;

    int next() {
        if (taken >= limit) return -1;
        ++taken;
        return stream.LibRaw_file_datastream::get_char();
    }
    uint64_t position() const { return taken; }
};

// Whether the marker walk from here meets the EOI with no more than `most_data` bytes of data
// before it (fill bytes do not count): where a decoder stands at the end of its frame's data. As
// libjpeg reads on after a frame's last scan, restart markers and segments (tables, comments) are
// passed over, and a new image, frame or scan is no end. `code` is a marker the decoder met
// already, its length still to read (0: none).
template <class Bytes> bool walk_reaches_eoi(Bytes& in, uint64_t most_data, int code) {
    uint64_t data = 0;
    for (;;) {
        uint64_t payload = 0;
        if (code == 0) {
            const auto marker = next_jpeg_marker(in);
            if (!marker) return false;
            data += marker->stray_bytes;
            if (data > most_data) return false;
            code = marker->code;
            payload = marker->payload_length;
        } else if (jpeg_marker_has_length(static_cast<uint8_t>(code))) {
            const int hi = in.next(), lo = in.next();
            if (hi < 0 || lo < 0 || (hi << 8 | lo) < 2) return false;
            payload = static_cast<uint64_t>(hi << 8 | lo) - 2;
        }
        if (code == kJpegEoi) return true;
        if (code == kJpegSoi || code == kJpegSos ||
            is_jpeg_frame_marker(static_cast<uint8_t>(code)))
            return false;
        for (; payload > 0; --payload)
            if (in.next() < 0) return false;
        code = 0;
    }
}

} // namespace

void WatchedStream::arm() {
    armed_ = true;
    position_ = static_cast<uint64_t>(std::max<INT64>(tell(), 0));
}

void WatchedStream::disarm() {
    if (armed_ && in_frame_) leave_frame();
    armed_ = false;
}

int WatchedStream::read(void* ptr, size_t size, size_t nmemb) {
    const int n = LibRaw_file_datastream::read(ptr, size, nmemb);
    if (!armed_) return n;
    if (n > 0) {
        bytes_read += static_cast<uint64_t>(n) * size;
        advance(static_cast<uint64_t>(n) * size);
    }
    if (size > 0 && (n < 0 || static_cast<size_t>(n) < nmemb)) {
        hit_end = true;
        position_ = static_cast<uint64_t>(std::max<INT64>(tell(), 0)); // a part element
    }
    return n;
}

int WatchedStream::get_char() {
    const int c = LibRaw_file_datastream::get_char();
    if (!armed_) return c;
    if (c == EOF) {
        hit_end = true;
    } else {
        ++bytes_read;
        advance(1);
        if (in_restart_scan_) scan_for_restart_marker(c);
    }
    return c;
}

// LibRaw reads a byte at a time from two bytes before where its decoder stopped to the next
// marker, FF then D0 to DF; the decoder stopped short when more than a few bytes came first.
void WatchedStream::scan_for_restart_marker(int c) {
    if (after_ff_ && (c & 0xF0) == 0xD0) {
        in_restart_scan_ = false;
        const uint64_t marker_at = position_ - 2;
        if (marker_at > restart_scan_from_ + 2 + kMostBytesLeftBeforeMarker) stopped_early = true;
    }
    after_ff_ = c == 0xFF;
}

int WatchedStream::seek(INT64 offset, int whence) {
    if (!armed_) return LibRaw_file_datastream::seek(offset, whence);
    const INT64 from = whence == SEEK_CUR ? tell() : whence == SEEK_END ? size() : 0;
    if (offset > 0 && from + offset > size()) hit_end = true;
    if (in_frame_ && !restarts_at(from + offset)) leave_frame();
    const int rc = LibRaw_file_datastream::seek(offset, whence);
    moved_to(static_cast<uint64_t>(std::max<INT64>(tell(), 0)));
    return rc;
}

// LibRaw begins each restart interval but the first by stepping two bytes back, to look for the
// marker from there.
bool WatchedStream::restarts_at(INT64 to) const {
    if (to < 0 || !begun_) return false;
    const auto target = static_cast<uint64_t>(to);
    return target < position_ && position_ - target <= 2 &&
           target >= frames[frames_entered_ - 1].scan;
}

// The frame is left where LibRaw's decoder stopped, which must be at the frame's EOI: from two
// bytes before it (the decoder may have taken the marker) the next marker is the EOI, with no more
// than a few bytes of data before it. Read past the watch, and back where it was.
void WatchedStream::leave_frame() {
    in_frame_ = false;
    in_restart_scan_ = false;
    if (!begun_) return;
    const INT64 stopped_at = tell();
    const INT64 from = std::max<INT64>(stopped_at - 2, 0);
    UnwatchedBytes in{*this,
                      static_cast<uint64_t>(stopped_at - from) + kMostBytesLeftBeforeMarker + 2};
    if (LibRaw_file_datastream::seek(from, SEEK_SET) != 0 ||
        !walk_reaches_eoi(in, static_cast<uint64_t>(stopped_at - from) + kMostBytesLeftBeforeMarker,
                          0)) {
        stopped_early = true;
    }
    LibRaw_file_datastream::seek(stopped_at, SEEK_SET);
}

void WatchedStream::advance(uint64_t n) {
    if (in_frame_) {
        const FrameExtent& frame = frames[frames_entered_ - 1];
        if (position_ + n > frame.end) overran = true;
        if (!begun_ && position_ + n > frame.scan) {
            begun_ = true;
            ++frames_begun;
        }
    }
    position_ += n;
}

// A step back to a restart marker stays in the frame being decoded (seek has left it on any other
// move); LibRaw begins the next frame by seeking to its offset.
void WatchedStream::moved_to(uint64_t to) {
    if (in_frame_) {
        in_restart_scan_ = true;
        restart_scan_from_ = to;
        after_ff_ = false;
        position_ = to;
        return;
    }
    position_ = to;
    if (frames_entered_ < frames.size() && to == frames[frames_entered_].offset) {
        ++frames_entered_;
        in_frame_ = true;
        begun_ = false;
    }
}

namespace {
// libjpeg's message hook: a negative level is a warning. Nothing is printed: the worker's
// standard error carries only fault messages.
void note_jpeg_warning(j_common_ptr cinfo, int msg_level) {
    if (msg_level < 0) static_cast<WatchedStream*>(cinfo->client_data)->jpeg_warned = true;
}

// The bytes libjpeg has not taken yet: the rest of its source's buffer, then the file from where
// the buffer ends, read past the watch.
struct UntakenBytes {
    const JOCTET* buffered = nullptr;
    size_t buffered_left = 0;
    UnwatchedBytes file;

    int next() {
        if (buffered_left == 0) return file.next();
        --buffered_left;
        return *buffered++;
    }
    uint64_t position() const { return file.position(); }
};

// How far libjpeg's check at a frame's end may look past the decoder for the EOI: fill bytes,
// restart markers and segments may stand before it. Well beyond what any encoder writes there,
// and a bound on what a file whose frames are followed by long runs of them costs.
constexpr uint64_t kMostBytesBeforeEoi = 4096;

// libjpeg's check at the end of a frame of one scan read to its last row, as jpeg_finish_decompress
// runs it: no data may come before the EOI (libjpeg warns of it as extraneous bytes). The entropy
// decoder's look-ahead is taken already, as libjpeg takes it; a marker it met is the first one.
// The stream is left where it was.
bool frame_read_to_its_eoi(const jpeg_decompress_struct& cinfo, WatchedStream& stream) {
    const INT64 at = stream.tell();
    UntakenBytes in{cinfo.src->next_input_byte, cinfo.src->bytes_in_buffer,
                    UnwatchedBytes{stream, kMostBytesBeforeEoi}};
    const bool at_eoi = walk_reaches_eoi(in, 0, cinfo.unread_marker);
    stream.LibRaw_file_datastream::seek(at, SEEK_SET);
    return at_eoi;
}
} // namespace

int WatchedStream::jpeg_src(void* jpegdata) {
    const int rc = LibRaw_file_datastream::jpeg_src(jpegdata);
    auto* cinfo = static_cast<j_decompress_ptr>(jpegdata);
    if (rc != 0) return rc;
    cinfo->client_data = this;
    if (cinfo->err != nullptr) cinfo->err->emit_message = note_jpeg_warning;
    // LibRaw's abort of the frame releases its image pool first: the one call at the frame's end.
    if (cinfo->mem != nullptr && cinfo->mem->free_pool != check_frame_end_then_free) {
        free_pool_ = cinfo->mem->free_pool;
        cinfo->mem->free_pool = check_frame_end_then_free;
    }
    lossy_frame_open_ = true;
    return rc;
}

void WatchedStream::check_frame_end_then_free(j_common_ptr cinfo, int pool) {
    auto& stream = *static_cast<WatchedStream*>(cinfo->client_data);
    if (pool == JPOOL_IMAGE && cinfo->is_decompressor && stream.lossy_frame_open_) {
        stream.lossy_frame_open_ = false;
        const auto& d = *reinterpret_cast<j_decompress_ptr>(cinfo);
        // A frame of several scans (progressive, or one component a scan) was read to its EOI
        // before its first row, as libjpeg tells them apart.
        const bool one_scan = !d.progressive_mode && d.comps_in_scan == d.num_components;
        if (one_scan && d.output_height > 0 && d.output_scanline == d.output_height &&
            !frame_read_to_its_eoi(d, stream)) {
            stream.jpeg_data_left = true;
        }
    }
    stream.free_pool_(cinfo, pool);
}

namespace {

void note_data_error(void* data, const char*, const int) {
    static_cast<DevelopHooks*>(data)->data_error = true;
}

// LibRaw's tag hook, called for every entry of every IFD it parses, with the stream at the
// entry's values; the IFD's number (from 1) is in the bits above 20.
void note_layout_tag(void* data, int tag, int type, int count, unsigned order, void* stream,
                     INT64) {
    auto& hooks = *static_cast<DevelopHooks*>(data);
    const int number = tag & 0xFFFF;
    const int ifd = tag >> 20;
    const bool tile_list = number == 324 || number == 325;
    const bool plain_layout = number == 273 || number == 278 || number == 322 || number == 323;
    if ((!tile_list && !plain_layout) || ifd <= 0 || count < 0) return;
    const LayoutTag entry{
        .ifd = ifd,
        .tag = number,
        .type = type,
        .count = static_cast<uint64_t>(count),
        .at = static_cast<uint64_t>(static_cast<LibRaw_abstract_datastream*>(stream)->tell()),
        .big_endian = order == 0x4D4D,
    };
    if (tile_list && hooks.tile_list_count < hooks.tile_lists.size()) {
        hooks.tile_lists[hooks.tile_list_count++] = entry;
    } else if (plain_layout && hooks.plain_layout_tag_count < hooks.plain_layout_tags.size()) {
        hooks.plain_layout_tags[hooks.plain_layout_tag_count++] = entry;
    }
}

const unpacker_data_t& unpacker_data(LibRaw& raw) {
    return raw.get_internal_data_pointer()->unpacker_data;
}

// The least a whole frame's pixel data can take in the file: its samples at their bit depth
// when stored plainly (half of it, for any padding LibRaw skips), one bit a sample in lossless
// JPEG, one byte per 256 pixels in lossy JPEG (below), and for any other compression one byte per
// 256 samples, below any real photograph.
//
// Lossy DNG data is baseline JPEG, whose Huffman coding spends at least two bits on every 8 x 8
// block of each component: the code of its DC difference and its end-of-block code, each at least
// one bit long even in tables made for the data. The fullest sampled component has a block for
// every 64 pixels, so no frame comes below two bits per 64 pixels. A flat frame with tables made
// for it takes 12 bits per 16 x 16 pixels at 4:2:0 (4 luma and 2 chroma blocks), 1.5 times that.
// Progressive and arithmetic-coded frames, which lossy DNG data is not, can come below it.
uint64_t least_pixel_bytes(LibRaw& raw) {
    const unpacker_data_t& u = unpacker_data(raw);
    const uint64_t pixels = uint64_t{raw.imgdata.sizes.raw_width} * raw.imgdata.sizes.raw_height;
    const uint64_t samples = pixels * std::max(1u, u.tiff_samples);
    switch (u.tiff_compress) {
    case 1:
        return samples * std::max(1u, u.tiff_bps) / 16;
    case 7:
        return samples / 8;
    case 34892:
        return pixels / 256;
    default:
        return samples / 256;
    }
}

// A frame header of JPEG data: its marker (SOF0 to SOF15, the kind of coding), size and
// components, and where its stream lies.
struct JpegFrame {
    uint8_t marker = 0;
    uint64_t width = 0;
    uint64_t height = 0;
    unsigned components = 0;
    FrameExtent extent;
};

// LibRaw's stream as the marker walk's byte source, from `begin` and never past `end`.
struct StreamBytes {
    WatchedStream& stream;
    uint64_t begin = 0;
    uint64_t end = 0;
    uint64_t at = 0;

    int next() {
        if (at >= end) return -1;
        const int c = stream.get_char();
        if (c < 0) return -1;
        ++at;
        return c;
    }
    uint64_t position() const { return at - begin; }
    bool move_to(uint64_t to) {
        if (to > end || stream.seek(static_cast<INT64>(to), SEEK_SET) != 0) return false;
        at = to;
        return true;
    }
};

// Segments a stream may have before its scan. A camera's tile has a handful (tables, frame
// header, restart interval); the bound keeps a file whose tiles all point at one long run of
// empty segments from costing a walk of that run per tile, here and again in LibRaw.
constexpr int kMostSegmentsBeforeScan = 64;

// The frame of the JPEG stream that begins at `begin` and whose bytes end at `end`, when the
// stream is laid out as LibRaw's lossless decoder reads it: SOI, then segments one right after
// the other up to the scan, one frame header among them, with scan data after the scan's header.
// libjpeg, which decodes lossy data, reads the same layout; it also takes fill bytes before a
// marker, which libjpeg's encoder never writes, and such a lossy stream is refused too.
std::optional<JpegFrame> jpeg_frame(WatchedStream& stream, uint64_t begin, uint64_t end) {
    StreamBytes in{stream, begin, end, begin};
    if (!in.move_to(begin) || in.next() != 0xFF || in.next() != kJpegSoi) return std::nullopt;
    std::optional<JpegFrame> frame;
    for (int segments = 0; segments < kMostSegmentsBeforeScan; ++segments) {
        const uint64_t expected = in.position();
        const auto marker = next_jpeg_marker(in);
        if (!marker || marker->stray_bytes != 0 || marker->offset != expected ||
            !jpeg_marker_has_length(marker->code)) {
            return std::nullopt;
        }
        const uint64_t payload_end = in.at + marker->payload_length;
        if (is_jpeg_frame_marker(marker->code)) {
            std::array<uint8_t, 6> head{};
            if (frame || marker->payload_length < head.size()) return std::nullopt;
            for (uint8_t& b : head) {
                const int c = in.next();
                if (c < 0) return std::nullopt;
                b = static_cast<uint8_t>(c);
            }
            const JpegFrameSize size = jpeg_frame_size(std::span(head).first<5>());
            frame = JpegFrame{marker->code, size.width, size.height, head[5], FrameExtent{}};
        }
        if (marker->code == kJpegSos) {
            if (!frame || payload_end >= end) return std::nullopt;
            frame->extent = FrameExtent{begin, payload_end, end};
            return frame;
        }
        if (!in.move_to(payload_end)) return std::nullopt;
    }
    return std::nullopt;
}

uint64_t read_unsigned(const uint8_t* p, unsigned size, bool big_endian) {
    uint64_t v = 0;
    for (unsigned i = 0; i < size; ++i)
        v |= uint64_t{p[big_endian ? size - 1 - i : i]} << (8 * i);
    return v;
}

// The first `wanted` values of an entry, each `size` bytes; nothing when they do not lie in the
// file.
std::optional<std::vector<uint64_t>> read_values(WatchedStream& stream, const LayoutTag& entry,
                                                 unsigned size, uint64_t wanted) {
    const uint64_t file_size = static_cast<uint64_t>(std::max<INT64>(stream.size(), 0));
    if (size == 0 || entry.at > file_size || wanted > (file_size - entry.at) / size)
        return std::nullopt;
    // The stream counts what it reads in an int.
    if (wanted * size > INT_MAX) return std::nullopt;
    std::vector<uint8_t> bytes(wanted * size);
    if (stream.seek(static_cast<INT64>(entry.at), SEEK_SET) != 0 ||
        stream.read(bytes.data(), 1, bytes.size()) != static_cast<int>(bytes.size())) {
        return std::nullopt;
    }
    std::vector<uint64_t> values(wanted);
    for (uint64_t i = 0; i < wanted; ++i)
        values[i] = read_unsigned(&bytes[i * size], size, entry.big_endian);
    return values;
}

// The values of a TileOffsets or TileByteCounts list, as many as asked; nothing when they do
// not lie in the file or are of a type such a list cannot have (offsets are LONG, as LibRaw
// reads them; counts SHORT or LONG).
std::optional<std::vector<uint64_t>> read_tile_list(WatchedStream& stream, const LayoutTag& list,
                                                    uint64_t wanted) {
    const unsigned size = list.type == 4 ? 4 : list.type == 3 && list.tag == 325 ? 2 : 0;
    if (list.count < wanted) return std::nullopt;
    return read_values(stream, list, size, wanted);
}

// The JPEG streams of a frame's pixel data, in the order LibRaw's decoders read them; `scan` is
// not known yet (0).
struct PixelStreams {
    bool tiled = false;
    std::vector<FrameExtent> spans;
};

// Where the JPEG streams of the frame's pixel data lie: every tile the grid needs, row by row
// (ceil(width / TileWidth) x ceil(height / TileLength), each with its TileOffsets and
// TileByteCounts entry and its bytes inside the file), or the one stream where untiled data
// begins, its bytes running to the end of the file (LibRaw reads no other strip). Nothing when a
// tile's stream is missing.
std::optional<PixelStreams> pixel_streams(LibRaw& raw, const DevelopHooks& hooks,
                                          WatchedStream& stream) {
    const unpacker_data_t& u = unpacker_data(raw);
    const libraw_image_sizes_t& s = raw.imgdata.sizes;
    const uint64_t file_size = static_cast<uint64_t>(std::max<INT64>(stream.size(), 0));
    const auto data_offset = static_cast<uint64_t>(std::max<INT64>(u.data_offset, 0));
    PixelStreams streams;
    if (u.tile_width >= INT_MAX || u.tile_length >= INT_MAX) {
        streams.spans.push_back(FrameExtent{data_offset, 0, file_size});
        return streams;
    }
    if (u.tile_width == 0 || u.tile_length == 0) return std::nullopt;
    const uint64_t tiles = uint64_t{(s.raw_width + u.tile_width - 1) / u.tile_width} *
                           ((s.raw_height + u.tile_length - 1) / u.tile_length);
    const auto lists = std::span(hooks.tile_lists).first(hooks.tile_list_count);
    const auto offsets_list = std::find_if(lists.begin(), lists.end(), [&](const LayoutTag& t) {
        return t.tag == 324 && t.at == data_offset;
    });
    if (offsets_list == lists.end()) return std::nullopt;
    const auto counts_list = std::find_if(lists.begin(), lists.end(), [&](const LayoutTag& t) {
        return t.tag == 325 && t.ifd == offsets_list->ifd;
    });
    if (counts_list == lists.end()) return std::nullopt;
    const auto offsets = read_tile_list(stream, *offsets_list, tiles);
    const auto counts = read_tile_list(stream, *counts_list, tiles);
    if (!offsets || !counts) return std::nullopt;
    streams.tiled = true;
    streams.spans.reserve(tiles);
    for (uint64_t i = 0; i < tiles; ++i) {
        const uint64_t begin = (*offsets)[i], length = (*counts)[i];
        if (begin > file_size || length > file_size - begin) return std::nullopt;
        streams.spans.push_back(FrameExtent{begin, 0, begin + length});
    }
    return streams;
}

// The frames of lossless-JPEG data LibRaw's decoder will read, in its order, each found whole
// before anything is unpacked. Each must be a frame of exactly the samples of the region it
// fills (a tile, or the whole image): LibRaw fills a frame's rows without asking whether they
// cover the region. Nothing when a frame is missing or does not fit.
std::optional<std::vector<FrameExtent>> plan_lossless_frames(LibRaw& raw, const DevelopHooks& hooks,
                                                             WatchedStream& stream) {
    const unpacker_data_t& u = unpacker_data(raw);
    const libraw_image_sizes_t& s = raw.imgdata.sizes;
    const auto streams = pixel_streams(raw, hooks, stream);
    if (!streams) return std::nullopt;
    const uint64_t samples = (streams->tiled ? uint64_t{u.tile_width} * u.tile_length
                                             : uint64_t{s.raw_width} * s.raw_height) *
                             std::max(1u, u.tiff_samples);
    std::vector<FrameExtent> frames;
    frames.reserve(streams->spans.size());
    for (const FrameExtent& span : streams->spans) {
        const auto frame = jpeg_frame(stream, span.offset, span.end);
        if (!frame || frame->marker != 0xC3 ||
            frame->width * frame->height * frame->components != samples) {
            return std::nullopt;
        }
        frames.push_back(frame->extent);
    }
    return frames;
}

// Whether LibRaw's lossy decoder writes a frame of this kind whole and within its buffers. It
// sizes its row for three samples a pixel and reads three from each pixel: a frame of four
// components (CMYK) overruns that row, one of one component in an IFD of three samples develops
// to garbage. An IFD of one sample it refuses itself before reading any pixel. It decodes through
// libjpeg, which takes zeros without a word for arithmetic-coded data that ends early, so only
// Huffman-coded frames (baseline, extended and progressive: what lossy DNG data is) are read.
bool lossy_shape_written(const JpegFrame& frame, unsigned samples_per_pixel) {
    const bool huffman = frame.marker == 0xC0 || frame.marker == 0xC1 || frame.marker == 0xC2;
    const bool shape = (frame.components == 3 && samples_per_pixel == 3) ||
                       (frame.components == 1 && samples_per_pixel <= 1);
    return huffman && shape;
}

// Whether the frame of every tile (or the one strip) of lossy JPEG data LibRaw's decoder will read
// covers what it fills, in a shape it writes (lossy_shape_written). That decoder fills a tile only
// as far as its frame goes and reads only the first strip, leaving the rest of the image black.
// Each frame must be at least as wide and as tall as the image's part of its tile (the whole
// image, untiled).
bool lossy_frames_cover(LibRaw& raw, const DevelopHooks& hooks, WatchedStream& stream) {
    const unpacker_data_t& u = unpacker_data(raw);
    const libraw_image_sizes_t& s = raw.imgdata.sizes;
    const auto streams = pixel_streams(raw, hooks, stream);
    if (!streams) return false;
    const uint64_t tile_width = streams->tiled ? u.tile_width : s.width;
    const uint64_t tile_length = streams->tiled ? u.tile_length : s.height;
    const uint64_t across =
        streams->tiled ? (uint64_t{s.raw_width} + tile_width - 1) / tile_width : 1;
    for (size_t i = 0; i < streams->spans.size(); ++i) {
        const uint64_t left = i % across * tile_width, top = i / across * tile_length;
        const uint64_t width = left < s.width ? std::min(tile_width, s.width - left) : 0;
        const uint64_t height = top < s.height ? std::min(tile_length, s.height - top) : 0;
        const auto frame = jpeg_frame(stream, streams->spans[i].offset, streams->spans[i].end);
        if (!frame || frame->width < width || frame->height < height ||
            !lossy_shape_written(*frame, u.tiff_samples)) {
            return false;
        }
    }
    return true;
}

// Whether this LibRaw reads the frame's pixel data with its reader of plain data, which takes
// every row straight on from where the data begins (a DNG without a Compression tag included).
bool plain_data(LibRaw& raw) {
    const unsigned compression = unpacker_data(raw).tiff_compress;
    return compression == 0 || compression == 1;
}

// The one value of a SHORT or LONG entry; nothing for any other type or count.
std::optional<uint64_t> single_value(WatchedStream& stream, const LayoutTag& entry) {
    const unsigned size = entry.type == 3 ? 2 : entry.type == 4 ? 4 : 0;
    if (entry.count != 1) return std::nullopt;
    const auto values = read_values(stream, entry, size, 1);
    return values ? std::optional((*values)[0]) : std::nullopt;
}

// The first value of an offsets entry as LibRaw takes the data's beginning from it: four bytes,
// whatever the entry's type.
std::optional<uint64_t> first_offset(WatchedStream& stream, const LayoutTag& entry) {
    if (entry.count == 0) return std::nullopt;
    const auto values = read_values(stream, entry, 4, 1);
    return values ? std::optional((*values)[0]) : std::nullopt;
}

// Whether plain data lies where LibRaw's reader takes it: row after row from where the data
// begins, which is the first value of the raw IFD's StripOffsets or TileOffsets entry, or, for a
// TileOffsets list of several entries, the list itself. So data in several tiles is never read as
// laid out, one tile only when it is the image's width and at least its height, and strips only
// when each begins where the rows before it end. Data that begins where no such entry says is
// refused too.
bool plain_data_read_as_laid_out(LibRaw& raw, const DevelopHooks& hooks, WatchedStream& stream) {
    const unpacker_data_t& u = unpacker_data(raw);
    const libraw_image_sizes_t& s = raw.imgdata.sizes;
    const auto data_offset = static_cast<uint64_t>(std::max<INT64>(u.data_offset, 0));
    const auto plain = std::span(hooks.plain_layout_tags).first(hooks.plain_layout_tag_count);
    const auto in_ifd = [&](int ifd, int tag) -> std::optional<uint64_t> {
        const auto entry = std::find_if(plain.begin(), plain.end(), [&](const LayoutTag& t) {
            return t.ifd == ifd && t.tag == tag;
        });
        return entry == plain.end() ? std::nullopt : single_value(stream, *entry);
    };
    for (const LayoutTag& t : std::span(hooks.tile_lists).first(hooks.tile_list_count)) {
        if (t.tag == 324 && t.count == 1 && first_offset(stream, t) == data_offset) {
            return in_ifd(t.ifd, 322) == uint64_t{s.raw_width} &&
                   in_ifd(t.ifd, 323).value_or(0) >= s.raw_height;
        }
    }
    const auto strips = std::find_if(plain.begin(), plain.end(), [&](const LayoutTag& t) {
        return t.tag == 273 && first_offset(stream, t) == data_offset;
    });
    if (strips == plain.end()) return false;
    // Without RowsPerStrip the first strip holds the whole image.
    const uint64_t rows_per_strip = in_ifd(strips->ifd, 278).value_or(UINT32_MAX);
    if (rows_per_strip == 0) return false;
    const uint64_t needed = (uint64_t{s.raw_height} + rows_per_strip - 1) / rows_per_strip;
    if (needed <= 1) return true;
    // Offsets are LONG, as LibRaw reads them.
    const auto offsets = strips->type == 4 && strips->count >= needed
                             ? read_values(stream, *strips, 4, needed)
                             : std::nullopt;
    if (!offsets) return false;
    const uint64_t row_bytes =
        (uint64_t{s.raw_width} * std::max(1u, u.tiff_samples) * u.tiff_bps + 7) / 8;
    for (uint64_t i = 0; i < needed; ++i) {
        if ((*offsets)[i] != data_offset + i * rows_per_strip * row_bytes) return false;
    }
    return true;
}

// Whether LibRaw's lossless reader fills each frame's region as the frame codes it. For a CFA
// frame of several components in an IFD of one sample, whose width times its components squared
// is the raw width, that reader takes the frame for whole rows of the image and reads each frame
// row as many times over as it has components (a frame never codes so; two tiles across, each
// coded as two half-width components, meet the rule). Other frames fill their region row by row.
bool lossless_frames_read_as_laid_out(LibRaw& raw, const DevelopHooks& hooks,
                                      WatchedStream& stream) {
    const unpacker_data_t& u = unpacker_data(raw);
    if (u.tiff_samples != 1 || raw.imgdata.idata.filters == 0) return true;
    const auto streams = pixel_streams(raw, hooks, stream);
    if (!streams) return true;
    for (const FrameExtent& span : streams->spans) {
        const auto frame = jpeg_frame(stream, span.offset, span.end);
        if (!frame) return true;
        if (frame->components > 1 &&
            frame->width * frame->components * frame->components == raw.imgdata.sizes.raw_width) {
            return false;
        }
    }
    return true;
}

} // namespace

void report_to(LibRaw& raw, DevelopHooks& hooks) {
    raw.set_dataerror_handler(note_data_error, &hooks);
    raw.set_exifparser_handler(note_layout_tag, &hooks);
}

bool pixel_data_can_be_there(LibRaw& raw, const DevelopHooks& hooks, WatchedStream& stream) {
    if (static_cast<uint64_t>(std::max<INT64>(stream.size(), 0)) < least_pixel_bytes(raw))
        return false;
    switch (unpacker_data(raw).tiff_compress) {
    case 7: {
        auto frames = plan_lossless_frames(raw, hooks, stream);
        if (!frames) return false;
        stream.frames = std::move(*frames);
        return true;
    }
    case 34892:
        return lossy_frames_cover(raw, hooks, stream);
    default:
        return true;
    }
}

bool read_as_laid_out(LibRaw& raw, const DevelopHooks& hooks, WatchedStream& stream) {
    if (plain_data(raw)) return plain_data_read_as_laid_out(raw, hooks, stream);
    if (unpacker_data(raw).tiff_compress == 7)
        return lossless_frames_read_as_laid_out(raw, hooks, stream);
    return true;
}

// Plain and lossless-JPEG data are read exactly as far as the pixels need; LibRaw's lossy decoder
// reads ahead in blocks, and other decoders are not watched.
bool reads_exactly(LibRaw& raw) {
    const unsigned compression = unpacker_data(raw).tiff_compress;
    return compression == 1 || compression == 7;
}

bool pixel_data_read_in_full(LibRaw& raw, const DevelopHooks& hooks, const WatchedStream& stream,
                             bool exact, bool unpacked) {
    if (hooks.data_error || stream.jpeg_warned || stream.jpeg_data_left ||
        (exact && stream.hit_end))
        return false;
    return !unpacked ||
           (raw.error_count() == 0 && !(exact && stream.bytes_read < least_pixel_bytes(raw)) &&
            stream.frames_read_in_full());
}
