// Heap memory owned by the library's layer and the tool; the codec only
// borrows it. The one owning buffer of the tree: the C interface's
// workspaces, the streaming engine's windows and the file layer's whole-file
// reads all hold one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <span>

namespace korvex {

class Buffer {
public:
    Buffer() = default;

    // Empty when the memory cannot be had; starts on a multiple of
    // `alignment` (a power of two, a multiple of the pointer size).
    static Buffer allocate(std::size_t size, std::size_t alignment = alignof(std::max_align_t)) {
        // aligned_alloc takes whole multiples of the alignment; malloc(0)
        // may return null, which must not read as a failure.
        const std::size_t bytes = (size == 0 ? 1 : size) + alignment - 1;
        return {static_cast<std::uint8_t*>(std::aligned_alloc(alignment, bytes - bytes % alignment)), size};
    }

    std::uint8_t* data() const { return data_.get(); }
    std::size_t size() const { return size_; }
    std::span<std::uint8_t> span() const { return {data_.get(), size_}; }
    explicit operator bool() const { return data_ != nullptr; }

    // Gives up all but the first `size` bytes; never grows.
    void shrink(std::size_t size) {
        if (size < size_) {
            size_ = size;
        }
    }

    // Grows or shrinks to `size` bytes, keeping the contents; false when the
    // memory cannot be had, in which case the buffer is unchanged. The
    // alignment beyond malloc's own is not kept.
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

private:
    struct Free {
        void operator()(std::uint8_t* p) const { std::free(p); }
    };

    Buffer(std::uint8_t* data, std::size_t size) : data_(data), size_(data != nullptr ? size : 0) {}

    std::unique_ptr<std::uint8_t[], Free> data_;
    std::size_t size_ = 0;
};

}  // namespace korvex
