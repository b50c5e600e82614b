#include "export/output_file.h"

#include <cerrno>
#include <filesystem>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr std::string_view kTemporaryReplaced =
    "The temporary export file was replaced or removed while it was written; the destination was "
    "left unchanged";
// Each round removes one leftover; more rounds than this means writers keep racing for the name.
constexpr int kClaimAttempts = 8;

bool lock_without_waiting(int fd) {
    int rc;
    do {
        rc = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    return rc == 0;
}

// Whether name in the folder open at dir_fd (not following a link) is the very file open at fd.
bool name_is_file(int dir_fd, const std::string& name, int fd) {
    struct stat opened {
    }, named{};
    if (::fstat(fd, &opened) != 0 ||
        ::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0)
        return false;
    return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// The descriptor, or minus the errno.
int open_output_fd(int dir_fd, const std::string& path, CreateMode mode) {
    // O_EXCL never follows a link at the final component; O_NOFOLLOW keeps the truncating form
    // from writing through a planted link as well.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
    flags |= mode == CreateMode::Exclusive ? O_EXCL : O_TRUNC;
    int fd;
    do {
        fd = ::openat(dir_fd, path.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    return fd >= 0 ? fd : -errno;
}

// Starts the disk writing what was appended since the last hand-over, once that is enough to
// be worth a request of its own; returns without waiting. Its result is left alone on purpose:
// files that cannot be written back early (a character device, say) are no failure, and an
// I/O error of the write-back itself is kept by the kernel for the closing fsync to report.
void start_write_back(OutputFile& file) {
    if (file.position - file.written_back < kWriteBackBytes) return;
    (void)::sync_file_range(file.fd, static_cast<off64_t>(file.written_back),
                            static_cast<off64_t>(file.position - file.written_back),
                            SYNC_FILE_RANGE_WRITE);
    file.written_back = file.position;
}

void release_lock(OutputFile& file) {
    if (file.lock_fd >= 0) ::close(std::exchange(file.lock_fd, -1));
    if (file.dir_fd >= 0) ::close(std::exchange(file.dir_fd, -1));
}

} // namespace

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd(std::exchange(other.fd, -1)), position(other.position), written_back(other.written_back),
      path(std::move(other.path)), lock_fd(std::exchange(other.lock_fd, -1)),
      dir_fd(std::exchange(other.dir_fd, -1)), name(std::move(other.name)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
    if (this != &other) {
        if (fd >= 0) ::close(fd);
        if (lock_fd >= 0) ::close(lock_fd);
        if (dir_fd >= 0) ::close(dir_fd);
        fd = std::exchange(other.fd, -1);
        position = other.position;
        written_back = other.written_back;
        path = std::move(other.path);
        lock_fd = std::exchange(other.lock_fd, -1);
        dir_fd = std::exchange(other.dir_fd, -1);
        name = std::move(other.name);
    }
    return *this;
}

OutputFile::~OutputFile() {
    if (fd >= 0) ::close(fd);
    if (lock_fd >= 0) ::close(lock_fd);
    if (dir_fd >= 0) ::close(dir_fd);
}

WorkerResult<OutputFile> create_output_file(const std::string& path, CreateMode mode) {
    if (auto ok = refuse_nul_in_path(path); !ok) return std::unexpected(ok.error());
    OutputFile file;
    file.fd = open_output_fd(AT_FDCWD, path, mode);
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
    start_write_back(file);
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

WorkerResult<void> finish_output_file(OutputFile& file, Durability durability) {
    // Character devices (a test's /dev/full) cannot be synced; that is not a write failure.
    const bool synced = durability == Durability::Replaceable || ::fsync(file.fd) == 0 ||
                        errno == EINVAL || errno == EROFS;
    const int sync_errno = errno;
    const int rc = ::close(std::exchange(file.fd, -1));
    if (!synced) return std::unexpected(io_error_errno(sync_errno));
    // Linux closes the descriptor even when close reports an error; never retry it.
    if (rc != 0) return std::unexpected(io_error_errno(errno));
    return {};
}

WorkerResult<OutputFile> claim_temporary_file(const std::string& path) {
    if (auto ok = refuse_nul_in_path(path); !ok) return std::unexpected(ok.error());
    const std::filesystem::path p(path);
    return claim_temporary_file(
        TemporaryName{p.parent_path().empty() ? "." : p.parent_path(), p.filename().string()});
}

WorkerResult<OutputFile> claim_temporary_file(const TemporaryName& temporary) {
    if (auto ok = refuse_nul_in_path(temporary.folder.native()); !ok)
        return std::unexpected(ok.error());
    if (auto ok = refuse_nul_in_path(temporary.name); !ok) return std::unexpected(ok.error());
    OutputFile file;
    file.path = (temporary.folder / temporary.name).string();
    file.name = temporary.name;
    do {
        file.dir_fd = ::open(temporary.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    } while (file.dir_fd < 0 && errno == EINTR);
    if (file.dir_fd < 0) return std::unexpected(io_error_errno(errno));
    for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
        if (auto removed = remove_unlocked_leftover_at(file.dir_fd, file.name); !removed)
            return std::unexpected(removed.error());
        file.fd = open_output_fd(file.dir_fd, file.name, CreateMode::Exclusive);
        if (file.fd == -EEXIST) continue; // another writer got there first: look at its file
        if (file.fd < 0) return std::unexpected(io_error_errno(-file.fd));
        file.lock_fd = ::fcntl(file.fd, F_DUPFD_CLOEXEC, 0);
        if (file.lock_fd < 0) return std::unexpected(io_error_errno(errno));
        // Between our create and our lock another writer may have taken the new file for a
        // leftover: it holds the lock or has removed the name. Either way this export loses.
        if (!lock_without_waiting(file.lock_fd)) {
            if (errno == EWOULDBLOCK) return std::unexpected(io_error_text(kTemporaryBusy));
            return std::unexpected(io_error_errno(errno));
        }
        if (!name_is_file(file.dir_fd, file.name, file.lock_fd))
            return std::unexpected(io_error_text(kTemporaryBusy));
        return file;
    }
    return std::unexpected(io_error_text(kTemporaryBusy));
}

WorkerResult<void> move_claimed_file(OutputFile& file, const std::string& destination) {
    // While we hold the lock no writer of ours removes the name, so the check stays true until
    // the rename; anything else that touched the name means the file is not ours to publish.
    const bool ours =
        file.lock_fd >= 0 && file.dir_fd >= 0 && name_is_file(file.dir_fd, file.name, file.lock_fd);
    if (!ours) {
        release_lock(file);
        return std::unexpected(io_error_text(kTemporaryReplaced));
    }
    const int rc = ::renameat(file.dir_fd, file.name.c_str(), AT_FDCWD, destination.c_str());
    const int rename_errno = errno;
    // A file that could not take the destination's place helps nobody under a hidden name; it
    // is still ours (the lock is held), so it goes before the lock does.
    if (rc != 0) ::unlinkat(file.dir_fd, file.name.c_str(), 0);
    release_lock(file);
    if (rc != 0) return std::unexpected(io_error_errno(rename_errno));
    return {};
}

void remove_claimed_file(OutputFile& file) {
    if (file.fd >= 0) ::close(std::exchange(file.fd, -1));
    if (file.lock_fd >= 0 && file.dir_fd >= 0 && name_is_file(file.dir_fd, file.name, file.lock_fd))
        ::unlinkat(file.dir_fd, file.name.c_str(), 0);
    release_lock(file);
}
