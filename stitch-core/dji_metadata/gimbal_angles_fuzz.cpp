// libFuzzer entry over the gimbal angle reader: the whole file reader (TIFF tag 700, then the
// JPEG APP1 search) on the bytes served as a file, and the packet parser on the bytes as text.
// Whatever the input, the reader answers angles within +-360 degrees or none.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <sys/mman.h>
#include <unistd.h>

#include "dji_metadata/gimbal_angles.h"

namespace {

struct MemoryFile {
    int fd = -1;
    std::string path;
    MemoryFile() {
        fd = ::memfd_create("gimbal_angles_fuzz", MFD_CLOEXEC);
        if (fd < 0) std::abort();
        path = "/proc/self/fd/" + std::to_string(fd);
    }
};

void fill(const MemoryFile& file, const uint8_t* data, size_t size) {
    if (::ftruncate(file.fd, 0) != 0) std::abort();
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(file.fd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) std::abort();
        done += static_cast<size_t>(n);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const MemoryFile file;
    fill(file, data, size);
    if (const auto angles = read_gimbal_angles(file.path)) {
        for (const float v : {angles->yaw, angles->pitch, angles->roll})
            if (!std::isfinite(v) || std::fabs(v) > 360.0f) std::abort();
    }
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)read_dji_angle_triple(text, "Gimbal");
    (void)contains_gimbal_marker(text);
    return 0;
}
