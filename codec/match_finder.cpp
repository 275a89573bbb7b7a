#include "match_finder.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>

namespace korvex {

using namespace match_detail;

namespace {

// After a walk runs over its budget, this many searches go straight to the
// per-length index, so inputs that defeat the chains pay for a walk rarely.
constexpr std::uint32_t direct_span = 64;

// An empty head: a position so far behind every real one that no window
// reaches it (for inputs below 4 GiB less this distance).
constexpr std::uint32_t no_position = 0u - 2 * max_window;

// A link of the per-length index to the previous position of a chain: its
// distance, or 0 when that is no position of this input's window (also for
// the empty head).
std::uint16_t link_to(std::size_t pos, std::uint32_t previous, std::uint32_t window) {
    const std::uint32_t d = static_cast<std::uint32_t>(pos) - previous;
    return static_cast<std::uint16_t>(d - 1 < window ? d : 0);
}

}  // namespace

void MatchFinder::reset(const CodecParams& params, std::span<const std::uint8_t> input) {
    input_ = input.data();
    size_ = input.size();
    window_ = params.window;
    max_copy_ = params.max_copy;
    window_bits_ = static_cast<unsigned>(std::countr_zero(params.window));
    next_insert_ = 0;
    // A budget of 0 sends every search to the per-length index.
    direct_left_ = walk_budget_ == 0 ? UINT32_MAX : 0;
    debt_ = 0;
    level_ready_ = false;
    level_next_ = 0;
    std::fill(std::begin(head3_), std::end(head3_), no_position);
    std::fill(std::begin(head4_), std::end(head4_), no_position);
}

MatchFinder::Prefix MatchFinder::load_prefix(std::size_t pos) const {
    Prefix key{};
    if (size_ - pos >= wide_reach) {
        for (int i = 0; i < 3; ++i) {
            key.word[i] = load64(input_ + pos + 8 * i);
        }
    } else {
        std::memcpy(key.word, input_ + pos, size_ - pos);
    }
    return key;
}

// Masks that keep the first `length` bytes of a prefix's three words.
struct PrefixMasks {
    std::uint64_t word[max_copy_any + 1][3];
};

constexpr PrefixMasks make_prefix_masks() {
    PrefixMasks masks{};
    for (std::uint32_t length = 0; length <= max_copy_any; ++length) {
        for (std::uint32_t i = 0; i < 3; ++i) {
            const std::uint32_t bytes = length > 8 * i ? std::min<std::uint32_t>(length - 8 * i, 8) : 0;
            masks.word[length][i] = bytes == 8 ? ~std::uint64_t{0} : (std::uint64_t{1} << (8 * bytes)) - 1;
        }
    }
    return masks;
}

constexpr PrefixMasks prefix_masks = make_prefix_masks();

constexpr std::uint64_t level_multiplier[3] = {0x9E3779B97F4A7C15u, 0xC2B2AE3D27D4EB4Fu, 0x165667B19E3779F9u};

// Hashes the first `length` bytes of `key`. Each word gets its own odd
// multiplier, so the top bits depend on every byte kept; a word that is kept
// whole contributes the same product to every longer length.
std::uint32_t MatchFinder::level_hash(const Prefix& key, std::uint32_t length) const {
    const std::uint64_t* keep = prefix_masks.word[length];
    const std::uint64_t h = (key.word[0] & keep[0]) * level_multiplier[0] ^
                            (key.word[1] & keep[1]) * level_multiplier[1] ^
                            (key.word[2] & keep[2]) * level_multiplier[2];
    return static_cast<std::uint32_t>(h >> (64 - window_bits_));
}

// Enters into the per-length index the positions it lacks, but none older
// than one window before `pos`: those can never be a source again, and the
// links of the ones entered end where the gap begins.
void MatchFinder::level_catch_up(std::size_t pos) {
    if (!level_ready_) {
        std::fill(std::begin(level_head_), std::end(level_head_), no_position);
        level_ready_ = true;
    }
    std::size_t p = std::max(level_next_, pos >= window_ ? pos - window_ : 0);
    for (; p < pos; ++p) {
        const Prefix key = load_prefix(p);
        const std::uint32_t top = static_cast<std::uint32_t>(std::min<std::size_t>(max_copy_, size_ - p));
        const std::size_t slot = p & (window_ - 1);
        // The same hashes as level_hash, with the products of whole words
        // taken once.
        const std::uint64_t whole[3] = {key.word[0] * level_multiplier[0], key.word[1] * level_multiplier[1], 0};
        for (std::uint32_t length = first_level; length <= top; ++length) {
            const std::uint32_t i = (length - 1) / 8;
            const std::uint64_t partial = (key.word[i] & prefix_masks.word[length][i]) * level_multiplier[i];
            const std::uint64_t below = i == 0 ? 0 : i == 1 ? whole[0] : whole[0] ^ whole[1];
            const std::uint32_t base = (length - first_level) << window_bits_;
            const std::uint32_t h = base + static_cast<std::uint32_t>((below ^ partial) >> (64 - window_bits_));
            level_link_[base + slot] = link_to(p, level_head_[h], window_);
            level_head_[h] = static_cast<std::uint32_t>(p);
        }
    }
    level_next_ = pos;
}

// The distance of the nearest position within `reach` whose first `length`
// bytes equal those at pos, or 0 when there is none.
std::uint32_t MatchFinder::level_nearest(std::size_t pos, const Prefix& key, std::uint32_t length,
                                         std::uint32_t reach) const {
    const std::uint32_t base = (length - first_level) << window_bits_;
    const std::uint8_t* q = input_ + pos;
    const bool wide = size_ - pos >= wide_reach;
    std::uint32_t d = static_cast<std::uint32_t>(pos) - level_head_[base + level_hash(key, length)];
    while (d - 1 < reach) {
        if (common_length(q, q - d, length, wide) == length) {
            return d;
        }
        const std::uint16_t step = level_link_[base + ((pos - d) & (window_ - 1))];
        if (step == 0) {
            break;
        }
        d += step;
    }
    return 0;
}

Match MatchFinder::search_levels(std::size_t pos, std::uint32_t limit, std::uint32_t reach, Match best) {
    if (best.length == 0) {
        const std::uint32_t d = nearest4(pos, reach);
        if (d == 0) {
            return best;
        }
        best = {4, d};
    }
    if (best.length == limit) {
        return best;
    }
    level_catch_up(pos);
    const Prefix key = load_prefix(pos);
    // A copy of length lo exists; none of length hi does.
    std::uint32_t lo = best.length;
    std::uint32_t hi = limit + 1;
    while (hi - lo > 1) {
        const std::uint32_t mid = (lo + hi) / 2;
        const std::uint32_t d = level_nearest(pos, key, mid, reach);
        if (d != 0) {
            lo = mid;
            best = {mid, d};
        } else {
            hi = mid;
        }
    }
    return best;
}

// Distances beyond pos reach into the zero bytes before the input. Each
// farther one sees only more zeros, so the walk ends at the first distance
// whose zeros outnumber those at pos.
Match MatchFinder::find_in_zero_history(std::size_t pos, std::uint32_t limit) const {
    Match best;
    if (pos >= window_) {
        return best;
    }
    const std::uint8_t* q = input_ + pos;
    std::uint32_t zeros = 0;
    while (zeros < limit && q[zeros] == 0) {
        ++zeros;
    }
    const std::uint32_t farthest = std::min<std::uint32_t>(limit, window_ - static_cast<std::uint32_t>(pos));
    for (std::uint32_t lead = 1; lead <= farthest; ++lead) {
        std::uint32_t m;
        if (lead > zeros) {
            m = zeros;
        } else {
            m = lead + common_length(q + lead, input_, limit - lead, false);
        }
        if (m > best.length) {
            best = {m, static_cast<std::uint32_t>(pos) + lead};
        }
        if (lead > zeros) {
            break;
        }
    }
    return best;
}


std::uint32_t MatchFinder::nearest4(std::size_t pos, std::uint32_t reach) const {
    const std::uint8_t* q = input_ + pos;
    const std::uint32_t key = load32(q);
    const std::uint32_t p32 = static_cast<std::uint32_t>(pos);
    std::uint32_t c = head4_[hash4<hash4_bits>(key)];
    std::uint32_t d = p32 - c;
    while (d - 1 < reach) {
        if (load32(q - d) == key) {
            return d;
        }
        const std::uint32_t older = p32 - prev4_[c & ring_mask];
        if (older <= d) {
            break;
        }
        c = prev4_[c & ring_mask];
        d = older;
    }
    return 0;
}

// A walk past its budget: bringing the per-length index up to date costs an
// insertion per length and missing position; it is paid for once the walk
// steps past the budget have cost as much, so either way at most about
// twice the cheaper choice is spent.
Match MatchFinder::walk_over_budget(std::size_t pos, std::uint32_t limit, std::uint32_t reach, Match best,
                                    std::uint32_t next_distance) {
    const std::uint64_t cost =
        std::uint64_t{std::min<std::size_t>(pos - level_next_, window_)} * (max_copy_ - first_level + 1);
    if (cost <= debt_) {
        debt_ -= cost;
        direct_left_ = direct_span;
        return search_levels(pos, limit, reach, best);
    }
    // Carry on with the walk, unbudgeted, and count what it costs.
    using namespace match_detail;
    const std::uint8_t* q = input_ + pos;
    const bool wide = size_ - pos >= wide_reach;
    const std::uint32_t first = load32(q);
    const std::uint32_t p32 = static_cast<std::uint32_t>(pos);
    std::uint32_t length = best.length;
    std::uint32_t distance = best.distance;
    std::uint32_t d = next_distance;
    std::uint32_t c = p32 - d;
    while (d - 1 < reach) {
        const std::uint8_t* s = q - d;
        if (load32(s) == first && s[length] == q[length]) {
            const std::uint32_t m = common_length(q, s, limit, wide);
            if (m > length) {
                length = m;
                distance = d;
                if (m == limit) {
                    break;
                }
            }
        }
        c = prev4_[c & ring_mask];
        const std::uint32_t older = p32 - c;
        if (older <= d) {
            break;
        }
        d = older;
        debt_ = std::min<std::uint64_t>(debt_ + 1, std::uint64_t{window_} * max_copy_);
    }
    return Match{length, distance};
}

}  // namespace korvex
