#pragma once

// Views of interleaved RGB rows for the pixel operations, and the row range one band covers.
//
// Every pixel operation has one shape: the output span first, then the input view, the plan
// (settings turned into coefficients and tables once, before the loop) and the row range. The
// band function writes only rows [begin, end) of its output, allocates nothing and cannot fail;
// one checking wrapper per operation tests the sizes and runs the bands. Input and output never
// alias unless the function's name says `_in_place`.

#include <cstddef>
#include <cstdint>

// `stride` is counted in samples (three per pixel when rows are packed); top row first.
template <class T> struct PixelView {
    const T* px = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
    size_t stride = 0;
    const T* row(uint32_t y) const { return px + y * stride; }
};

template <class T> struct PixelSpan {
    T* px = nullptr;
    uint32_t width = 0;
    uint32_t height = 0;
    size_t stride = 0;
    T* row(uint32_t y) const { return px + y * stride; }
};

using RgbView = PixelView<float>;
using RgbSpan = PixelSpan<float>;
using Rgb8Span = PixelSpan<uint8_t>;
using Rgb16Span = PixelSpan<uint16_t>;

// Rows [begin, end) of an image.
struct RowRange {
    uint32_t begin = 0;
    uint32_t end = 0;
};

// A packed RGB buffer of width x height pixels as a span (three samples a pixel, rows back to
// back).
template <class T> PixelSpan<T> packed_rgb(T* px, uint32_t width, uint32_t height) {
    return PixelSpan<T>{px, width, height, size_t{width} * 3};
}
