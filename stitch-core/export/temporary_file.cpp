#include "export/temporary_file.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::string_view kPrefix = ".";
constexpr std::string_view kSuffix = ".part";
// POSIX's smallest allowed NAME_MAX is 14; Linux file systems give 255.
constexpr long kAssumedNameMax = 255;

bool is_valid_utf8(std::string_view text) {
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t extra = 0;
        uint32_t code = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            extra = 1, code = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            extra = 2, code = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            extra = 3, code = c & 0x07;
        } else {
            return false;
        }
        if (i + extra >= text.size()) return false;
        for (size_t k = 1; k <= extra; ++k) {
            const auto cc = static_cast<unsigned char>(text[i + k]);
            if ((cc & 0xC0) != 0x80) return false;
            code = (code << 6) | (cc & 0x3F);
        }
        // Overlong forms, UTF-16 surrogates and values past U+10FFFF are not Unicode text.
        if ((extra == 2 && (code < 0x800 || (code >= 0xD800 && code <= 0xDFFF))) ||
            (extra == 3 && (code < 0x10000 || code > 0x10FFFF)))
            return false;
        i += extra + 1;
    }
    return true;
}

// The longest file name the folder's file system takes; the folder may not exist yet, so the
// nearest existing ancestor answers for it.
size_t name_max_of(std::filesystem::path folder) {
    for (;;) {
        errno = 0;
        const long n = ::pathconf(folder.c_str(), _PC_NAME_MAX);
        if (n > 0) return static_cast<size_t>(n);
        if (n < 0 && errno == 0) return SIZE_MAX; // no limit
        const std::filesystem::path parent = folder.parent_path();
        if (parent.empty() || parent == folder) return kAssumedNameMax;
        folder = parent;
    }
}

// 64-bit FNV-1a: stable across runs and builds, which the name must be.
uint64_t name_hash(std::string_view text) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (const char c : text) {
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ull;
    }
    return h;
}

bool lock_without_waiting(int fd) {
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

struct FdCloser {
    int fd = -1;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

} // namespace

TemporaryName temporary_name_for(const std::filesystem::path& destination) {
    std::filesystem::path folder = destination.parent_path();
    if (folder.empty()) folder = ".";
    const std::string name = destination.filename().string();
    const bool usable = !name.empty() && is_valid_utf8(name);
    const std::string base = usable ? name : std::string(kFallbackFileName);
    std::string temporary = std::string(kPrefix) + base + std::string(kSuffix);
    if (temporary.size() > name_max_of(folder)) {
        char digits[17];
        std::snprintf(digits, sizeof digits, "%016llx",
                      static_cast<unsigned long long>(name_hash(base)));
        temporary = std::string(kPrefix) + digits + std::string(kSuffix);
    }
    return TemporaryName{std::move(folder), std::move(temporary)};
}

WorkerResult<void> check_destination_fits(const std::filesystem::path& destination) {
    std::filesystem::path folder = destination.parent_path();
    if (folder.empty()) folder = ".";
    if (destination.native().size() >= PATH_MAX ||
        destination.filename().native().size() > name_max_of(folder))
        return std::unexpected(io_error_errno(ENAMETOOLONG));
    return {};
}

std::filesystem::path temporary_path_for(const std::filesystem::path& destination) {
    TemporaryName t = temporary_name_for(destination);
    // A destination without a folder keeps a bare temporary name.
    return destination.parent_path().empty() ? std::filesystem::path(t.name) : t.folder / t.name;
}

WorkerResult<void> remove_unlocked_leftover_at(int dir_fd, const std::string& name) {
    FdCloser held{::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (held.fd < 0) {
        if (errno == ENOENT) return {};
        // A link or something we may not open holds no writer's lock: plain removal, as for any
        // stale name.
        if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT &&
            (errno != EISDIR || ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0))
            return std::unexpected(io_error_errno(errno));
        return {};
    }
    if (!lock_without_waiting(held.fd)) {
        if (errno == EWOULDBLOCK) return std::unexpected(io_error_text(kTemporaryBusy));
        return std::unexpected(io_error_errno(errno));
    }
    // Another writer may have cleaned up and claimed the name since we opened it; only the file
    // we locked is ours to remove.
    struct stat opened {
    }, named{};
    if (::fstat(held.fd, &opened) != 0 ||
        ::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        opened.st_dev != named.st_dev || opened.st_ino != named.st_ino)
        return {};
    const int flags = S_ISDIR(opened.st_mode) ? AT_REMOVEDIR : 0;
    if (::unlinkat(dir_fd, name.c_str(), flags) != 0 && errno != ENOENT)
        return std::unexpected(io_error_errno(errno));
    return {};
}

WorkerResult<void> remove_unlocked_leftover(const TemporaryName& temporary) {
    FdCloser folder{::open(temporary.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (folder.fd < 0) {
        if (errno == ENOENT || errno == ENOTDIR) return {};
        return std::unexpected(io_error_errno(errno));
    }
    return remove_unlocked_leftover_at(folder.fd, temporary.name);
}
