#pragma once

// Texts crossing the decode bridge: the DNG path handed to LibRaw, and the bridge's fixed-size
// message and camera fields read back as the worker's texts.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/worker_error.h"

// Size of the message buffer handed to the decode bridge.
inline constexpr size_t kBridgeMessageLength = 512;

// The path followed by one NUL, ready for LibRaw; DngDecode "DNG path contains a null byte".
WorkerResult<std::string> dng_path_to_c_string(std::string_view path);

// A bridge message buffer up to its first NUL, invalid UTF-8 replaced by U+FFFD.
std::string text_from_c(const char* buffer, size_t buffer_len);

// The bridge's camera field up to its first NUL, invalid UTF-8 replaced by U+FFFD, Unicode white
// space trimmed; empty becomes nullopt.
std::optional<std::string> camera_text_from_c(const char* field, size_t field_len);
