/*
 * Runs requests against a small real folder tree, rebuilt for each test, because links, pipes and
 * missing folders have to be resolved by the file system itself. Tests build an address with
 * asset_uri or by hand, send it through get and compare status, body and headers. The tables
 * separate 403, for a path outside the previews folder or an unusable address, from 404, for
 * something inside it that cannot be served.
 */
#include "shell/asset_protocol.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

namespace fs = std::filesystem;

namespace {

// Encodes slashes as well, so a whole path becomes one segment: "/" is 0x2F and gives "%2F". Dots
// stay as they are, which lets ".." reach the handler. The loop variable is unsigned because
// isalnum must not be given a negative value.
std::string percent_encode(std::string_view text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

std::string asset_uri(const fs::path& file) {
    return "asset://localhost/" + percent_encode(file.string());
}

// The temporary stream is closed at the end of the statement, so the bytes are on file before a
// request reads them.
void write_file(const fs::path& file, std::string_view bytes) {
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << bytes;
}

// Compares names exactly and returns the first match. The marker for an absent header lets a table
// expect absence like any other value.
std::string header(const AssetResponse& response, std::string_view name) {
    for (const auto& [key, value] : response.headers)
        if (key == name) return value;
    return "<none>";
}

// cache/
//   stray.jpg                 directly in the cache folder
//   previews/p.jpg            "0123456789"
//   previews/deep/x/q.jpg     in a folder below
//   previews/sub/             a folder
//   previews/link-out.jpg  -> ../outside.jpg (a link leading out)
//   previews/link-in.jpg   -> p.jpg          (a link staying inside)
//   previews-x/sibling.jpg
// outside.jpg
class AssetProtocol : public ::testing::Test {
  protected:
    void SetUp() override {
        // The process id keeps test processes running at the same time out of each other's
        // folders.
        root_ = fs::temp_directory_path() / ("asset_protocol_" + std::to_string(::getpid()));
        // Clears what an aborted run with the same id may have left; existing links would make
        // create_symlink throw.
        fs::remove_all(root_);
        cache_ = root_ / "cache";
        previews_ = cache_ / "previews";
        write_file(cache_ / "stray.jpg", "stray");
        write_file(previews_ / "p.jpg", "0123456789");
        write_file(previews_ / "deep/x/q.jpg", "deep");
        fs::create_directories(previews_ / "sub");
        write_file(root_ / "outside.jpg", "outside");
        fs::create_symlink(root_ / "outside.jpg", previews_ / "link-out.jpg");
        // A relative target is resolved from the link's own folder, so this one stays within
        // previews.
        fs::create_symlink("p.jpg", previews_ / "link-in.jpg");
        write_file(cache_ / "previews-x/sibling.jpg", "sibling");
    }
    void TearDown() override { fs::remove_all(root_); }

    // Leaving out the range sends none at all, which is not the same as sending an empty header.
    AssetResponse get(const std::string& uri, std::optional<std::string> range = {}) {
        return answer_asset_request({"GET", uri, std::move(range)}, previews_);
    }

    fs::path root_, cache_, previews_;
};

TEST_F(AssetProtocol, ScopeAndExistence) {
    struct Case {
        const char* name;
        std::string uri;
        int status;
        // Compared only for status 200; the empty strings in the other rows are fillers.
        const char* body;
    };
    // Starts with a slash, so it follows the host directly and forms the unencoded kind of
    // address.
    const std::string p = previews_.string();
    const Case kCases[] = {
        {"preview file", asset_uri(previews_ / "p.jpg"), 200, "0123456789"},
        {"query ignored", asset_uri(previews_ / "p.jpg") + "?v=7", 200, "0123456789"},
        {"folder below", asset_uri(previews_ / "deep/x/q.jpg"), 200, "deep"},
        {"link inside", asset_uri(previews_ / "link-in.jpg"), 200, "0123456789"},
        {"unencoded path", "asset://localhost" + p + "/p.jpg", 200, "0123456789"},
        {"missing preview", asset_uri(previews_ / "none.jpg"), 404, ""},
        {"missing folder below", asset_uri(previews_ / "no/such.jpg"), 404, ""},
        {"folder itself below", asset_uri(previews_ / "sub"), 404, ""},
        {"previews folder itself", asset_uri(previews_), 403, ""},
        {"file in cache folder", asset_uri(cache_ / "stray.jpg"), 403, ""},
        {"sibling folder", asset_uri(cache_ / "previews-x/sibling.jpg"), 403, ""},
        {"dot dot", asset_uri(previews_ / "../stray.jpg"), 403, ""},
        {"encoded dot dot", "asset://localhost" + p + "/%2e%2e/stray.jpg", 403, ""},
        {"encoded dot dot upper", "asset://localhost" + p + "/%2E%2E%2Fstray.jpg", 403, ""},
        {"dot dot back inside", asset_uri(previews_ / "sub/../p.jpg"), 200, "0123456789"},
        {"link out", asset_uri(previews_ / "link-out.jpg"), 403, ""},
        {"elsewhere", asset_uri("/etc/passwd"), 403, ""},
        {"bad escape", "asset://localhost/%zz", 403, ""},
        {"cut escape", "asset://localhost" + p + "/p.jpg%2", 403, ""},
        {"nul byte", "asset://localhost" + p + "/p.jpg%00", 403, ""},
        {"other host", "asset://localhostx" + p + "/p.jpg", 403, ""},
        {"empty path", "asset://localhost/", 403, ""},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        const AssetResponse r = get(c.uri);
        EXPECT_EQ(r.status, c.status);
        if (c.status == 200) {
            EXPECT_EQ(r.body, c.body);
        }
        // Checked for refusals too, since they are built on a separate path from the successful
        // answers.
        EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "orbelune://localhost");
    }
}

TEST_F(AssetProtocol, Ranges) {
    struct Case {
        const char* range;
        int status;
        const char* body;
        const char* content_range;
    };
    // The file has 10 bytes, so 9 is the last valid position: "8-100" is clipped to it, while
    // "10-" starts beyond it and gets 416. The last four rows are ignored as ranges and bring the
    // whole file without a Content-Range.
    const Case kCases[] = {
        {"bytes=0-3", 206, "0123", "bytes 0-3/10"},
        {"bytes=4-", 206, "456789", "bytes 4-9/10"},
        {"bytes=-3", 206, "789", "bytes 7-9/10"},
        {"bytes=8-100", 206, "89", "bytes 8-9/10"},
        {"bytes=-100", 206, "0123456789", "bytes 0-9/10"},
        {"bytes=10-", 416, "", "bytes */10"},
        {"bytes=0-1,4-5", 200, "0123456789", "<none>"},
        {"bytes=5-2", 200, "0123456789", "<none>"},
        {"items=0-1", 200, "0123456789", "<none>"},
        {"bytes=x-1", 200, "0123456789", "<none>"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.range);
        const AssetResponse r = get(asset_uri(previews_ / "p.jpg"), c.range);
        EXPECT_EQ(r.status, c.status);
        if (c.status != 416) {
            EXPECT_EQ(r.body, c.body);
        }
        EXPECT_EQ(header(r, "Content-Range"), c.content_range);
    }
}

TEST_F(AssetProtocol, OnlyGet) {
    // The method is compared case-sensitively, so "get" is refused like the others, and so is
    // HEAD.
    for (const char* method : {"POST", "PUT", "DELETE", "HEAD", "get"}) {
        SCOPED_TRACE(method);
        EXPECT_EQ(
            answer_asset_request({method, asset_uri(previews_ / "p.jpg"), {}}, previews_).status,
            405);
    }
}

TEST_F(AssetProtocol, MediaTypeAndLength) {
    const AssetResponse r = get(asset_uri(previews_ / "p.jpg"));
    EXPECT_EQ(r.content_type, "image/jpeg");
    EXPECT_EQ(header(r, "Content-Length"), "10");
    EXPECT_EQ(header(r, "Accept-Ranges"), "bytes");
}

TEST_F(AssetProtocol, FifoIsNotServed) {
    // Fatal on failure, because without the pipe the request would get 404 merely for a missing
    // file. If the handler tried to open the pipe, the test would hang, as nothing writes to it.
    ASSERT_EQ(::mkfifo((previews_ / "pipe.jpg").c_str(), 0600), 0);
    EXPECT_EQ(get(asset_uri(previews_ / "pipe.jpg")).status, 404);
}

TEST_F(AssetProtocol, PreviewsFolderNotYetMade) {
    // The scope still resolves through the existing cache folder, so a path inside is merely
    // missing and one outside is still refused.
    fs::remove_all(previews_);
    EXPECT_EQ(get(asset_uri(previews_ / "p.jpg")).status, 404);
    EXPECT_EQ(get(asset_uri(cache_ / "stray.jpg")).status, 403);
}

} // namespace
