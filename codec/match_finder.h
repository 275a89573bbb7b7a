// The copy search: for each position, the longest earlier occurrence within
// the window and, among equally long ones, the nearest.
//
// Two indexes answer it exactly; hash collisions only ever cost time:
//  - hash chains over 4-byte prefixes, walked nearest first, plus a chain
//    over 3-byte prefixes for when no 4-byte copy exists. Fast on real data.
//  - a per-length index: for every length from 5 up to the longest copy, a
//    chain of the positions whose prefix of that length hashes alike. The
//    nearest occurrence of a longer prefix is never nearer than that of a
//    shorter one, so a binary search over the length finds the answer in a
//    few look-ups whatever the input. It costs an insertion per length and
//    position, so it is only brought up to date when a chain walk runs over
//    its budget, and then only over the last window of positions.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "format.h"

namespace korvex {

struct Match {
    std::uint32_t length = 0;  // 0 when no copy of min_copy bytes or more exists
    std::uint32_t distance = 0;
};

// Positions must be visited in increasing order: find() at `pos` enters
// every earlier position, and `pos` itself, into the indexes. Lengths below
// the shortest copy are reported as 0, since the encoder treats them alike.
// Choices are exact for inputs below 4 GiB; beyond that positions wrap,
// which may cost a copy but never reads outside the input.
class MatchFinder {
public:
    static constexpr std::uint32_t default_walk_budget = 32;

    void reset(const CodecParams& params, std::span<const std::uint8_t> input);

    // Candidates a chain walk may look at before the search considers the
    // per-length index. Kept across resets; 0 answers every search of 4 bytes
    // or more from the index. Any budget gives the same results, only the
    // time differs.
    void set_walk_budget(std::uint32_t budget) { walk_budget_ = budget; }

    // The best copy for `pos`, at most `limit` bytes long (limit <= max_copy
    // and pos + limit <= input size). Sources before the input's start read
    // as zero bytes.
    Match find(std::size_t pos, std::uint32_t limit);

private:
    static constexpr unsigned hash3_bits = 12;
    static constexpr unsigned hash4_bits = 13;
    static constexpr std::uint32_t ring_mask = max_window - 1;
    static constexpr std::uint32_t first_level = 5;  // shorter prefixes use the chains

    // Entries of the per-length index: one window of links per length, and as
    // many heads (each length hashes into a window-sized slice).
    static constexpr std::uint32_t level_slots =
        std::max((type1_params.max_copy - first_level + 1) * type1_params.window,
                 (type2_params.max_copy - first_level + 1) * type2_params.window);

    // The first 24 bytes at a position, zero past the input's end.
    struct Prefix {
        std::uint64_t word[3];
    };

    void insert(std::size_t end);
    Match walk(std::size_t pos, std::uint32_t limit, std::uint32_t reach, std::uint32_t head);
    std::uint32_t nearest3(std::size_t pos, std::uint32_t reach) const;
    std::uint32_t nearest4(std::size_t pos, std::uint32_t reach) const;
    Match search_levels(std::size_t pos, std::uint32_t limit, std::uint32_t reach, Match best);
    Prefix load_prefix(std::size_t pos) const;
    std::uint32_t level_hash(const Prefix& key, std::uint32_t length) const;
    void level_catch_up(std::size_t pos);
    std::uint32_t level_nearest(std::size_t pos, const Prefix& key, std::uint32_t length,
                                std::uint32_t reach) const;
    Match find_in_zero_history(std::size_t pos, std::uint32_t limit) const;

    const std::uint8_t* input_ = nullptr;
    std::size_t size_ = 0;
    std::uint32_t window_ = 0;
    std::uint32_t max_copy_ = 0;
    unsigned window_bits_ = 0;
    std::size_t next_insert_ = 0;
    std::uint32_t walk_budget_ = default_walk_budget;
    std::uint32_t direct_left_ = 0;  // searches left that skip the chain walk
    std::uint64_t debt_ = 0;  // walk steps past the budget, not yet set against the index

    // Chains: heads hold the newest position of each hash, and the rings
    // (indexed by position mod the largest window) the position before it
    // with the same hash. A ring entry is overwritten one largest window
    // later, by which time it can no longer be a source.
    std::uint32_t head4_[1u << hash4_bits] = {};
    std::uint32_t head3_[1u << hash3_bits] = {};
    std::uint32_t prev4_[max_window] = {};
    std::uint32_t prev3_[max_window] = {};

    // The per-length index: heads hold positions, links the distance to the
    // previous position of the same hash, 0 when that lies beyond the window;
    // one window-sized slice per length.
    bool level_ready_ = false;    // heads hold positions of this input
    std::size_t level_next_ = 0;  // positions below this have been entered
    std::uint32_t level_head_[level_slots] = {};
    std::uint16_t level_link_[level_slots] = {};
};

}  // namespace korvex
