#pragma once

// The one allocator of big pixel buffers: decoded sources, pyramid levels, projected panoramas.
//
// Buffers of 2 MiB and more are mapped on their own, aligned to 2 MiB and advised as huge pages:
// one fault per 2 MiB instead of per 4 KiB is most of the cost of a fresh 768 MiB buffer, and an
// unmapped buffer goes back to the system at once instead of staying in the heap. Smaller ones
// come from operator new.
//
// Sizing a PixelBuffer (resize, the size constructor) leaves its samples uninitialised: a buffer
// is filled by the loop that computes it, and that loop, not a serial zero fill, is the first to
// touch its pages. assign(n, value) fills as usual.

#include <cstddef>
#include <new>
#include <utility>
#include <vector>

// `bytes` of fresh memory aligned for any sample type; throws std::bad_alloc when there is none.
void* allocate_pixel_memory(size_t bytes);
// Releases memory from allocate_pixel_memory with the same byte count.
void free_pixel_memory(void* memory, size_t bytes) noexcept;

template <class T> struct PixelAllocator {
    using value_type = T;

    PixelAllocator() = default;
    template <class U> PixelAllocator(const PixelAllocator<U>&) noexcept {}

    T* allocate(size_t n) {
        if (n > static_cast<size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(allocate_pixel_memory(n * sizeof(T)));
    }
    void deallocate(T* p, size_t n) noexcept { free_pixel_memory(p, n * sizeof(T)); }

    // Default-initialise on sizing: no value is written until the computing loop writes it.
    template <class U, class... Args> void construct(U* p, Args&&... args) {
        if constexpr (sizeof...(Args) == 0)
            ::new (static_cast<void*>(p)) U;
        else
            ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }

    template <class U> bool operator==(const PixelAllocator<U>&) const noexcept { return true; }
};

template <class T> using PixelBuffer = std::vector<T, PixelAllocator<T>>;
