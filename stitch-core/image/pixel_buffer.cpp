#include "image/pixel_buffer.h"

#include <sys/mman.h>

#include <cstdint>

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

size_t round_up(size_t v, size_t to) {
    return (v + to - 1) / to * to;
}

bool mapped(size_t bytes) {
    return bytes >= kHugePage;
}

} // namespace

void* allocate_pixel_memory(size_t bytes) {
    if (!mapped(bytes)) return ::operator new(bytes == 0 ? 1 : bytes);
    const size_t length = round_up(bytes, kHugePage);
    if (length < bytes || length + kHugePage < length) throw std::bad_alloc();
    // One huge page more than needed, so that an aligned stretch of `length` lies inside; the
    // rest is handed back.
    void* raw = ::mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE,
                       MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto begin = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = round_up(begin, kHugePage);
    if (aligned > begin) ::munmap(raw, aligned - begin);
    const uintptr_t tail = aligned + length;
    const uintptr_t end = begin + length + kHugePage;
    if (end > tail) ::munmap(reinterpret_cast<void*>(tail), end - tail);
    // Advice only: without transparent huge pages the buffer works the same, in small pages.
    ::madvise(reinterpret_cast<void*>(aligned), length, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}

void free_pixel_memory(void* memory, size_t bytes) noexcept {
    if (memory == nullptr) return;
    if (!mapped(bytes)) {
        ::operator delete(memory);
        return;
    }
    ::munmap(memory, round_up(bytes, kHugePage));
}
