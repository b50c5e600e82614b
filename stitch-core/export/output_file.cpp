#include "export/output_file.h"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::string_view kTemporaryBusy =
    "Another export is writing to the same destination; wait for it to finish or choose another "
    "file name";
constexpr std::string_view kTemporaryReplaced =
    "The temporary export file was replaced or removed while it was written; the destination was "
    "left unchanged";
// Each round removes one leftover; more rounds than this means writers keep racing for the name.
constexpr int kClaimAttempts = 8;

// Closes a descriptor when it goes out of scope.
struct FdCloser {
    int fd = -1;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

bool lock_without_waiting(int fd) {
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

// Whether path (not following a link) is the very file open at fd.
bool path_names_file(const std::string& path, int fd) {
    struct stat opened {
    }, named{};
    if (::fstat(fd, &opened) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
    return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// Removes what sits at path unless a live writer holds it locked.
WorkerResult<void> remove_unlocked_leftover(const std::string& path) {
    FdCloser held{::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
    if (held.fd < 0) {
        if (errno == ENOENT) return {};
        // A link or something we may not open holds no writer's lock: plain removal, as for any
        // stale name.
        if (::unlink(path.c_str()) != 0 && errno != ENOENT &&
            (errno != EISDIR || ::rmdir(path.c_str()) != 0))
            return std::unexpected(io_error_errno(errno));
        return {};
    }
    if (!lock_without_waiting(held.fd)) {
        if (errno == EWOULDBLOCK) return std::unexpected(io_error_text(kTemporaryBusy));
        return std::unexpected(io_error_errno(errno));
    }
    // Another writer may have cleaned up and claimed the name since we opened it; only the file
    // we locked is ours to remove.
    if (!path_names_file(path, held.fd)) return {};
    struct stat st {};
    const bool directory = ::fstat(held.fd, &st) == 0 && S_ISDIR(st.st_mode);
    if ((directory ? ::rmdir(path.c_str()) : ::unlink(path.c_str())) != 0 && errno != ENOENT)
        return std::unexpected(io_error_errno(errno));
    return {};
}

// The descriptor, or minus the errno.
int open_output_fd(const std::string& path, CreateMode mode) {
    // O_EXCL never follows a link at the final component; O_NOFOLLOW keeps the truncating form
    // from writing through a planted link as well.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
    flags |= mode == CreateMode::Exclusive ? O_EXCL : O_TRUNC;
    int fd;
    do {
        fd = ::open(path.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd >= 0 ? fd : -errno;
}

void release_lock(OutputFile& file) {
    if (file.lock_fd >= 0) ::close(std::exchange(file.lock_fd, -1));
}

} // namespace

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd(std::exchange(other.fd, -1)), position(other.position), path(std::move(other.path)),
      lock_fd(std::exchange(other.lock_fd, -1)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
    if (this != &other) {
        if (fd >= 0) ::close(fd);
        if (lock_fd >= 0) ::close(lock_fd);
        fd = std::exchange(other.fd, -1);
        position = other.position;
        path = std::move(other.path);
        lock_fd = std::exchange(other.lock_fd, -1);
    }
    return *this;
}

OutputFile::~OutputFile() {
    if (fd >= 0) ::close(fd);
    if (lock_fd >= 0) ::close(lock_fd);
}

WorkerResult<OutputFile> create_output_file(const std::string& path, CreateMode mode) {
    if (auto ok = refuse_nul_in_path(path); !ok) return std::unexpected(ok.error());
    OutputFile file;
    file.fd = open_output_fd(path, mode);
    if (file.fd < 0) return std::unexpected(io_error_errno(-file.fd));
    file.path = path;
    return file;
}

WorkerResult<void> write_bytes(OutputFile& file, std::span<const uint8_t> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(file.fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(io_error_errno(errno));
        }
        done += static_cast<size_t>(n);
    }
    file.position += bytes.size();
    return {};
}

WorkerResult<void> write_bytes_at(OutputFile& file, uint64_t offset,
                                  std::span<const uint8_t> bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pwrite(file.fd, bytes.data() + done, bytes.size() - done,
                                   static_cast<off_t>(offset + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(io_error_errno(errno));
        }
        done += static_cast<size_t>(n);
    }
    return {};
}

WorkerResult<void> finish_output_file(OutputFile& file) {
    // Character devices (a test's /dev/full) cannot be synced; that is not a write failure.
    const bool synced = ::fsync(file.fd) == 0 || errno == EINVAL || errno == EROFS;
    const int sync_errno = errno;
    const int rc = ::close(std::exchange(file.fd, -1));
    if (!synced) return std::unexpected(io_error_errno(sync_errno));
    // Linux closes the descriptor even when close reports an error; never retry it.
    if (rc != 0) return std::unexpected(io_error_errno(errno));
    return {};
}

WorkerResult<OutputFile> claim_temporary_file(const std::string& path) {
    if (auto ok = refuse_nul_in_path(path); !ok) return std::unexpected(ok.error());
    for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
        if (auto removed = remove_unlocked_leftover(path); !removed)
            return std::unexpected(removed.error());
        OutputFile file;
        file.fd = open_output_fd(path, CreateMode::Exclusive);
        if (file.fd == -EEXIST) continue; // another writer got there first: look at its file
        if (file.fd < 0) return std::unexpected(io_error_errno(-file.fd));
        file.path = path;
        file.lock_fd = ::fcntl(file.fd, F_DUPFD_CLOEXEC, 0);
        if (file.lock_fd < 0) return std::unexpected(io_error_errno(errno));
        // Between our create and our lock another writer may have taken the new file for a
        // leftover: it holds the lock or has removed the name. Either way this export loses.
        if (!lock_without_waiting(file.lock_fd)) {
            if (errno == EWOULDBLOCK) return std::unexpected(io_error_text(kTemporaryBusy));
            return std::unexpected(io_error_errno(errno));
        }
        if (!path_names_file(path, file.lock_fd))
            return std::unexpected(io_error_text(kTemporaryBusy));
        return file;
    }
    return std::unexpected(io_error_text(kTemporaryBusy));
}

WorkerResult<void> move_claimed_file(OutputFile& file, const std::string& destination) {
    // While we hold the lock no writer of ours removes the name, so the check stays true until
    // the rename; anything else that touched the name means the file is not ours to publish.
    const bool ours = file.lock_fd >= 0 && path_names_file(file.path, file.lock_fd);
    if (!ours) {
        release_lock(file);
        return std::unexpected(io_error_text(kTemporaryReplaced));
    }
    const int rc = ::rename(file.path.c_str(), destination.c_str());
    const int rename_errno = errno;
    release_lock(file);
    if (rc != 0) return std::unexpected(io_error_errno(rename_errno));
    return {};
}

void remove_claimed_file(OutputFile& file) {
    if (file.fd >= 0) ::close(std::exchange(file.fd, -1));
    if (file.lock_fd >= 0 && path_names_file(file.path, file.lock_fd)) ::unlink(file.path.c_str());
    release_lock(file);
}
