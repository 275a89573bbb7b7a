// What the C interface's calls share: byte views of the caller's buffers
// and the check of a source and destination pair.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace korvex::c_interface {

inline std::span<const std::uint8_t> bytes(const void* data, std::size_t size) {
    return {static_cast<const std::uint8_t*>(data), size};
}

inline std::span<std::uint8_t> bytes(void* data, std::size_t size) {
    return {static_cast<std::uint8_t*>(data), size};
}

// Whether two buffers share a byte. Every call refuses overlapping input and
// output: the encoder would read what it has just written, and the decoder
// write over tokens it has yet to read. Compared as integers, since the
// comparison of pointers into different objects is not defined.
inline bool overlap(const void* a, std::size_t a_size, const void* b, std::size_t b_size) {
    if (a_size == 0 || b_size == 0) {
        return false;
    }
    const auto a_begin = reinterpret_cast<std::uintptr_t>(a);
    const auto b_begin = reinterpret_cast<std::uintptr_t>(b);
    return a_begin < b_begin ? b_begin - a_begin < a_size : a_begin - b_begin < b_size;
}

// Whether a source and a destination are not buffers a call may take: a
// null pointer with a size, or two that overlap.
inline bool bad_buffers(const void* src, std::size_t src_size, const void* dst, std::size_t dst_capacity) {
    return (src == nullptr && src_size != 0) || (dst == nullptr && dst_capacity != 0) ||
           overlap(src, src_size, dst, dst_capacity);
}

}  // namespace korvex::c_interface
