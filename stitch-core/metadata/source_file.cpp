/*
 * Opens source files and serves their bytes, through stdio or through the buffer of SourceBytes.
 * The opening functions refuse a NUL in the path first, then share open_if_regular, which checks
 * the file type on the open descriptor and not on the name. An accepted descriptor passes outward
 * to the caller of open_source_file, or into the SourceFile that open_source_stream returns.
 */
#include "metadata/source_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

enum class OpenOutcome : uint8_t { Regular, NotRegular, Failed };

struct Opened {
    OpenOutcome outcome = OpenOutcome::Failed;
    int fd = -1;         // open only for Regular
    WorkerError error{}; // for NotRegular and Failed
};

Opened open_if_regular(const std::string& path) {
    // O_NONBLOCK: opening a FIFO with no writer returns at once instead of waiting for one.
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return {OpenOutcome::Failed, -1, io_error_errno(errno)};
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        // Saved first, because close may overwrite errno.
        const int e = errno;
        ::close(fd);
        return {OpenOutcome::Failed, -1, io_error_errno(e)};
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(fd);
        return {OpenOutcome::NotRegular, -1,
                S_ISDIR(st.st_mode) ? io_error_errno(EISDIR) : io_error_text(kNotRegularFile)};
    }
    // Regular files never block; clearing the flag keeps later reads ordinary all the same.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return {OpenOutcome::Regular, fd, {}};
}

} // namespace

WorkerResult<int> open_source_file(const std::string& path) {
    if (auto ok = refuse_nul_in_path(path); !ok) return std::unexpected(ok.error());
    Opened opened = open_if_regular(path);
    if (opened.outcome != OpenOutcome::Regular) return std::unexpected(std::move(opened.error));
    return opened.fd;
}

WorkerResult<SourceFile> open_source_stream(const std::string& path) {
    auto fd = open_source_file(path);
    if (!fd) return std::unexpected(fd.error());
    SourceFile f(::fdopen(*fd, "rb"));
    // fdopen takes over the descriptor only when it succeeds; after a failure it is still open and
    // has to be closed here.
    if (!f) {
        const int e = errno;
        ::close(*fd);
        return std::unexpected(io_error_errno(e));
    }
    return f;
}

WorkerResult<void> refuse_special_file(const std::string& path) {
    if (auto ok = refuse_nul_in_path(path); !ok) return std::unexpected(ok.error());
    Opened opened = open_if_regular(path);
    // Only the type was wanted. The other outcomes carry no open descriptor, so there is nothing
    // to close for them.
    if (opened.outcome == OpenOutcome::Regular) ::close(opened.fd);
    if (opened.outcome == OpenOutcome::NotRegular) return std::unexpected(std::move(opened.error));
    return {};
}

bool read_exact(std::FILE* f, uint8_t* dst, size_t n) {
    return std::fread(dst, 1, n, f) == n;
}

// Replaces the buffer with up to 65536 bytes from pos on. A shorter read is fine, since read()
// comes back for the rest.
bool SourceBytes::fill() {
    if (pos >= size) return false;
    ssize_t n;
    do {
        n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(pos));
    } while (n < 0 && errno == EINTR);
    // End of file gives n == 0 and leaves error alone, which is how callers tell it from a failed
    // read.
    if (n < 0) error = errno;
    if (n <= 0) return false;
    buf_start = pos;
    buf_len = static_cast<size_t>(n);
    return true;
}

bool SourceBytes::read(uint8_t* dst, size_t n) {
    while (n > 0) {
        // A walk may have moved pos either way, so both ends of the buffer are tested. An empty
        // buffer fails the test too and gets filled.
        if ((pos < buf_start || pos >= buf_start + buf_len) && !fill()) return false;
        const size_t at = static_cast<size_t>(pos - buf_start);
        // With 10 bytes wanted and 4 left in the buffer, this round takes 4 and the next takes 6
        // after a refill. If that refill fails, dst is partly written and pos has already moved by
        // 4.
        const size_t take = std::min(n, buf_len - at);
        std::memcpy(dst, buf.data() + at, take);
        dst += take;
        pos += take;
        n -= take;
    }
    return true;
}
