// A program in the DNG develop child's place, for the develop tests of a sanitizer build: it says
// the child's hello on the answer pipe, then makes the sanitizer named by its first argument
// report, as a fault inside LibRaw would: "heap-overflow" reads past a heap block
// (AddressSanitizer), "signed-overflow" overflows a signed integer (UndefinedBehaviorSanitizer).
// The child's own arguments follow and are ignored.

#include <climits>
#include <cstring>
#include <string_view>

#include <unistd.h>

#include "image_io/dng_develop.h"

int main(int argc, char** argv) {
    if (::write(3, kDngDevelopChildHello.data(), kDngDevelopChildHello.size()) < 0) return 1;
    const std::string_view fault = argc > 1 ? argv[1] : "";
    // The operands depend on argc, so no compiler can see the fault coming and drop it.
    if (fault == "heap-overflow") {
        char* block = new char[4];
        std::memset(block, 0, 4);
        const volatile char past = block[3 + argc];
        delete[] block;
        return past;
    }
    if (fault == "signed-overflow") {
        volatile int big = INT_MAX - 1;
        return big + argc > 0 ? 0 : 1;
    }
    return 0;
}
