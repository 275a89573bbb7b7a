// The copy search: for each position, the longest earlier occurrence within
// the window and, among equally long ones, the nearest.
//
// Two indexes answer it exactly; hash collisions only ever cost time:
//  - hash chains over 4-byte prefixes, walked nearest first, plus a chain
//    over 3-byte prefixes for when no 4-byte copy exists. Fast on real data.
//    A string that starts with a run of one byte walks its chain a run at a
//    time, since each earlier run has one best source that its length shows.
//  - a per-length index: for every length from 5 up to the longest copy, a
//    chain of the positions whose prefix of that length hashes alike. The
//    nearest occurrence of a longer prefix is never nearer than that of a
//    shorter one, so a binary search over the length finds the answer in a
//    few look-ups whatever the input. It costs an insertion per length and
//    position, so it is only used once chain walks run over their budget:
//    then it is brought up to date over the last window of positions, and
//    used for longer and longer spans while the walks keep failing.
//
// What makes every path exact:
//  - every earlier position is entered: a search at pos sees all positions
//    below it, in both chains, before it looks;
//  - distances grow along a true chain: an entry that does not lie farther
//    back than the one before it is stale, and ends the walk;
//  - when the per-length index is used, it holds every position of the
//    window before pos, at every length that fits;
//  - the walk budget and the policy (SearchPolicy, below) only choose which
//    of these exact paths answers a search; they never change the answer;
//  - a position whose 3-byte chain has no entry inside the window has no
//    copy: the chain's newest entry is the nearest position with that hash,
//    and one read as beyond the window lies at least that far back; with no
//    run of four there either, it is a literal, which skip_plain_literals
//    takes without a search (only past the zero history's reach);
//  - a walk of the 4-byte chain takes a candidate only when it agrees on 4
//    bytes or more, so a hash collision that agrees on 3 never stands in
//    for the nearest copy of 3, which the 3-byte chain gives.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "codec/format.h"

// The vector paths, where the compiler targets them; KORVEX_PORTABLE forces
// the plain C++ one, which every other target builds.
#if defined(__SSE2__) && !defined(KORVEX_PORTABLE)
#define KORVEX_VECTOR_SSE2 1
#include <emmintrin.h>
#else
#define KORVEX_VECTOR_SSE2 0
#endif

namespace korvex {

struct Match {
    std::uint32_t length = 0;  // 0 when no copy of min_copy bytes or more exists
    std::uint32_t distance = 0;
};

// The ring indexes take a position modulo the window, and the chains keep
// positions in 16 bits and read distances back from them.
static_assert(std::has_single_bit(type1_params.window) && std::has_single_bit(type2_params.window));
static_assert(std::has_single_bit(max_window) && max_window >= type1_params.window &&
              max_window >= type2_params.window);
static_assert(max_window < 1u << 16);

// The speed policy: when a search walks a chain, and when it goes to the
// per-length index instead. Both give the same copy, so nothing here can
// change a result, only the time it takes; it is kept apart from the search
// so that this can be seen at a glance.
class SearchPolicy {
public:
    static constexpr std::uint32_t default_walk_budget = 32;

    // Candidates a chain walk may look at before the search considers the
    // per-length index; 0 answers every search of 4 bytes or more from it.
    std::uint32_t walk_budget = default_walk_budget;

    void reset() {
        direct_left_ = walk_budget == 0 ? UINT32_MAX : 0;
        direct_span_ = first_direct_span;
        debt_ = 0;
    }

    // True when this search skips the chain walk and asks the index.
    bool skip_walk() {
        if (direct_left_ == 0) [[likely]] {
            return false;
        }
        direct_left_ -= walk_budget != 0;
        return true;
    }

    // A walk has run over its budget, `gap` positions after the index was
    // last brought up to date, which would cost `catch_up` insertions now:
    // true to finish the search from the index, false to walk on.
    bool switch_to_index(std::size_t gap, std::uint64_t catch_up);

