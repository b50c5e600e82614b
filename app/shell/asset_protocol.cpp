/*
 * Turns an asset address into a file path and answers with the file, a slice of it or a bodiless
 * refusal. A request passes through method, address, scope, file type, size and range checks in
 * that order, and the first one that fails decides the status. File contents are read only after
 * all of them, straight into the response body. The helpers keep no state, so each answer depends
 * on the request, the folder and the disk alone.
 */
#include "shell/asset_protocol.h"

#include <charconv>
#include <fstream>
#include <system_error>

#include "shell/content_policy.h"
#include "shell/page_files.h"

namespace fs = std::filesystem;

namespace {

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Decodes in a single pass, so "%252e" becomes the text "%2e" and is not decoded again. A cut or
// non-hex escape voids the whole text. A decoded NUL is let through here and refused by
// asset_path_from_uri.
std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '%') {
            out += text[i];
            continue;
        }
        if (i + 2 >= text.size()) return std::nullopt;
        const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
        if (hi < 0 || lo < 0) return std::nullopt;
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    return out;
}

// True when `inner` lies strictly below `outer`; both are absolute and normal.
bool is_strictly_inside(const fs::path& inner, const fs::path& outer) {
    // Walks both paths in step, comparing whole components: with the scope /c/previews, the path
    // /c/previews-x/s.jpg fails at its last folder although the text begins alike.
    auto i = inner.begin(), o = outer.begin();
    for (; o != outer.end(); ++o, ++i) {
        if (o->empty()) continue; // the empty last element of a path ending in "/"
        if (i == inner.end() || *i != *o) return false;
    }
    // Something must be left over after the scope's own components, which is what refuses the
    // folder itself.
    for (; i != inner.end(); ++i)
        if (!i->empty()) return true;
    return false;
}

// Builds the refusals, with an empty body. They carry the origin header too, so the page can see
// the status of a cross-origin request that failed.
AssetResponse status_only(int status, std::string reason) {
    AssetResponse response;
    response.status = status;
    response.reason = std::move(reason);
    response.content_type = "text/plain";
    response.headers = {{"Access-Control-Allow-Origin", std::string(kPageOrigin)}};
    return response;
}

// Both ends are inclusive, so the length is last - first + 1 and an empty range cannot be
// expressed.
struct ByteRange {
    std::uintmax_t first = 0, last = 0;
};

// None covers a missing, malformed or multiple range and leads to the whole file with 200;
// Unsatisfiable leads to 416.
enum class RangeKind { None, One, Unsatisfiable };

// from_chars stops quietly at the first non-digit, so the end is compared as well: "4x" is
// refused. A number too large for the type is reported through ec and refused too.
bool parse_number(std::string_view text, std::uintmax_t& value) {
    if (text.empty()) return false;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

// One "bytes=first-last", "bytes=first-" or "bytes=-suffix" range of a file of `size` bytes.
RangeKind parse_range(std::string_view header, std::uintmax_t size, ByteRange& range) {
    constexpr std::string_view kUnit = "bytes=";
    if (!header.starts_with(kUnit)) return RangeKind::None;
    std::string_view ranges = header.substr(kUnit.size());
    while (!ranges.empty() && ranges.front() == ' ')
        ranges.remove_prefix(1);
    while (!ranges.empty() && ranges.back() == ' ')
        ranges.remove_suffix(1);
    if (ranges.find(',') != std::string_view::npos) return RangeKind::None;
    const size_t dash = ranges.find('-');
    if (dash == std::string_view::npos) return RangeKind::None;
    const std::string_view a = ranges.substr(0, dash), b = ranges.substr(dash + 1);
    std::uintmax_t first = 0, last = 0;
    if (a.empty()) {
        if (!parse_number(b, last)) return RangeKind::None;
        // Also keeps size - 1 below from wrapping round for an empty file.
        if (last == 0 || size == 0) return RangeKind::Unsatisfiable;
        // For 10 bytes, "-3" gives 7 to 9; "-100" is capped at the file size and gives 0 to 9.
        range = {size - std::min(last, size), size - 1};
        return RangeKind::One;
    }
    if (!parse_number(a, first)) return RangeKind::None;
    if (b.empty()) {
        // For an empty file the 0 is only a placeholder, as the check on first then reports the
        // range unsatisfiable.
        last = size == 0 ? 0 : size - 1;
    } else if (!parse_number(b, last) || last < first) {
        return RangeKind::None;
    }
    // Once this has passed, size is at least 1 and size - 1 is valid. With 10 bytes, "8-100" is
    // clipped to 8 to 9.
    if (first >= size) return RangeKind::Unsatisfiable;
    range = {first, std::min(last, size - 1)};
    return RangeKind::One;
}

bool read_slice(const fs::path& file, std::uintmax_t offset, std::uintmax_t length,
                std::string& out) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    in.seekg(static_cast<std::streamoff>(offset));
    out.resize(static_cast<size_t>(length));
    in.read(out.data(), static_cast<std::streamsize>(length));
    // A file that shrank after its size was taken yields fewer bytes and counts as a failure, so a
    // short body is not sent. A length of 0 succeeds with an empty body.
    return in.gcount() == static_cast<std::streamsize>(length);
}

} // namespace

