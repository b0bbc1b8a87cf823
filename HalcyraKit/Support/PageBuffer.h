#pragma once

// A large byte buffer for transfer bodies, mapped straight from the kernel.
//
// Fresh anonymous memory costs a page fault per page on first touch, and an
// upload touches every byte of each part body. The buffer is aligned to 2 MiB
// and asks for transparent huge pages, so that an 8 MiB body takes a handful
// of faults instead of two thousand where the kernel offers them; elsewhere it
// behaves as plain memory. The memory goes back to the kernel when the buffer
// is destroyed.

#include <cstddef>
#include <cstdint>
#include <span>

namespace hc {

class PageBuffer {
  public:
    PageBuffer() = default;
    // Room for `capacity` bytes; size() is 0. Throws std::bad_alloc.
    explicit PageBuffer(std::size_t capacity);
    ~PageBuffer();
    PageBuffer(PageBuffer&& other) noexcept;
    PageBuffer& operator=(PageBuffer&& other) noexcept;
    PageBuffer(const PageBuffer&) = delete;
    PageBuffer& operator=(const PageBuffer&) = delete;

    std::size_t capacity() const { return capacity_; }
    std::size_t size() const { return size_; }
    // Sets the size within the capacity; the bytes are left as they are
    // (zero when never written). Throws std::length_error beyond the capacity.
    void resize(std::size_t size);

    std::uint8_t* data() { return data_; }
    const std::uint8_t* data() const { return data_; }
    std::span<std::uint8_t> span() { return {data_, size_}; }
    std::span<const std::uint8_t> span() const { return {data_, size_}; }

  private:
    void release() noexcept;

    std::uint8_t* data_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;
    void* mapping_ = nullptr;  // the whole mapping, alignment slack included
    std::size_t mapped_ = 0;
};

}  // namespace hc