    // A step of a walk that goes on past its budget; `most` caps the debt.
    void count_step(std::uint64_t most) { debt_ = std::min(debt_ + walk_step_cost, most); }

private:
    // While walks keep running over their budget soon after the index was
    // last used, each switch to it skips the walk for twice as many searches
    // as the one before, from the first span up to the last: the index is
    // then kept up to date as the input goes, instead of being caught up
    // again and again, and a walk is tried only rarely.
    static constexpr std::uint32_t first_direct_span = 64;
    static constexpr std::uint32_t last_direct_span = 1u << 16;
    // A walk that runs over within this many positions of the index's last
    // use finds it almost up to date: filling the gap costs less than the
    // rest of the walk would.
    static constexpr std::size_t recent_gap = 64;
    // A walk step costs about as much as this many insertions into the index.
    static constexpr std::uint64_t walk_step_cost = 2;

    std::uint32_t direct_left_ = 0;  // searches left that skip the chain walk
    std::uint32_t direct_span_ = 0;  // searches the last switch to the index skipped the walk for
    std::uint64_t debt_ = 0;         // walk steps past the budget, in insertions, not yet paid
};

// Positions must be visited in increasing order: find() at `pos` enters
// every earlier position, and `pos` itself, into the indexes. Lengths below
// the shortest copy are reported as 0, since the encoder treats them alike.
// Choices are exact for inputs below 4 GiB; beyond that positions wrap,
// which may cost a copy but never reads outside the input.
class MatchFinder {
public:
    static constexpr std::uint32_t default_walk_budget = SearchPolicy::default_walk_budget;

    // Starts a search over `input` from position `begin`: the positions of
    // the window before it are entered as the first search or skip needs
    // them. Below the window, input[0] must be the real start of the input,
    // with its zero history; from the window on, nothing before input[0]
    // can be a source. Either way the results are those of a search over
    // the whole input.
    void reset(const CodecParams& params, std::span<const std::uint8_t> input, std::size_t begin = 0);

    // The policy's walk budget, kept across resets. Any budget gives the same
    // results, only the time differs.
    void set_walk_budget(std::uint32_t budget) { policy_.walk_budget = budget; }

    // The best copy for `pos`, at most `limit` bytes long (limit <= max_copy
    // and pos + limit <= input size) for the type reset() was given, which
    // `type` must name. Sources before the input's start read as zero bytes.
    // `starts_run` tells that the first four bytes at pos are equal: their
    // walk then goes a run at a time.
    template <CompressionType type, bool starts_run = false>
    Match find(std::size_t pos, std::uint32_t limit);

    // Enters the positions up to `end` (exclusive) without a search: those
    // a copy or fill covers. Entering them right away, where their count is
    // known, keeps that work off the search of every literal.
    template <CompressionType type>
    void skip_to(std::size_t end) {
        insert<type>(end);
    }

    // The positions from `pos`, up to `end` at most, that are literals for
    // the plainest reason: no run of four bytes starts there, and the
    // 3-byte chain has no entry inside the window, so no earlier string
    // shares their first three bytes. Enters each as find() would and
    // returns the first position that is not one. Every position before
    // `pos` must have been entered, pos must be at least the window (no
    // zero history to look at) and end at most the input's size - 3.
    template <CompressionType type>
    std::size_t skip_plain_literals(std::size_t pos, std::size_t end);

private:
    static constexpr unsigned hash3_bits = 15;
    static constexpr unsigned hash4_bits = 14;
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

