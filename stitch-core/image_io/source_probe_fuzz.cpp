// libFuzzer entry over source probing and decoding, with LibRaw and TurboJPEG underneath: the
// input is written to a file that is read once under a .jpg name and once under a .dng name.
// Whatever the bytes, each call answers a record or a WorkerError; a crash, hang or sanitizer
// report inside the libraries is a finding too. The pixel decode runs only for images the probe
// sized at 512 x 512 or less, which keeps every run short (the probe itself reads headers only).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <unistd.h>

#include "image_io/pair_inspection.h"
#include "image_io/source_decode.h"

namespace {

constexpr uint64_t kMaxDecodedPixels = 512 * 512;

struct FuzzFiles {
    std::string folder, data, jpeg, dng;
    FuzzFiles() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "source_probe_fuzz.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        folder = pattern;
        data = folder + "/data";
        jpeg = folder + "/x_UP.jpg";
        dng = folder + "/x_UP.dng";
        std::filesystem::create_symlink("data", jpeg);
        std::filesystem::create_symlink("data", dng);
    }
    ~FuzzFiles() {
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
};

void write_data(const std::string& path, const uint8_t* bytes, size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) std::abort();
    size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, bytes + done, size - done);
        if (n <= 0) std::abort();
        done += static_cast<size_t>(n);
    }
    ::close(fd);
}

void probe_and_decode(const std::string& path) {
    auto info = probe_source(path);
    if (!info) return;
    if (info->width == 0 || info->height == 0) std::abort(); // a probed size is never zero
    if (uint64_t{info->width} * info->height > kMaxDecodedPixels) return;
    auto image = decode_source(path);
    if (image && image->pixels.size() != uint64_t{image->width} * image->height * 3) std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const FuzzFiles files;
    write_data(files.data, data, size);
    probe_and_decode(files.jpeg);
    probe_and_decode(files.dng);
    return 0;
}
