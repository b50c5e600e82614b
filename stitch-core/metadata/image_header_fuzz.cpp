// libFuzzer entry over the JPEG marker walk and the header-size reader, on arbitrary bytes. The
// reader works on open files, so the bytes are also served as one (an anonymous memory file named
// through /proc); only a crash, a hang or a sanitizer report counts as a finding.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "metadata/image_header.h"
#include "native/jpeg_markers.h"
#include "testing/fuzz_memory_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const FuzzMemoryFile file("image_header_fuzz");
    fill_fuzz_memory_file(file, data, size);

    if (auto header = read_image_header(file.path); header) {
        if (header->width == 0 || header->height == 0) std::abort(); // a size is never zero
    }

    // The walk on its own, from right after a SOI as the readers call it, to its end.
    JpegMemoryBytes in{{data, size}};
    for (size_t steps = 0;; ++steps) {
        const auto marker = next_jpeg_marker(in);
        if (!marker) break;
        if (marker->offset + 2 > in.pos) std::abort(); // the marker lies in what was read
        in.pos += marker->payload_length;
        if (steps > size) std::abort(); // every marker consumes bytes
    }
    return 0;
}
