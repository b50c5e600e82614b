// libFuzzer entry over everything that reads outside input before a request is handled: the
// base64 layer and the request reader, in both its byte and its text form.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "protocol/base64.h"
#include "protocol/request_decode.h"
#include "protocol/utf8.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::span<const uint8_t> bytes(data, size);
    if (auto request = deserialize_worker_request(bytes); !request) (void)to_text(request.error());

    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (is_valid_utf8(text)) (void)deserialize_worker_request(text);

    if (auto decoded = decode_base64(text); decoded)
        (void)deserialize_worker_request(std::span<const uint8_t>(*decoded));
    return 0;
}
