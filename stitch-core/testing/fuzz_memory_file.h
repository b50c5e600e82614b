#pragma once

// The fuzz targets' way of serving their input bytes as a file: readers that work on open files
// get an anonymous memory file, named through /proc, rewritten for every input. Any failure of
// the system calls aborts, since the fuzzer would otherwise read the previous input.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <sys/mman.h>
#include <unistd.h>

struct FuzzMemoryFile {
    int fd = -1;
    std::string path;

    explicit FuzzMemoryFile(const char* name) {
        fd = ::memfd_create(name, MFD_CLOEXEC);
        if (fd < 0) std::abort();
        path = "/proc/self/fd/" + std::to_string(fd);
    }
};

inline void fill_fuzz_memory_file(const FuzzMemoryFile& file, const uint8_t* data, size_t size) {
    if (::ftruncate(file.fd, 0) != 0) std::abort();
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(file.fd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) std::abort();
        done += static_cast<size_t>(n);
    }
}
