#include "codec/match_finder.h"

#include <algorithm>

namespace korvex {

namespace {

// Bytes that agree at a and b, from the start, up to `limit`.
std::uint32_t common_length(const std::uint8_t* a, const std::uint8_t* b, std::uint32_t limit) {
    std::uint32_t m = 0;
    while (m < limit && a[m] == b[m]) {
        ++m;
    }
    return m;
}

}  // namespace

std::uint32_t MatchFinder::hash3(const std::uint8_t* p) {
    const std::uint32_t v = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16;
    return (v * 2654435761u) >> (32 - hash_bits);
}

void MatchFinder::reset(const CodecParams& params, std::span<const std::uint8_t> input) {
    input_ = input.data();
    size_ = input.size();
    window_ = params.window;
    next_insert_ = 0;
    std::fill(std::begin(head_), std::end(head_), no_position);
}

void MatchFinder::insert(std::size_t end) {
    for (; next_insert_ < end; ++next_insert_) {
        if (next_insert_ + 3 > size_) {
            continue;  // no 3-byte string starts here
        }
        const std::uint32_t h = hash3(input_ + next_insert_);
        prev_[next_insert_ % window_] = head_[h];
        head_[h] = static_cast<std::uint32_t>(next_insert_);
    }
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
            m = lead + common_length(q + lead, input_, limit - lead);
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

Match MatchFinder::find(std::size_t pos, std::uint32_t limit) const {
    Match best;
    if (limit >= 3) {
        const std::uint8_t* q = input_ + pos;
        std::uint32_t candidate = head_[hash3(q)];
        while (candidate != no_position) {
            const std::size_t distance = pos - candidate;
            if (distance > window_) {
                break;
            }
            const std::uint32_t m = common_length(q, input_ + candidate, limit);
            if (m > best.length) {
                best = {m, static_cast<std::uint32_t>(distance)};
                if (m == limit) {
                    break;
                }
            }
            const std::uint32_t older = prev_[candidate % window_];
            if (older == no_position || older >= candidate) {
                break;
            }
            candidate = older;
        }
    }
    const Match zero = find_in_zero_history(pos, limit);
    if (zero.length > best.length) {
        best = zero;
    }
    if (best.length < 3) {
        best = {};
    }
    return best;
}

}  // namespace korvex