    template <CompressionType type>
    void insert(std::size_t end);
    // Moves the chain entry `c`, at distance `d` back from `from`, on to the
    // one before it in `prev`; false, leaving them, when that one is stale.
    static bool step_back(const std::uint16_t* prev, std::uint32_t from, std::uint32_t& c, std::uint32_t& d);
    template <bool starts_run>
    Match walk(std::size_t pos, std::uint32_t limit, std::uint32_t reach, std::uint32_t head);
    struct Walk {
        Match best;
        std::uint32_t next;  // the chain entry after the last one looked at
        bool cut_short;
    };
    template <class GoOn>
    Walk walk_chain(std::size_t pos, std::uint32_t limit, std::uint32_t reach, std::uint32_t c, Match best,
                    GoOn&& go_on) const;
    template <class GoOn>
    Walk walk_runs(std::size_t pos, std::uint32_t limit, std::uint32_t reach, std::uint32_t c, Match best,
                   GoOn&& go_on) const;
    Match walk_over_budget(std::size_t pos, std::uint32_t limit, std::uint32_t reach, Match best,
                           std::uint32_t next);
    struct PastRun {
        Match best;             // the answer, when some copy is longer than the run
        std::uint32_t longest;  // else no copy is longer than this
    };
    PastRun walk_past_run(std::size_t pos, std::uint32_t limit, std::uint32_t reach) const;
    std::optional<Match> walk_anchored(std::size_t pos, std::uint32_t limit, std::uint32_t reach,
                                       std::uint32_t k, std::uint32_t need, std::uint32_t enough) const;
    std::uint32_t nearest3(std::size_t pos, std::uint32_t reach, std::uint32_t head, std::uint32_t key) const;
    std::uint32_t nearest4(std::size_t pos, std::uint32_t reach) const;
    Match search_levels(std::size_t pos, std::uint32_t limit, std::uint32_t reach, Match best);
    Prefix load_prefix(std::size_t pos) const;
    std::uint32_t level_hash(const Prefix& key, std::uint32_t length) const;
    void level_catch_up(std::size_t pos);
    template <CompressionType type>
    void level_enter_wide(std::size_t from, std::size_t to);
    std::uint32_t level_nearest(std::size_t pos, const Prefix& key, std::uint32_t length,
                                std::uint32_t reach) const;
    Match find_in_zero_history(std::size_t pos, std::uint32_t limit) const;

    const std::uint8_t* input_ = nullptr;
    std::size_t size_ = 0;
    std::uint32_t window_ = 0;
    std::uint32_t max_copy_ = 0;
    unsigned window_bits_ = 0;
    std::size_t next_insert_ = 0;
    SearchPolicy policy_;

    // Chains: heads hold the newest position of each hash, and the rings
    // (indexed by position mod the largest window) the position before it
    // with the same hash. A ring entry is overwritten one largest window
    // later, by which time it can no longer be a source. Positions are kept
    // as their low 16 bits, which halves the tables that every position
    // touches. A stale entry, read as a position inside the window, is
    // harmless: had the bytes there the same prefix, that position would
    // have been entered, and be newer, so the stale one only costs a
    // comparison; and since distances along a true chain grow, one that does
    // not ends the walk.
    std::uint16_t head4_[1u << hash4_bits] = {};
    std::uint16_t head3_[1u << hash3_bits] = {};
    std::uint16_t prev4_[max_window] = {};
    std::uint16_t prev3_[max_window] = {};

