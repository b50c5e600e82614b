#pragma once

// Image size from a file's header without decoding its pixels. The content is identified from
// its first bytes, not from the file's name, so PNG bytes under a .jpg name are sized as PNG
// (the later decode then fails as JPEG).

#include <cstdint>
#include <string>

#include "protocol/worker_error.h"

enum class HeaderContent : uint8_t { Jpeg, Png };

struct ImageHeader {
    HeaderContent content = HeaderContent::Jpeg;
    uint32_t width = 0;
    uint32_t height = 0;
};

// Io when the file cannot be opened or read; Image with the reader's text when the content is
// not a known image or its header ends or breaks before the size.
WorkerResult<ImageHeader> read_image_header(const std::string& path);
