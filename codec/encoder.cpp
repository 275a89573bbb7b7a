#include "codec/encoder.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <new>
#include <type_traits>

#include "codec/piece_join.h"
#include "codec/workspace.h"

namespace korvex {

namespace {

// Appends tokens to a buffer that holds stream_bound of the input, which no
// sequence of tokens chosen below can exceed.
class TokenWriter {
public:
    explicit TokenWriter(std::uint8_t* out) : out_(out) {}

    void literals(const std::uint8_t* bytes, std::size_t count) {
        out_[n_++] = static_cast<std::uint8_t>(count);
        std::memcpy(out_ + n_, bytes, count);
        n_ += count;
    }

    // The same for a run of 0 to 125 bytes (0 writes no token), in 16-byte
    // steps and without a branch for the empty run: literal runs are short
    // and whether one is pending before a copy is unpredictable. It may read
    // up to 16 bytes past `bytes` and write up to 17 past the stream's end,
    // both of which the caller guarantees to be inside the buffers.
    void literals_wide(const std::uint8_t* bytes, std::size_t count) {
        out_[n_] = static_cast<std::uint8_t>(count);
        std::memcpy(out_ + n_ + 1, bytes, 16);
        for (std::size_t k = 16; k < count; k += 16) {
            std::memcpy(out_ + n_ + 1 + k, bytes + k, 16);
        }
        n_ += count + (count != 0);
    }

    void fill(std::uint32_t count, std::uint8_t value) {
        if (count <= short_fill_max) {
            out_[n_++] = short_fill_token;
            out_[n_++] = static_cast<std::uint8_t>(count - short_fill_min);
        } else {
            out_[n_++] = long_fill_token;
            out_[n_++] = static_cast<std::uint8_t>(count & 0xFF);
            out_[n_++] = static_cast<std::uint8_t>(count >> 8);
        }
        out_[n_++] = value;
    }

    void copy(const CodecParams& params, Match match) {
        const std::uint32_t d = match.distance - 1;
        out_[n_++] = static_cast<std::uint8_t>(
            copy_token_min + ((match.length - params.min_copy) << params.length_shift) + (d >> 8));
        out_[n_++] = static_cast<std::uint8_t>(d & 0xFF);
    }