    // The per-length index. Heads, one window-sized slice per length, hold
    // the newest position of each hash; links, indexed by position mod the
    // window and then length, the one before it. A position's links lie side
    // by side, as slices a window apart would share cache sets. Positions
    // are kept as their low 16 bits: a stale or wrapped entry can only name
    // a position whose bytes differ, since every position of the window with
    // the same prefix is entered, and newer; so it costs a comparison and
    // never a choice.
    std::size_t level_next_ = 0;  // positions below this have been entered
    std::uint16_t level_head_[level_slots] = {};
    std::uint16_t level_link_[level_slots] = {};
};

namespace match_detail {

// Reads of 8 bytes from a position are only made when 24 bytes remain, which
// covers the longest copy of any type; closer to the end, bytes one by one.
inline constexpr std::size_t wide_reach = 24;
static_assert(std::size_t{(max_copy_any + 7) / 8} * 8 <= wide_reach);

inline std::uint32_t load32(const std::uint8_t* p) {
    std::uint32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

inline std::uint64_t load64(const std::uint8_t* p) {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// The distance back from position `p32` to the chain entry `c`, which holds
// a position's low 16 bits.
inline std::uint32_t chain_distance(std::uint32_t p32, std::uint32_t c) {
    return static_cast<std::uint16_t>(p32 - c);
}

inline std::uint32_t load24(const std::uint8_t* p) {
    return std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16;
}

// Hashes of the first three and four bytes of the little-endian word `v`.
template <unsigned bits>
std::uint32_t hash3(std::uint32_t v) {
    return ((v << 8) * 2654435761u) >> (32 - bits);
}
template <unsigned bits>
std::uint32_t hash4(std::uint32_t v) {
    return (v * 2246822519u) >> (32 - bits);
}

// Length of the run of equal bytes at `p`, at most `limit`; eight bytes at a
// time while that many remain.
inline std::uint32_t run_length(const std::uint8_t* p, std::uint32_t limit) {
    const std::uint64_t pattern = p[0] * 0x0101010101010101u;
    std::uint32_t r = 0;
    while (limit - r >= 8) {
        const std::uint64_t word = load64(p + r);
        if (word != pattern) {
            return r + (static_cast<std::uint32_t>(std::countr_zero(word ^ pattern)) >> 3);
        }
        r += 8;
    }
    while (r < limit && p[r] == p[0]) {
        ++r;
    }
    return r;
}

// Bytes from `p` on that equal `b`, at most `limit` (up to 24), a word at a
// time: 24 bytes may be read at p.
inline std::uint32_t run_ahead_wide(const std::uint8_t* p, std::uint8_t b, std::uint32_t limit) {
    const std::uint64_t pattern = b * 0x0101010101010101u;
    for (std::uint32_t r = 0; r < limit; r += 8) {
        const std::uint64_t x = load64(p + r) ^ pattern;
        if (x != 0) {
            return std::min(r + (static_cast<std::uint32_t>(std::countr_zero(x)) >> 3), limit);
        }
    }
    return limit;
}

// Bytes just before `p` that equal `b`, at most `limit`, where `before`
// bytes of the input precede p; a word at a time while a whole one does.
inline std::uint32_t run_behind(const std::uint8_t* p, std::size_t before, std::uint8_t b,
                                std::uint32_t limit) {
    const std::uint64_t pattern = b * 0x0101010101010101u;
    std::uint32_t r = 0;
    while (r < limit) {
        if (before - r < 8) {
            while (r < limit && p[-1 - static_cast<std::ptrdiff_t>(r)] == b) {
                ++r;
            }
            return r;
        }
        const std::uint64_t x = load64(p - r - 8) ^ pattern;
        if (x != 0) {
            return std::min(r + (static_cast<std::uint32_t>(std::countl_zero(x)) >> 3), limit);
        }
        r += 8;
    }
    return limit;
}

// Bytes that agree at q and c, from the start, up to `limit`. `wide` says
// that 24 bytes may be read at q (and so at c, which lies before q).
inline std::uint32_t common_length(const std::uint8_t* q, const std::uint8_t* c, std::uint32_t limit,
                                   bool wide) {
    std::uint32_t m = 0;
    if (wide) {
        for (;;) {
            const std::uint64_t x = load64(q + m) ^ load64(c + m);
            if (x != 0) {
                m += static_cast<std::uint32_t>(std::countr_zero(x)) >> 3;
                return std::min(m, limit);
            }
            m += 8;
            if (m >= limit) {
                return limit;
            }
        }
    }
    while (m < limit && q[m] == c[m]) {
        ++m;
    }
    return m;
}

// Bytes that agree at q and c from the start, up to 16; 16 bytes are read
// at each.
inline std::uint32_t common16(const std::uint8_t* q, const std::uint8_t* c) {
#if KORVEX_VECTOR_SSE2
    const __m128i eq = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q)),
                                      _mm_loadu_si128(reinterpret_cast<const __m128i*>(c)));
    // The mask's bits above the 16 lanes are set, so a full agreement reads 16.
    return static_cast<std::uint32_t>(std::countr_zero(~static_cast<unsigned>(_mm_movemask_epi8(eq))));
#else
    const std::uint64_t x = load64(q) ^ load64(c);
    if (x != 0) {
        return static_cast<std::uint32_t>(std::countr_zero(x)) >> 3;
    }
    const std::uint64_t y = load64(q + 8) ^ load64(c + 8);
    return 8 + (y != 0 ? static_cast<std::uint32_t>(std::countr_zero(y)) >> 3 : 8);
#endif
}

// common_length where 24 bytes may be read at q and at c: one wide compare
// answers every copy of type 2 and all but the last two bytes of type 1.
inline std::uint32_t common_length_wide(const std::uint8_t* q, const std::uint8_t* c, std::uint32_t limit) {
    static_assert(max_copy_any <= 16 + 8);
    std::uint32_t m = common16(q, c);
    if (m == 16 && limit > 16) {
        const std::uint64_t x = load64(q + 16) ^ load64(c + 16);
        m += x != 0 ? static_cast<std::uint32_t>(std::countr_zero(x)) >> 3 : 8;
    }
    return std::min(m, limit);
}

}  // namespace match_detail

