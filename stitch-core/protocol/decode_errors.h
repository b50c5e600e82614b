#pragma once

// The data-error texts of every JSON reader in the protocol, each shaped in one function. They
// carry no position; the envelope readers add one where the text itself is at fault.

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "protocol/json_value.h"

// "invalid type: <found>, expected <expected>"
std::string invalid_type(const JsonValue& found, std::string_view expected);
// "invalid value: <found>, expected <expected>"
std::string invalid_value(const JsonValue& found, std::string_view expected);
// "invalid length <count>, expected <expected>"
std::string invalid_length(size_t count, std::string_view expected);
// "missing field `<key>`"
std::string missing_field(std::string_view key);
// "duplicate field `<key>`"
std::string duplicate_field(std::string_view key);
// "unknown variant `<name>`, expected `a` or `b`" for two names, else "expected one of `a`, ...".
std::string unknown_variant(std::string_view name, std::span<const std::string_view> names);
