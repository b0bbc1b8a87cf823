#include "Support/PageBuffer.h"

#include <sys/mman.h>

#include <new>
#include <stdexcept>
#include <utility>

namespace hc {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t roundUp(std::size_t n, std::size_t to) {
    return (n + to - 1) / to * to;
}

}  // namespace

PageBuffer::PageBuffer(std::size_t capacity) {
    if (capacity == 0) return;
    if (capacity > SIZE_MAX / 2) throw std::bad_alloc();
    const std::size_t length = roundUp(capacity, kHugePage);
    // Map one huge page more than needed and use the aligned stretch inside.
    const std::size_t mapped = length + kHugePage;
    void* raw = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    auto base = reinterpret_cast<std::uintptr_t>(raw);
    auto aligned = roundUp(base, kHugePage);
    // Hand the slack before and after the aligned stretch back at once.
    if (aligned > base) ::munmap(raw, aligned - base);
    const std::size_t tail = mapped - (aligned - base) - length;
    if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + length), tail);
    mapping_ = reinterpret_cast<void*>(aligned);
    mapped_ = length;
    // Advice only: without huge pages the buffer is ordinary memory. Only
    // whole huge pages of the capacity are advised, so that a few bytes past
    // the last one cost a small page, not another 2 MiB.
    const std::size_t whole = capacity / kHugePage * kHugePage;
    if (whole > 0) ::madvise(mapping_, whole, MADV_HUGEPAGE);
    data_ = static_cast<std::uint8_t*>(mapping_);
    capacity_ = capacity;
}

PageBuffer::~PageBuffer() {
    release();
}

PageBuffer::PageBuffer(PageBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      size_(std::exchange(other.size_, 0)),
      mapping_(std::exchange(other.mapping_, nullptr)),
      mapped_(std::exchange(other.mapped_, 0)) {}

PageBuffer& PageBuffer::operator=(PageBuffer&& other) noexcept {
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        capacity_ = std::exchange(other.capacity_, 0);
        size_ = std::exchange(other.size_, 0);
        mapping_ = std::exchange(other.mapping_, nullptr);
        mapped_ = std::exchange(other.mapped_, 0);
    }
    return *this;
}

void PageBuffer::resize(std::size_t size) {
    if (size > capacity_) throw std::length_error("PageBuffer::resize beyond its capacity");
    size_ = size;
}

void PageBuffer::release() noexcept {
    if (mapping_) ::munmap(mapping_, mapped_);
    data_ = nullptr;
    mapping_ = nullptr;
    capacity_ = size_ = mapped_ = 0;
}

}  // namespace hc
