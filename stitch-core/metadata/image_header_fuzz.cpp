// libFuzzer entry over the JPEG marker-segment walk and the header-size reader, on arbitrary
// bytes. The bytes are served as a file (an anonymous memory file named through /proc), since
// both readers work on open files; only a crash, a hang or a sanitizer report counts as a finding.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "metadata/image_header.h"
#include "metadata/jpeg_segments.h"
#include "testing/fuzz_memory_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const FuzzMemoryFile file("image_header_fuzz");
    fill_fuzz_memory_file(file, data, size);

    if (auto header = read_image_header(file.path); header) {
        if (header->width == 0 || header->height == 0) std::abort(); // a size is never zero
    }

    // The walk on its own, from right after a SOI as the readers call it, to its end.
    std::FILE* f = ::fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (f == nullptr) return 0; // fmemopen refuses an empty buffer
    for (size_t steps = 0;; ++steps) {
        const auto segment = next_jpeg_segment(f);
        if (!segment) break;
        if (std::fseek(f, static_cast<long>(segment->payload_length), SEEK_CUR) != 0) break;
        if (steps > size) std::abort(); // every segment consumes bytes
    }
    std::fclose(f);
    return 0;
}
