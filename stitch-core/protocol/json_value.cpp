/*
 * Manages the storage behind the 16-byte value: kind_ tells which union member is live, and with
 * size_ whether that member points at the heap. A container's children are gathered by push in a
 * JsonChildren, whose array from_items or from_members then takes over without copying. A move
 * carries the pointer across and leaves its source null, so one value at a time owns an allocation
 * and release frees it once.
 */
#include "protocol/json_value.h"

#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

static_assert(sizeof(JsonValue) == 16, "a buffered JSON value stays 16 bytes");

template <class T> JsonChildren<T>::JsonChildren(uint32_t expected) {
    if (expected > 0) {
        data.reset(new T[expected]);
        capacity = expected;
    }
}

template <class T> void JsonChildren<T>::push(T&& child) {
    if (size == capacity) {
        if (capacity == std::numeric_limits<uint32_t>::max())
            throw std::length_error("JSON container too large");
        // The doubling is done in 64 bits because it could wrap in 32: a capacity of 3000000000
        // gives 6000000000, which the next step cuts to 4294967295. Starting from no count, the
        // capacity runs 0, 4, 8, 16.
        const uint64_t wanted = capacity == 0 ? 4 : uint64_t{capacity} * 2;
        const auto grown =
            static_cast<uint32_t>(std::min<uint64_t>(wanted, std::numeric_limits<uint32_t>::max()));
        std::unique_ptr<T[]> bigger(new T[grown]);
        for (uint32_t i = 0; i < size; ++i)
            bigger[i] = std::move(data[i]);
        data = std::move(bigger);
        capacity = grown;
    }
    data[size++] = std::move(child);
}

// The template bodies are visible only here and the header declares both instantiations extern, so
// another element type would need its own line here to link.
template struct JsonChildren<JsonValue>;
template struct JsonChildren<JsonMember>;

JsonValue::JsonValue(JsonValue&& other) noexcept
    : kind_(std::exchange(other.kind_, Kind::Null)), size_(std::exchange(other.size_, 0)),
      data_(other.data_) {
    other.data_.unsigned_value = 0;
}

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
    if (this != &other) {
        // The old contents must go before the fields are overwritten, or their pointer would be
        // lost. The self-check above keeps this call from wiping the very value being moved.
        release();
        kind_ = std::exchange(other.kind_, Kind::Null);
        size_ = std::exchange(other.size_, 0);
        data_ = other.data_;
        other.data_.unsigned_value = 0;
    }
    return *this;
}

JsonValue::~JsonValue() {
    release();
}

void JsonValue::release() noexcept {
    switch (kind_) {
    case Kind::String:
        // An 8-byte text lives in the union and has nothing to free; a 9-byte one is on the heap.
        // For arrays and objects, delete[] runs the children's destructors, so a nested tree is
        // freed recursively, and an empty container's null pointer is harmless.
        if (size_ > kInlineText) delete[] data_.text;
        break;
    case Kind::Array:
        delete[] data_.items;
        break;
    case Kind::Object:
        delete[] data_.members;
        break;
    case Kind::Null:
    case Kind::Bool:
    case Kind::Unsigned:
    case Kind::Signed:
    case Kind::Float:
        break;
    }
    kind_ = Kind::Null;
    size_ = 0;
    data_.unsigned_value = 0;
}

JsonValue JsonValue::from_bool(bool value) {
    JsonValue v;
    v.kind_ = Kind::Bool;
    v.data_.boolean = value;
    return v;
}

JsonValue JsonValue::from_unsigned(uint64_t value) {
    JsonValue v;
    v.kind_ = Kind::Unsigned;
    v.data_.unsigned_value = value;
    return v;
}

JsonValue JsonValue::from_signed(int64_t value) {
    JsonValue v;
    v.kind_ = Kind::Signed;
    v.data_.signed_value = value;
    return v;
}

JsonValue JsonValue::from_float(double value) {
    JsonValue v;
    v.kind_ = Kind::Float;
    v.data_.float_value = value;
    return v;
}

JsonValue JsonValue::from_string(std::string_view text) {
    if (text.size() > std::numeric_limits<uint32_t>::max())
        throw std::length_error("JSON string too long");
    JsonValue v;
    const auto size = static_cast<uint32_t>(text.size());
    // The kind is set only after the copy, so if new throws, v is still null and its destructor
    // frees nothing. No terminator is stored; the length is in size_.
    if (size > kInlineText) {
        v.data_.text = new char[size];
        std::memcpy(v.data_.text, text.data(), size);
    } else if (size > 0) {
        std::memcpy(v.data_.inline_text, text.data(), size);
    }
    v.kind_ = Kind::String;
    v.size_ = size;
    return v;
}

JsonValue JsonValue::from_items(JsonChildren<JsonValue>&& items) {
    JsonValue v;
    v.kind_ = Kind::Array;
    // Only the used count is kept. Spare slots of a grown array hold null values, which the
    // accessors don't show and delete[] still destroys.
    v.size_ = items.size;
    v.data_.items = items.data.release();
    items.size = items.capacity = 0;
    return v;
}

JsonValue JsonValue::from_members(JsonChildren<JsonMember>&& members) {
    JsonValue v;
    v.kind_ = Kind::Object;
    v.size_ = members.size;
    v.data_.members = members.data.release();
    members.size = members.capacity = 0;
    return v;
}

bool JsonValue::as_bool() const {
    return kind_ == Kind::Bool && data_.boolean;
}
uint64_t JsonValue::as_unsigned() const {
    return kind_ == Kind::Unsigned ? data_.unsigned_value : 0;
}
int64_t JsonValue::as_signed() const {
    return kind_ == Kind::Signed ? data_.signed_value : 0;
}
double JsonValue::as_float() const {
    return kind_ == Kind::Float ? data_.float_value : 0.0;
}

std::string_view JsonValue::as_string() const {
    if (kind_ != Kind::String) return {};
    // A view of a short text points into this value itself, so it ends when the value is moved or
    // destroyed; a longer text's buffer keeps its address through a move.
    return {size_ > kInlineText ? data_.text : data_.inline_text, size_};
}

std::span<const JsonValue> JsonValue::items() const {
    if (kind_ != Kind::Array || size_ == 0) return {};
    return {data_.items, size_};
}

std::span<const JsonMember> JsonValue::members() const {
    if (kind_ != Kind::Object || size_ == 0) return {};
    return {data_.members, size_};
}
