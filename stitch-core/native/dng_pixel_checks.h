#pragma once

// What the bridge checks of a DNG's pixel data before it trusts LibRaw with it, and after LibRaw
// unpacked it. This LibRaw reports success over pixels it never read: it fills a short read with
// zeros, stops without an error at a frame it cannot start, and reads some layouts as garbage.
// So the bridge finds where the data lies before anything is unpacked, watches LibRaw's reads
// while it unpacks, and refuses whatever was not read in full: a black, stale or garbled image
// must never pass for a photograph.

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include <libraw/libraw.h>

// Where a frame of JPEG pixel data lies: its stream begins at `offset`, its scan data at `scan`,
// and its bytes end at `end`.
struct FrameExtent {
    uint64_t offset = 0;
    uint64_t scan = 0;
    uint64_t end = 0;
};

struct jpeg_common_struct;

// LibRaw's file stream, watching what LibRaw reads while it unpacks (once armed):
// - whether a read ran into the end of the file or a seek went past it, and how many bytes were
//   read. A decoder that reads exactly what the pixels need (plain and lossless-JPEG data) never
//   reads past the file's end, and reads at least what the frame's encoding takes.
// - for the lossless-JPEG frames in `frames`, in the order LibRaw decodes them: how many it began
//   to decode (sought, then read past the header), whether a read ran past a frame's last byte,
//   and whether its decoder stopped short of the marker that ends its data (`stopped_early`).
//   LibRaw's decoder stops without an error at a frame it cannot start and leaves the rest of the
//   image unset, and a frame whose data ends early draws on whatever bytes follow it. Its Huffman
//   lookup takes a code no table defines as a difference of zero that uses no bits, so from such
//   a code on the decoder reads nothing more and the rest of the frame, or of the restart interval,
//   repeats one value. So a frame counts as read only when its decoder, as LibRaw leaves the frame,
//   stands at the frame's EOI, and each restart interval only when the decoder stands at the
//   restart marker that ends it, give or take a few bytes.
// - whether libjpeg warned while decoding lossy JPEG data (data that ends early or is corrupt),
//   which LibRaw lets pass. Its lossy decoder reads in 4 KiB blocks, so a short last read means
//   nothing there. LibRaw ends each frame by aborting the decoder, which skips libjpeg's own
//   check at the frame's end; the stream runs it in its place (`jpeg_data_left`).
class WatchedStream : public LibRaw_file_datastream {
  public:
    using LibRaw_file_datastream::LibRaw_file_datastream;
    bool hit_end = false;
    uint64_t bytes_read = 0;
    std::vector<FrameExtent> frames;
    size_t frames_begun = 0;
    bool overran = false;
    bool stopped_early = false;
    bool jpeg_warned = false;
    // A lossy frame read to its last row had data left before its EOI, as libjpeg's check at the
    // end of a frame finds it ("extraneous bytes before marker"); fill bytes before a marker and
    // what the decoder took ahead are not data left. Frames LibRaw stops reading before their last
    // row (below the image's last row) cannot be judged, and a frame of several scans is read to
    // its EOI, with that check, before its first row.
    bool jpeg_data_left = false;

    void arm();
    // Ends the watch; a frame LibRaw is still in is left here.
    void disarm();
    bool frames_read_in_full() const {
        return frames_begun == frames.size() && !overran && !stopped_early;
    }

    int read(void* ptr, size_t size, size_t nmemb) override;
    int get_char() override;
    int seek(INT64 offset, int whence) override;
    int jpeg_src(void* jpegdata) override;

  private:
    bool armed_ = false;
    uint64_t position_ = 0;
    size_t frames_entered_ = 0;
    bool in_frame_ = false;
    bool begun_ = false;
    // LibRaw's search for the marker that ends a restart interval: from `restart_scan_from_`, two
    // bytes before where the decoder stopped, to the marker's FF and Dx.
    bool in_restart_scan_ = false;
    uint64_t restart_scan_from_ = 0;
    bool after_ff_ = false;
    // libjpeg's release of a pool, which LibRaw's abort of a frame calls first.
    void (*free_pool_)(jpeg_common_struct*, int) = nullptr;
    bool lossy_frame_open_ = false;