std::optional<fs::path> asset_path_from_uri(std::string_view uri) {
    const std::string prefix = std::string(kAssetOrigin);
    if (!uri.starts_with(prefix)) return std::nullopt;
    std::string_view raw = uri.substr(prefix.size());
    // Cut before decoding, so an encoded "%3F" or "%23" stays part of the file name.
    raw = raw.substr(0, raw.find_first_of("?#"));
    if (!raw.empty() && raw.front() != '/') return std::nullopt; // "asset://localhostx/…"
    if (!raw.empty()) raw.remove_prefix(1);
    std::optional<std::string> decoded = percent_decode(raw);
    // A NUL would end the path early in system calls, which would then open another file than the
    // one checked.
    if (!decoded || decoded->empty() || decoded->find('\0') != std::string::npos)
        return std::nullopt;
    // Both address forms meet here: "/%2Fc%2Fp.jpg" decodes to "/c/p.jpg", while the plain
    // "/c/p.jpg" lost its slash above and gets it back.
    if (decoded->front() != '/') decoded->insert(0, 1, '/');
    return fs::path(*decoded).lexically_normal();
}

AssetResponse answer_asset_request(const AssetRequest& request, const fs::path& previews_dir) {
    if (request.method != "GET") return status_only(405, "Method Not Allowed");
    const std::optional<fs::path> path = asset_path_from_uri(request.uri);
    if (!path) return status_only(403, "Forbidden");

    std::error_code ec;
    // The scope is resolved the same way as the file, so a link in the path of the cache folder
    // does not make the two differ. A folder that does not exist yet is no error.
    const fs::path scope = fs::weakly_canonical(previews_dir, ec);
    if (ec) return status_only(403, "Forbidden");
    // weakly_canonical follows every link of the part that exists, so a link leading out of the
    // folder lands outside the scope here.
    const fs::path resolved = fs::weakly_canonical(*path, ec);
    // Decided before existence is looked at, so a path outside gets 403 whether or not a file is
    // there.
    if (ec || !is_strictly_inside(resolved, scope)) return status_only(403, "Forbidden");

    const fs::file_status status = fs::status(resolved, ec);
    // Keeps folders and pipes away from the read; opening a pipe could block until a writer
    // appears.
    if (ec || !fs::is_regular_file(status)) return status_only(404, "Not Found");
    const std::uintmax_t size = fs::file_size(resolved, ec);
    if (ec) return status_only(404, "Not Found");

    AssetResponse response;
    response.content_type = std::string(media_type_for(resolved.filename().string()));
    response.headers = {{"Access-Control-Allow-Origin", std::string(kPageOrigin)},
                        {"Accept-Ranges", "bytes"}};
    ByteRange range{0, size == 0 ? 0 : size - 1};
    const RangeKind kind =
        request.range ? parse_range(*request.range, size, range) : RangeKind::None;
    if (kind == RangeKind::Unsatisfiable) {
        AssetResponse refused = status_only(416, "Range Not Satisfiable");
        refused.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        return refused;
    }
    // The whole-file length comes from size, not from the range, so an empty file gives 0 instead
    // of 1.
    const std::uintmax_t length = kind == RangeKind::One ? range.last - range.first + 1 : size;
    // The limit applies to the bytes to be read, so a small range of a larger file is still
    // served.
    if (length > kMaxAssetBytes) return status_only(500, "File Too Large");
    if (!read_slice(resolved, kind == RangeKind::One ? range.first : 0, length, response.body))
        return status_only(404, "Not Found");
    if (kind == RangeKind::One) {
        response.status = 206;
        response.reason = "Partial Content";
        response.headers.emplace_back("Content-Range", "bytes " + std::to_string(range.first) +
                                                           "-" + std::to_string(range.last) + "/" +
                                                           std::to_string(size));
    } else {
        response.status = 200;
        response.reason = "OK";
    }
    response.headers.emplace_back("Content-Length", std::to_string(response.body.size()));
    return response;
}
