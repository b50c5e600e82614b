// libFuzzer entry over the gimbal angle reader: the whole file reader (TIFF tag 700, then the
// JPEG APP1 search) on the bytes served as a file, and the packet parser on the bytes as text.
// Whatever the input, the reader answers angles within +-360 degrees or none.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "dji_metadata/gimbal_angles.h"
#include "testing/fuzz_memory_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const FuzzMemoryFile file("gimbal_angles_fuzz");
    fill_fuzz_memory_file(file, data, size);
    if (const auto angles = read_gimbal_angles(file.path)) {
        for (const float v : {angles->yaw, angles->pitch, angles->roll})
            if (!std::isfinite(v) || std::fabs(v) > 360.0f) std::abort();
    }
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    (void)read_dji_angle_triple(text, "Gimbal");
    (void)contains_gimbal_marker(text);
    return 0;
}
