#include "export/output_file.h"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <unistd.h>

OutputFile::OutputFile(OutputFile&& other) noexcept
    : fd(std::exchange(other.fd, -1)), position(other.position), path(std::move(other.path)) {}

OutputFile& OutputFile::operator=(OutputFile&& other) noexcept {
    if (this != &other) {
        if (fd >= 0) ::close(fd);
        fd = std::exchange(other.fd, -1);
        position = other.position;
        path = std::move(other.path);
    }
    return *this;
}

OutputFile::~OutputFile() {
    if (fd >= 0) ::close(fd);
}

WorkerResult<OutputFile> create_output_file(const std::string& path, CreateMode mode) {
    if (auto ok = refuse_nul_in_path(path); !ok) return std::unexpected(ok.error());
    // O_EXCL never follows a link at the final component; O_NOFOLLOW keeps the truncating form
    // from writing through a planted link as well.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
    flags |= mode == CreateMode::Exclusive ? O_EXCL : O_TRUNC;
    OutputFile file;
    do {
        file.fd = ::open(path.c_str(), flags, 0666);
    } while (file.fd < 0 && errno == EINTR);
    if (file.fd < 0) return std::unexpected(io_error_errno(errno));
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
