// Heap buffers owned by the command-line program; the codec only borrows them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <span>

namespace korvex::cli {

class Buffer {
public:
    // Empty when the memory cannot be had. Zeroed buffers come from calloc,
    // so a large one costs nothing until its pages are written.
    static std::optional<Buffer> allocate(std::size_t size, bool zeroed = false) {
        // malloc(0) may return null, which must not read as a failure.
        const std::size_t bytes = size == 0 ? 1 : size;
        void* memory = zeroed ? std::calloc(bytes, 1) : std::malloc(bytes);
        if (memory == nullptr) {
            return std::nullopt;
        }
        return Buffer(static_cast<std::uint8_t*>(memory), size);
    }

    // The same, starting at a multiple of `alignment` (a power of two, a
    // multiple of the pointer size).
    static std::optional<Buffer> allocate_aligned(std::size_t size, std::size_t alignment) {
        // aligned_alloc takes whole multiples of the alignment.
        const std::size_t bytes = (size == 0 ? 1 : size) + alignment - 1;
        void* memory = std::aligned_alloc(alignment, bytes - bytes % alignment);
        if (memory == nullptr) {
            return std::nullopt;
        }
        return Buffer(static_cast<std::uint8_t*>(memory), size);
    }

    std::uint8_t* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    std::span<std::uint8_t> span() const { return {data_.get(), size_}; }

    // Gives up all but the first `size` bytes; never grows.
    void shrink(std::size_t size) {
        if (size < size_) {
            size_ = size;
        }
    }

    // Grows or shrinks to `size` bytes, keeping the contents; false when the
    // memory cannot be had, in which case the buffer is unchanged.
    bool resize(std::size_t size) {
        void* memory = std::realloc(data_.get(), size == 0 ? 1 : size);
        if (memory == nullptr) {
            return false;
        }
        static_cast<void>(data_.release());
        data_.reset(static_cast<std::uint8_t*>(memory));
        size_ = size;
        return true;
    }

    void reset() {
        data_.reset();
        size_ = 0;
    }

private:
    struct Free {
        void operator()(std::uint8_t* p) const { std::free(p); }
    };

    Buffer(std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    std::unique_ptr<std::uint8_t[], Free> data_;
    std::size_t size_ = 0;
};

}  // namespace korvex::cli
