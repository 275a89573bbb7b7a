#include "codec/match_finder.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstring>
#include <utility>

namespace korvex {

using namespace match_detail;

namespace {

constexpr std::uint64_t level_multiplier[3] = {0x9E3779B97F4A7C15u, 0xC2B2AE3D27D4EB4Fu, 0x165667B19E3779F9u};

// The bucket of a prefix of `length` bytes (5 or more), from the products of
// its three words by odd constants. The low 8k bits of a product depend on
// the word's first k bytes alone, and on every one of them; shifted to the
// top, they hash just the bytes of the prefix, so one product per word
// serves every length.
constexpr std::uint32_t level_bucket(const std::uint64_t (&product)[3], std::uint32_t length, unsigned bits) {
    const std::uint32_t i = (length - 1) / 8;        // the word that holds the last byte
    const std::uint32_t kept = length * 8 - 64 * i;  // its bits in the prefix, 8 to 64
    const std::uint64_t whole = i == 0 ? 0 : i == 1 ? product[0] : product[0] ^ product[1];
    return static_cast<std::uint32_t>((whole ^ (product[i] << (64 - kept))) >> (64 - bits));
}

}  // namespace

void MatchFinder::reset(const CodecParams& params, std::span<const std::uint8_t> input, std::size_t begin) {
    input_ = input.data();
    size_ = input.size();
    window_ = params.window;
    max_copy_ = params.max_copy;
    window_bits_ = static_cast<unsigned>(std::countr_zero(params.window));
    // Older positions can never be a source at begin or after it.
    next_insert_ = begin - std::min<std::size_t>(begin, params.window);
    policy_.reset();
    level_next_ = next_insert_;
    // Any start would do (see the chains' comment); a fixed one keeps the
    // time of a search independent of the input before.
    std::fill(std::begin(head3_), std::end(head3_), 0);
    std::fill(std::begin(head4_), std::end(head4_), 0);
}

MatchFinder::Prefix MatchFinder::load_prefix(std::size_t pos) const {
    Prefix key{};
    if (size_ - pos >= wide_reach) {
        for (std::size_t i = 0; i < 3; ++i) {
            key.word[i] = load64(input_ + pos + (8 * i));
        }
    } else {
        std::memcpy(key.word, input_ + pos, size_ - pos);
    }
    return key;
}

std::uint32_t MatchFinder::level_hash(const Prefix& key, std::uint32_t length) const {
    const std::uint64_t product[3] = {key.word[0] * level_multiplier[0], key.word[1] * level_multiplier[1],
                                      key.word[2] * level_multiplier[2]};
    return level_bucket(product, length, window_bits_);
}

// Enters the positions from..to-1, each with 24 bytes to read, at every
// length; the constants of the type unroll the lengths into straight stores.
template <CompressionType type>
void MatchFinder::level_enter_wide(std::size_t from, std::size_t to) {
    constexpr CodecParams params = codec_params(type);
    constexpr unsigned bits = std::countr_zero(params.window);
    constexpr std::uint32_t words = (params.max_copy + 7) / 8;
    constexpr std::uint32_t levels = params.max_copy - first_level + 1;
    for (std::size_t p = from; p < to; ++p) {
        std::uint64_t product[3] = {};
        for (std::uint32_t i = 0; i < words; ++i) {
            product[i] = load64(input_ + p + (std::size_t{8} * i)) * level_multiplier[i];
        }
        const std::size_t slot = p & (params.window - 1);
        const auto position = static_cast<std::uint16_t>(p);
        const auto enter = [&]<std::uint32_t... level>(std::integer_sequence<std::uint32_t, level...>) {
            ((level_link_[slot * levels + level] = std::exchange(
                  level_head_[(level << bits) + level_bucket(product, first_level + level, bits)], position)),
             ...);
        };
        enter(std::make_integer_sequence<std::uint32_t, levels>{});
    }
}

// Enters into the per-length index the positions it lacks, but none older
// than one window before `pos`: those can never be a source again.
void MatchFinder::level_catch_up(std::size_t pos) {
    std::size_t p = std::max(level_next_, pos >= window_ ? pos - window_ : 0);
    const std::size_t wide_end = std::min(pos, size_ >= wide_reach ? size_ - wide_reach + 1 : 0);
    if (p < wide_end) {
        if (window_ == type1_params.window) {
            level_enter_wide<CompressionType::type1>(p, wide_end);
        } else {
            level_enter_wide<CompressionType::type2>(p, wide_end);
        }
        p = wide_end;
    }
    // The last positions of the input, at the lengths that fit.
    for (; p < pos; ++p) {
        const Prefix key = load_prefix(p);
        const std::uint32_t top = static_cast<std::uint32_t>(std::min<std::size_t>(max_copy_, size_ - p));
        const std::size_t slot = p & (window_ - 1);
        const std::uint32_t levels = max_copy_ - first_level + 1;
        for (std::uint32_t length = first_level; length <= top; ++length) {
            const std::uint32_t level = length - first_level;
            level_link_[slot * levels + level] =
                std::exchange(level_head_[(level << window_bits_) + level_hash(key, length)],
                              static_cast<std::uint16_t>(p));
        }
    }
    level_next_ = pos;
}

// The distance of the nearest position within `reach` whose first `length`
// bytes equal those at pos, or 0 when there is none. Distances come from
// 16-bit positions; along a true chain they grow, so one that does not, or
// leaves the window, ends it.
std::uint32_t MatchFinder::level_nearest(std::size_t pos, const Prefix& key, std::uint32_t length,
                                         std::uint32_t reach) const {
    const std::uint32_t level = length - first_level;
    const std::uint32_t levels = max_copy_ - first_level + 1;
    const std::uint8_t* q = input_ + pos;
    const bool wide = size_ - pos >= wide_reach;
    const auto here = static_cast<std::uint16_t>(pos);
    const std::uint32_t head = (level << window_bits_) + level_hash(key, length);
    std::uint32_t d = static_cast<std::uint16_t>(here - level_head_[head]);
    std::uint32_t nearer = 0;
    while (d > nearer && d <= reach) {
        if (common_length(q, q - d, length, wide) == length) {
            return d;
        }
        nearer = d;
        d = static_cast<std::uint16_t>(here - level_link_[((pos - d) & (window_ - 1)) * levels + level]);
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
    const auto p32 = static_cast<std::uint32_t>(pos);
    std::uint32_t c = head4_[hash4<hash4_bits>(key)];
    std::uint32_t d = chain_distance(p32, c);
    while (d - 1 < reach) {
        if (load32(q - d) == key) {
            return d;
        }
        if (!step_back(prev4_, p32, c, d)) {
            break;
        }
    }
    return 0;
}

// The best source among those that agree with pos on `need` bytes or more,
// for a `k` such that all of them agree with pos on the 3 bytes at k: the
// 3-byte chain of the bytes at pos + k then holds them all, each k bytes
// into its source, so at the copy's own distance from pos + k. Stops at a
// copy of `enough` bytes. Returns a copy of length 0 when none is that long,
// and nothing when the walk runs over its budget: a farther source might be
// longer.
std::optional<Match> MatchFinder::walk_anchored(std::size_t pos, std::uint32_t limit, std::uint32_t reach,
                                                std::uint32_t k, std::uint32_t need,
                                                std::uint32_t enough) const {
    const std::uint8_t* q = input_ + pos;
    const std::uint32_t key = load24(q + k);
    const auto a32 = static_cast<std::uint32_t>(pos + k);
    const bool wide = size_ - pos >= wide_reach;
    std::uint32_t steps = policy_.walk_budget;
    Match best;
    std::uint32_t c = head3_[hash3<hash3_bits>(key)];
    std::uint32_t d = chain_distance(a32, c);
    while (d - 1 < reach) {
        const std::uint8_t* s = q - d;
        if (load24(s + k) == key) {
            const std::uint32_t m = common_length(q, s, limit, wide);
            if (m > best.length) {
                best = {m, d};
                if (m >= enough) {
                    break;
                }
            }
        }
        if (!step_back(prev3_, a32, c, d)) {
            break;
        }
        if (steps-- == 0) {
            return std::nullopt;
        }
    }
    return best.length >= need ? best : Match{};
}

// For a string that starts with a run of r bytes b and goes on with x y:
// every source that agrees on r + 2 bytes or more has a run of b that ends
// where b x y starts, and every one that agrees on r + 1 a run that ends
// where b b x starts. Their chains find the best copy of either kind far
// faster than a walk over every earlier run of b, which on tables of small
// numbers would visit dozens. When there is none, no copy is longer than r:
// the walk over the runs can then stop at the first of r bytes.
MatchFinder::PastRun MatchFinder::walk_past_run(std::size_t pos, std::uint32_t limit,
                                                std::uint32_t reach) const {
    const std::uint32_t r = run_length(input_ + pos, limit);
    if (r + 2 <= limit) {
        const std::optional<Match> two_more = walk_anchored(pos, limit, reach, r - 1, r + 2, limit);
        if (!two_more || two_more->length != 0) {
            return {two_more.value_or(Match{}), limit};
        }
    }
    // With no copy of r + 2 bytes, the first one of r + 1 is the answer.
    if (r + 1 <= limit) {
        const std::optional<Match> one_more = walk_anchored(pos, limit, reach, r - 2, r + 1, r + 1);
        if (!one_more || one_more->length != 0) {
            return {one_more.value_or(Match{}), limit};
        }
    }
    return {Match{}, r};
}

// Bringing the per-length index up to date costs an insertion per length
// and missing position; after a long gap it is paid for once the walk steps
// past the budget have cost as much, so either way at most about twice the
// cheaper choice is spent.
bool SearchPolicy::switch_to_index(std::size_t gap, std::uint64_t catch_up) {
    if (gap > recent_gap && catch_up > debt_) {
        return false;
    }
    direct_span_ = gap <= recent_gap ? std::min(2 * direct_span_, last_direct_span) : first_direct_span;
    direct_left_ = direct_span_;
    debt_ -= std::min(debt_, catch_up);
    return true;
}

// A walk past its budget: the policy says whether the index or the rest of
// the walk finishes it; both find the same copy.
Match MatchFinder::walk_over_budget(std::size_t pos, std::uint32_t limit, std::uint32_t reach, Match best,
                                    std::uint32_t next) {
    const std::size_t gap = pos - level_next_;
    const std::uint64_t cost =
        std::uint64_t{std::min<std::size_t>(gap, window_)} * (max_copy_ - first_level + 1);
    if (policy_.switch_to_index(gap, cost)) {
        return search_levels(pos, limit, reach, best);
    }
    // Carry on with the walk, unbudgeted, and count what it costs. Strings
    // that start with a run, whose walks are the long ones on real data, go
    // on a run at a time.
    const std::uint64_t most_debt = std::uint64_t{window_} * max_copy_;
    const auto count_step = [this, most_debt] {
        policy_.count_step(most_debt);
        return true;
    };
    const std::uint32_t first = load32(input_ + pos);
    if (first == (first & 0xFFu) * 0x01010101u) {
        return walk_runs(pos, limit, reach, next, best, count_step).best;
    }
    return walk_chain(pos, limit, reach, next, best, count_step).best;
}

}  // namespace korvex
