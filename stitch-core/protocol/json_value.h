#pragma once

// A generic JSON value as the strict reader buffers it: objects keep their entries in input
// order, duplicates included; numbers keep their class (unsigned, signed, float).

#include <cstdint>
#include <string>
#include <vector>

struct JsonMember;

struct JsonValue {
    enum class Kind : uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    uint64_t unsigned_value = 0;
    int64_t signed_value = 0;
    double float_value = 0.0;
    std::string text;
    std::vector<JsonValue> items;
    std::vector<JsonMember> members;
};

struct JsonMember {
    std::string key;
    JsonValue value;
};
