#pragma once

// A generic JSON value as the strict reader buffers it: objects keep their entries in input
// order, duplicates included; numbers keep their class (unsigned, signed, float).
//
// Compact, because a request line may hold millions of values: 16 bytes holding one alternative.
// Texts of up to 8 bytes live inside the value; a longer text, an array's items and an object's
// members are each one allocation of exactly their size, made only when present. Values are
// move-only. Read them through the accessors; each answers an empty or zero result for a value
// of another kind, so check kind() first.

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

struct JsonMember;

// The children of one array or object while they are read. Starts at the reader's count of the
// container's children, so a well-formed container is allocated once at its exact size; grows by
// doubling when the count was short (only malformed text does that, and it then fails anyway).
template <class T> struct JsonChildren {
    std::unique_ptr<T[]> data;
    uint32_t size = 0;
    uint32_t capacity = 0;

    explicit JsonChildren(uint32_t expected = 0);
    void push(T&& child);
};

struct JsonValue {
    enum class Kind : uint8_t { Null, Bool, Unsigned, Signed, Float, String, Array, Object };

    JsonValue() = default; // null
    JsonValue(JsonValue&& other) noexcept;
    JsonValue& operator=(JsonValue&& other) noexcept;
    JsonValue(const JsonValue&) = delete;
    JsonValue& operator=(const JsonValue&) = delete;
    ~JsonValue();

    static JsonValue from_bool(bool value);
    static JsonValue from_unsigned(uint64_t value);
    static JsonValue from_signed(int64_t value);
    static JsonValue from_float(double value);
    static JsonValue from_string(std::string_view text);
    static JsonValue from_items(JsonChildren<JsonValue>&& items);
    static JsonValue from_members(JsonChildren<JsonMember>&& members);

    Kind kind() const { return kind_; }
    bool as_bool() const;
    uint64_t as_unsigned() const;
    int64_t as_signed() const;
    double as_float() const;
    std::string_view as_string() const;
    std::span<const JsonValue> items() const;
    std::span<const JsonMember> members() const;

  private:
    static constexpr uint32_t kInlineText = 8;

    void release() noexcept;

    Kind kind_ = Kind::Null;
    uint32_t size_ = 0; // text length, item count or member count
    union {
        bool boolean;
        uint64_t unsigned_value;
        int64_t signed_value;
        double float_value;
        char inline_text[kInlineText];
        char* text;
        JsonValue* items;
        JsonMember* members;
    } data_{.unsigned_value = 0};
};

struct JsonMember {
    JsonValue name; // always a string
    JsonValue value;

    std::string_view key() const { return name.as_string(); }
};

extern template struct JsonChildren<JsonValue>;
extern template struct JsonChildren<JsonMember>;