[[gnu::always_inline]] inline bool MatchFinder::step_back(const std::uint16_t* prev, std::uint32_t from,
                                                          std::uint32_t& c, std::uint32_t& d) {
    const std::uint32_t before = prev[c & ring_mask];
    const std::uint32_t older = match_detail::chain_distance(from, before);
    if (older <= d) {
        return false;  // a stale entry: the chain has left the window
    }
    c = before;
    d = older;
    return true;
}

// Enters the positions from the last one entered up to `end` (exclusive)
// into both chains; the last three positions of the input start no 4-byte
// string and go into the 3-byte chain alone.
template <CompressionType type>
inline void MatchFinder::insert(std::size_t end) {
    using namespace match_detail;
    std::size_t p = next_insert_;
    const std::uint8_t* const in = input_;
    const std::size_t wide_end = std::min(end, size_ >= 4 ? size_ - 3 : 0);
    for (; p < wide_end; ++p) {
        const std::uint32_t v = load32(in + p);
        const std::uint32_t h3 = hash3<hash3_bits>(v);
        const std::uint32_t h4 = hash4<hash4_bits>(v);
        prev3_[p & ring_mask] = head3_[h3];
        prev4_[p & ring_mask] = head4_[h4];
        head3_[h3] = static_cast<std::uint16_t>(p);
        head4_[h4] = static_cast<std::uint16_t>(p);
    }
    for (; p < end; ++p) {
        if (p + 3 <= size_) {
            const std::uint32_t h3 = hash3<hash3_bits>(load24(in + p));
            prev3_[p & ring_mask] = head3_[h3];
            head3_[h3] = static_cast<std::uint16_t>(p);
        }
    }
    next_insert_ = std::max(next_insert_, end);
}

// A tight loop of its own: a literal costs here a third of what a search
// costs, whose every other path would compete for the registers.
template <CompressionType type>
[[gnu::always_inline]] inline std::size_t MatchFinder::skip_plain_literals(std::size_t pos, std::size_t end) {
    using namespace match_detail;
    constexpr std::uint32_t window = codec_params(type).window;
    const std::uint8_t* const in = input_;
    for (; pos < end; ++pos) {
        const std::uint32_t v = load32(in + pos);
        if (v == std::rotl(v, 8)) {
            break;  // four equal bytes: the parse weighs a fill
        }
        const std::uint32_t h3 = hash3<hash3_bits>(v);
        const std::uint32_t c3 = head3_[h3];
        // A newest entry beyond the window (or 64 KiB back, at distance 0)
        // means that no position inside it has these three bytes.
        if (chain_distance(static_cast<std::uint32_t>(pos), c3) - 1 < window) {
            break;
        }
        const std::uint32_t h4 = hash4<hash4_bits>(v);
        prev3_[pos & ring_mask] = static_cast<std::uint16_t>(c3);
        prev4_[pos & ring_mask] = head4_[h4];
        head3_[h3] = static_cast<std::uint16_t>(pos);
        head4_[h4] = static_cast<std::uint16_t>(pos);
    }
    next_insert_ = pos;
    return pos;
}