    std::size_t size() const { return n_; }

private:
    std::uint8_t* out_;
    std::size_t n_ = 0;
};

// The run of equal bytes at `p`, as far as the parse needs it: exact from
// short_fill_min bytes on, and 1 for any shorter run, which no choice below
// tells apart (with 4 bytes left, a copy of 3 beats every such run, and no
// fill is possible). Most positions start no run; four bytes show that.
std::uint32_t fill_run(const std::uint8_t* p, std::size_t left) {
    static_assert(short_fill_min == 4);
    if (left >= 4) {
        const std::uint32_t v = match_detail::load32(p);
        if (v != std::rotl(v, 8)) [[likely]] {
            return 1;
        }
    }
    return match_detail::run_length(p,
                                    static_cast<std::uint32_t>(std::min<std::size_t>(left, long_fill_max)));
}

// A parse that stops at `stop` alone.
struct NoMeeting {
    static constexpr bool at(std::size_t /*pos*/) { return false; }
};

// The greedy parse for one type, its constants fixed at compile time, over
// the positions of `window` from point.pos to the first token start at or
// after `stop`, or before it where `meeting` says (encoder.h says when that
// is exact). A `warm` finder stands where its last parse of this window
// stopped, at point.pos, and goes on from there.
template <CompressionType type, class Meeting = NoMeeting>
std::size_t encode_with(std::span<const std::uint8_t> window, bool final, std::size_t stop, ParsePoint& point,
                        std::uint8_t* output, MatchFinder& finder, Meeting&& meeting = {},
                        bool warm = false) {
    constexpr CodecParams params = codec_params(type);
    const std::uint8_t* const in = window.data();
    const std::size_t n = window.size();
    if (!warm) {
        finder.reset(params, window, point.pos);
    }
    TokenWriter out(output);

    // The pending literals are always in[literal_start, pos): a token or a
    // flush moves the start, so a literal costs no branch to note where its
    // run begins.
    std::size_t literal_start = point.literal_start;
    auto flush_literals = [&](std::size_t pos) {
        if (pos > literal_start) {
            out.literals(in + literal_start, pos - literal_start);
        }
    };
    // Flushes before a copy or fill at pos. With 16 bytes of input left the
    // wide form's reads end before pos + 16. Its writes, the pending run
    // rounded up to 16-byte steps, end at most 16 bytes past the literal
    // token: inside range_bound's scratch, or, for a whole input, within
    // stream_bound(n), since copies and fills cost less than they cover,
    // which pays for the 16 bytes of rounding. The margin is exact: 125
    // literals flushed at once and a copy of the last 16 bytes fill the
    // buffer to its last byte.
    auto flush_before_token = [&](std::size_t pos) {
        if (n - pos >= 16) [[likely]] {
            out.literals_wide(in + literal_start, pos - literal_start);
        } else {
            flush_literals(pos);
        }
    };

    // A copy or fill of `length` bytes at pos, whose token `write` adds.
    auto emit_token = [&](std::size_t& pos, std::uint32_t length, auto&& write) {
        flush_before_token(pos);
        write();
        pos += length;
        finder.skip_to<type>(pos);
        literal_start = pos;
    };
    auto emit_copy = [&](std::size_t& pos, Match match) {
        emit_token(pos, match.length, [&] { out.copy(params, match); });
    };
    auto emit_literal = [&](std::size_t& pos) {
        ++pos;
        if (pos - literal_start == max_literal_run) {
            flush_literals(pos);
            literal_start = pos;
        }
    };

    // A copy of the other parse's walk, as the caller's could be any byte
    // the tokens are stored to: its state stays in registers.
    std::remove_cvref_t<Meeting> other = meeting;
    std::size_t pos = point.pos;
    // Where four bytes may still be read at every position of a plain literal.
    const std::size_t plain_end = std::min(stop, n >= 4 ? n - 3 : 0);
    while (pos < stop && !other.at(pos)) {
        const std::size_t left = n - pos;
        const std::uint32_t r = fill_run(in + pos, left);
        const std::uint32_t copy_limit =
            static_cast<std::uint32_t>(std::min<std::size_t>(left, params.max_copy));
        if (r < short_fill_min) [[likely]] {
            // No fill starts here, and any copy beats a literal.
            const Match match = finder.find<type>(pos, copy_limit);
            if (match.length != 0) {
                emit_copy(pos, match);
            } else {
                emit_literal(pos);
            }
            // Literals come in runs, after literals and copies alike: the
            // plainest are taken in a loop of their own, as far as the
            // pending run may grow and the parse may go alone.
            if constexpr (std::is_same_v<std::remove_cvref_t<Meeting>, NoMeeting>) {
                if (pos >= params.window && pos < plain_end) {
                    pos = finder.skip_plain_literals<type>(
                        pos, std::min(plain_end, literal_start + max_literal_run - 1));
                }
            }
            continue;
        }

        // Ratios compared as 2r against d*L: a copy token is two bytes, a fill d.
        const std::uint32_t d = r <= short_fill_max ? 3 : 4;
        Match match;
        if (2 * r <= d * copy_limit) {
            // Only when even the longest copy possible could beat the fill.
            match = finder.find<type, true>(pos, copy_limit);
        }
        if (d * match.length > 2 * r) {
            emit_copy(pos, match);
        } else if (2 * r > d * match.length) {
            emit_token(pos, r, [&] { out.fill(r, in[pos]); });
        } else {
            emit_literal(pos);
        }
    }
    if (final && pos == n) {
        flush_literals(n);
        literal_start = n;
    }
    point = {pos, literal_start};
    meeting = other;
    return out.size();
}

template <class Meeting = NoMeeting>
std::size_t encode_with_type(CompressionType type, std::span<const std::uint8_t> window, bool final,
                             std::size_t stop, ParsePoint& point, std::uint8_t* output, MatchFinder& finder,
                             Meeting&& meeting = {}, bool warm = false) {
    return type == CompressionType::type2 ? encode_with<CompressionType::type2>(window, final, stop, point,
                                                                                output, finder, meeting, warm)
                                          : encode_with<CompressionType::type1>(
                                                window, final, stop, point, output, finder, meeting, warm);
}

// Whether encode_range may parse from `point` to `stop` of `window` into
// `output`: the rules of encoder.h that a call can check.
bool range_fits(std::span<const std::uint8_t> window, bool final, std::size_t stop, const ParsePoint& point,
                std::span<std::uint8_t> output) {
    const std::size_t n = window.size();
    const bool fits = final ? stop <= n : stop <= n && n - stop >= range_lookahead;
    return fits && point.pos <= n && point.literal_start <= point.pos &&
           point.pos - point.literal_start < max_literal_run &&
           output.size() >= range_bound(stop - std::min(stop, point.pos));
}

}  // namespace

static_assert(std::is_trivially_destructible_v<EncoderWorkspace>, "freeing a workspace's memory ends it");

std::size_t encoder_workspace_size() { return sizeof(EncoderWorkspace); }

std::size_t encoder_workspace_alignment() { return alignof(EncoderWorkspace); }

EncoderWorkspace& make_encoder_workspace(void* memory) { return *new (memory) EncoderWorkspace; }

std::size_t encode_stream(CompressionType type, std::span<const std::uint8_t> input,
                          std::span<std::uint8_t> output, EncoderWorkspace& workspace) {
    if (output.size() < stream_bound(input.size())) {
        return 0;
    }
    ParsePoint point;
    return encode_with_type(type, input, true, input.size(), point, output.data(), workspace.finder);
}

std::size_t encode_range(CompressionType type, std::span<const std::uint8_t> window, bool final,
                         std::size_t stop, ParsePoint& point, std::span<std::uint8_t> output,
                         EncoderWorkspace& workspace) {
    return encode_range_on(type, window, final, stop, point, output, workspace, false);
}

std::size_t encode_range_to_meet(CompressionType type, std::span<const std::uint8_t> window, bool final,
                                 std::size_t stop, TokenWalk& other, ParsePoint& point,
                                 std::span<std::uint8_t> output, EncoderWorkspace& workspace, bool warm) {
    if (!range_fits(window, final, stop, point, output)) {
        return 0;
    }
    return encode_with_type(type, window, final, stop, point, output.data(), workspace.finder, other, warm);
}

std::size_t encode_range_on(CompressionType type, std::span<const std::uint8_t> window, bool final,
                            std::size_t stop, ParsePoint& point, std::span<std::uint8_t> output,
                            EncoderWorkspace& workspace, bool warm) {
    if (!range_fits(window, final, stop, point, output)) {
        return 0;
    }
    return encode_with_type(type, window, final, stop, point, output.data(), workspace.finder, NoMeeting{},
                            warm);
}

}  // namespace korvex
