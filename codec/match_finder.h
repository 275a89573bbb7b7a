// The copy search: for each position, the longest earlier occurrence within
// the window and, among equally long ones, the nearest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "format.h"

namespace korvex {

struct Match {
    std::uint32_t length = 0;  // 0 when no copy of min_copy bytes or more exists
    std::uint32_t distance = 0;
};

// Positions must be visited in increasing order: find() at `pos` requires
// every earlier position to have been entered with insert(). Lengths below
// the shortest copy are reported as 0, since the encoder treats them alike.
class MatchFinder {
public:
    void reset(const CodecParams& params, std::span<const std::uint8_t> input);

    // The best copy for `pos`, at most `limit` bytes long (limit <= max_copy
    // and pos + limit <= input size). Sources before the input's start read
    // as zero bytes.
    Match find(std::size_t pos, std::uint32_t limit) const;

    // Enters the positions from the last one entered up to `end` (exclusive).
    void insert(std::size_t end);

private:
    static constexpr unsigned hash_bits = 12;
    static constexpr std::uint32_t no_position = 0xFFFFFFFFu;

    static std::uint32_t hash3(const std::uint8_t* p);
    Match find_in_zero_history(std::size_t pos, std::uint32_t limit) const;

    const std::uint8_t* input_ = nullptr;
    std::size_t size_ = 0;
    std::uint32_t window_ = 0;
    std::size_t next_insert_ = 0;
    std::uint32_t head_[1u << hash_bits] = {};
    std::uint32_t prev_[max_window] = {};  // ring indexed by position mod window
};

}  // namespace korvex