// Walks the 4-byte chain from the entry `c`, nearest first, improving on
// `best`: a candidate replaces it only when longer, and to be longer it must
// agree on the byte at the best length. Ends at the window's edge, at a copy
// of `limit` bytes, or when `go_on`, asked before each further step, says
// no; `next` is then the entry the walk would have looked at.
template <class GoOn>
[[gnu::always_inline]] inline MatchFinder::Walk MatchFinder::walk_chain(std::size_t pos, std::uint32_t limit,
                                                                        std::uint32_t reach, std::uint32_t c,
                                                                        Match best, GoOn&& go_on) const {
    using namespace match_detail;
    const std::uint8_t* q = input_ + pos;
    const auto p32 = static_cast<std::uint32_t>(pos);
    // Only a copy of 4 bytes or more answers from this chain: a shorter
    // agreement is a hash collision, and the nearest copy of 3 is found apart.
    std::uint32_t length = std::max(best.length, 3u);
    std::uint32_t distance = best.distance;
    std::uint32_t d = chain_distance(p32, c);
    if (size_ - pos >= wide_reach) [[likely]] {
        // A candidate is measured by one or two wide compares, once it
        // agrees on the byte at the best length, as any longer one must.
        while (d - 1 < reach) {
            const std::uint8_t* s = q - d;
            if (s[length] == q[length]) {
                const std::uint32_t m = common_length_wide(q, s, limit);
                if (m > length) {
                    length = m;
                    distance = d;
                    if (m == limit) {
                        break;
                    }
                }
            }
            if (!step_back(prev4_, p32, c, d)) {
                break;
            }
            if (!go_on()) {
                return Walk{Match{distance != 0 ? length : 0, distance}, c, true};
            }
        }
    } else {
        const std::uint32_t first = load32(q);
        while (d - 1 < reach) {
            const std::uint8_t* s = q - d;
            if (load32(s) == first && s[length] == q[length]) {
                const std::uint32_t m = common_length(q, s, limit, false);
                if (m > length) {
                    length = m;
                    distance = d;
                    if (m == limit) {
                        break;
                    }
                }
            }
            if (!step_back(prev4_, p32, c, d)) {
                break;
            }
            if (!go_on()) {
                return Walk{Match{distance != 0 ? length : 0, distance}, c, true};
            }
        }
    }
    return Walk{Match{distance != 0 ? length : 0, distance}, c, false};
}

// walk_chain for a string that starts with a run of one byte value b. Its
// chain holds every position of every earlier run of b, so rather than
// stepping through them one by one this looks at one source per run: the
// best of those the walk has not passed. Where the run at pos holds r bytes
// and an earlier run ends at e, a source t inside it agrees on e - t bytes
// when that is less than r, on r when more, and on r and then whatever
// follows both runs when equal. So the best source of a run is the one with
// r bytes left in it, or the nearest if all have more, or the farthest if
// all have fewer; every other source of the run is shorter, or as long and
// farther.
template <class GoOn>
[[gnu::noinline]] MatchFinder::Walk MatchFinder::walk_runs(std::size_t pos, std::uint32_t limit,
                                                           std::uint32_t reach, std::uint32_t c, Match best,
                                                           GoOn&& go_on) const {
    using namespace match_detail;
    const std::uint8_t* q = input_ + pos;
    const bool wide = size_ - pos >= wide_reach;
    const std::uint32_t first = load32(q);
    const auto p32 = static_cast<std::uint32_t>(pos);
    const std::uint32_t r = run_length(q, limit);
    const std::size_t window_start = pos - reach;
    std::uint32_t length = best.length;
    std::uint32_t distance = best.distance;
    std::uint32_t d = chain_distance(p32, c);
    while (d - 1 < reach) {
        const std::size_t s = pos - d;
        if (load32(input_ + s) == first) {
            // s is the newest source of an earlier run that the walk has not
            // passed; its bytes up to s + r + 1 lie before pos + limit.
            const std::uint32_t ahead = wide ? run_ahead_wide(input_ + s, q[0], r + 1)
                                             : run_length(input_ + s, r + 1);
            const std::size_t start =
                s - run_behind(input_ + s, s, q[0], static_cast<std::uint32_t>(s - window_start));
            const std::size_t back = ahead > r ? 0 : r - ahead;  // to the source with r bytes left
            const std::size_t t = s - std::min(back, s - start);
            const std::uint32_t m = common_length(q, input_ + t, limit, wide);
            if (m > length) {
                length = m;
                distance = static_cast<std::uint32_t>(pos - t);
                if (m == limit) {
                    break;
                }
            }
            if (start == window_start) {
                break;  // the run reaches back to the window's edge
            }
            c = static_cast<std::uint32_t>(start);  // its oldest source: the chain goes on from there
        }
        if (!step_back(prev4_, p32, c, d)) {
            break;
        }
        if (!go_on()) {
            return Walk{Match{length, distance}, c, true};
        }
    }
    return Walk{Match{length, distance}, c, false};
}