    void advance(uint64_t n);
    void moved_to(uint64_t to);
    bool restarts_at(INT64 to) const;
    void leave_frame();
    void scan_for_restart_marker(int c);
    static void check_frame_end_then_free(jpeg_common_struct* cinfo, int pool);
};

// An entry that says how pixel data is laid out (TileOffsets, TileByteCounts, StripOffsets,
// RowsPerStrip, TileWidth, TileLength) as LibRaw's TIFF parser meets it: the IFD, the type and
// count of its values, and where they lie.
struct LayoutTag {
    int ifd = 0;
    int tag = 0;
    int type = 0;
    uint64_t count = 0;
    uint64_t at = 0;
    bool big_endian = false;
};

// What LibRaw's hooks report while it opens and unpacks a file to develop it. LibRaw reports a
// short read of pixel data only through its data-error hook and otherwise fills the rest with
// zeros, so a truncated file would develop to a dark image. Room is kept for both tile lists of
// every IFD LibRaw keeps; a file that repeats them leaves later ones out, and a tiled frame whose
// lists are not found is refused.
struct DevelopHooks {
    bool data_error = false;
    std::array<LayoutTag, 2 * LIBRAW_IFD_MAXCOUNT> tile_lists{};
    size_t tile_list_count = 0;
    // The StripOffsets, RowsPerStrip, TileWidth and TileLength entries of every IFD, which tell
    // where plain data lies; a file that repeats them leaves later ones out, and plain data whose
    // entries are not found is refused.
    std::array<LayoutTag, 4 * LIBRAW_IFD_MAXCOUNT> plain_layout_tags{};
    size_t plain_layout_tag_count = 0;
};

// Has LibRaw report to `hooks` from now on, as it opens and unpacks.
void report_to(LibRaw& raw, DevelopHooks& hooks);

// Before unpacking: whether the frame's pixel data can be there, so that data that cannot is
// refused without allocating the whole frame for it. A file smaller than the least its frame's
// pixel data can take cannot hold that data; lossless-JPEG frames must be found whole, and are
// handed to the stream to watch; lossy frames must cover their strip or tiles, and be of a shape
// LibRaw's lossy reader writes whole: Huffman-coded, with three components in an IFD of three
// samples (or one in an IFD of one, which that reader refuses itself before any pixel).
bool pixel_data_can_be_there(LibRaw& raw, const DevelopHooks& hooks, WatchedStream& stream);

// Before unpacking: whether LibRaw reads the frame's pixel data as the file lays it out, which
// this LibRaw does not for every valid layout, and then reads garbage without an error:
// - its reader of plain (uncompressed) data has no tiles and reads every row straight on from
//   where the data begins: plain data in several tiles, in one tile not the image's width or
//   shorter than the image, or in strips that do not each begin where the rows before them end
//   is refused;
// - its lossless-JPEG reader takes a CFA frame of several components whose width times its
//   components squared is the raw width for whole untiled rows, and so reads each frame row as
//   many times over (an image exactly two tiles across, each tile coded as two half-width
//   components): such a frame is refused.
// Asked once pixel_data_can_be_there has passed, so that data that cannot be there is refused
// first, for the least cost; a frame this cannot find is left to that check.
bool read_as_laid_out(LibRaw& raw, const DevelopHooks& hooks, WatchedStream& stream);

// Whether LibRaw's decoder of this frame reads exactly as far as the pixels need (plain and
// lossless-JPEG data), so that the stream's end and byte count tell. Asked before unpacking.
bool reads_exactly(LibRaw& raw);

// After unpacking (`unpacked`: LibRaw reported success), whether the pixel data was read in
// full: not when LibRaw's data-error hook or its own count of data errors spoke, libjpeg warned
// on lossy data or a lossy frame had data left before its EOI, or, where reads are exact, a read
// or seek went past the end, far fewer bytes were read than the frame's encoding needs, or a
// lossless frame was not sought, not begun, read past its end or not read up to its EOI or to
// the marker ending one of its restart intervals.
bool pixel_data_read_in_full(LibRaw& raw, const DevelopHooks& hooks, const WatchedStream& stream,
                             bool exact, bool unpacked);