template <bool starts_run>
[[gnu::always_inline]] inline Match MatchFinder::walk(std::size_t pos, std::uint32_t limit,
                                                      std::uint32_t reach, std::uint32_t head) {
    std::uint32_t steps = policy_.walk_budget;
    const auto go_on = [&steps] { return steps-- != 0; };
    Walk walked;
    if constexpr (starts_run) {
        const PastRun past = walk_past_run(pos, limit, reach);
        if (past.best.length != 0) {
            return past.best;
        }
        walked = walk_runs(pos, past.longest, reach, head, Match{}, go_on);
    } else {
        walked = walk_chain(pos, limit, reach, head, Match{}, go_on);
    }
    if (walked.cut_short) [[unlikely]] {
        return walk_over_budget(pos, limit, reach, walked.best, walked.next);
    }
    return walked.best;
}

// The distance of the nearest position within `reach` whose first 3 bytes
// are `key` (those at pos), starting from the chain's `head`; 0 for none.
[[gnu::always_inline]] inline std::uint32_t MatchFinder::nearest3(std::size_t pos, std::uint32_t reach,
                                                                  std::uint32_t head,
                                                                  std::uint32_t key) const {
    using namespace match_detail;
    const std::uint8_t* q = input_ + pos;
    const auto p32 = static_cast<std::uint32_t>(pos);
    std::uint32_t c = head;
    std::uint32_t d = chain_distance(p32, c);
    while (d - 1 < reach) {
        if (load24(q - d) == key) {
            return d;
        }
        if (!step_back(prev3_, p32, c, d)) {
            break;
        }
    }
    return 0;
}

// Inlined into the parse, whose one call site it is: as a function of its own
// it costs more to enter and leave than most searches take.
template <CompressionType type, bool starts_run>
[[gnu::always_inline]] inline Match MatchFinder::find(std::size_t pos, std::uint32_t limit) {
    using namespace match_detail;
    constexpr std::uint32_t window = codec_params(type).window;
    if (next_insert_ < pos) [[unlikely]] {
        insert<type>(pos);
    }
    // Sources lie at distances 1..reach inside the input.
    const std::uint32_t reach = static_cast<std::uint32_t>(std::min<std::size_t>(window, pos));
    Match best;
    if (limit >= 4) [[likely]] {
        const std::uint32_t v = load32(input_ + pos);
        const std::uint32_t h3 = hash3<hash3_bits>(v);
        const std::uint32_t h4 = hash4<hash4_bits>(v);
        // Most positions of real data have no earlier 3 bytes like theirs;
        // finding that out first spares them the walk over the 4-byte chain.
        const std::uint32_t d3 = nearest3(pos, reach, head3_[h3], v & 0xFFFFFFu);
        if (d3 != 0) {
            if (policy_.skip_walk()) [[unlikely]] {
                best = search_levels(pos, limit, reach, Match{});
            } else {
                best = walk<starts_run>(pos, limit, reach, head4_[h4]);
            }
            if (best.length == 0) {
                best = {3, d3};
            }
        }
        // Enter pos now, with its hashes at hand.
        prev3_[pos & ring_mask] = head3_[h3];
        prev4_[pos & ring_mask] = head4_[h4];
        head3_[h3] = static_cast<std::uint16_t>(pos);
        head4_[h4] = static_cast<std::uint16_t>(pos);
        next_insert_ = pos + 1;
    } else {
        // The last three positions: no 4-byte string starts here.
        if (limit == 3) {
            const std::uint32_t key = load24(input_ + pos);
            const std::uint32_t d = nearest3(pos, reach, head3_[hash3<hash3_bits>(key)], key);
            best = {d != 0 ? 3u : 0u, d};
        }
        insert<type>(pos + 1);
    }
    if (pos < window) [[unlikely]] {
        const Match zero = find_in_zero_history(pos, limit);
        if (zero.length > best.length) {
            best = zero;
        }
    }
    return best.length >= 3 ? best : Match{};
}

}  // namespace korvex
