#include "codec/decoder.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstring>
#include <limits>

namespace korvex {
namespace {

// The decoder runs in two phases. The fast loop copies in fixed 8- and
// 16-byte steps that may write past a token's end; the careful loop decodes
// the last tokens exactly, clipping at both buffer ends. The output is zero
// beyond the last produced byte, as the caller's fill left it, because the
// overshoot is cleared at the end.
//
// Every bound on positions is written `left(pos, size) >= need`: pos never
// exceeds size, so the subtraction cannot wrap.
constexpr std::size_t left(std::size_t pos, std::size_t size) { return size - pos; }

// A common fast-loop step is a literal of 0 to 32 bytes, moved as two 16-byte
// steps, and the copy after it. From where it starts it reads at most the
// control byte, 32 literal bytes and the copy's two bytes with the two after
// them, and it writes at most the 32 literal bytes and, from the literal's
// end, a copy's 24; it moves the positions at most a literal and a copy on.
// Rarer tokens check their own needs.
constexpr std::size_t step_in_need = 1 + 32 + 4;
constexpr std::size_t step_out_need = 32 + 24;
constexpr std::size_t step_in_advance = 1 + 32 + 2;
// decoder.h states the needs to callers that size blocks and chunks.
static_assert(step_in_need == 37 && step_out_need == 56);

// The fast loop's stores end at most 31 bytes past the position it reaches:
// a step's 32 literal bytes, when it stops after a literal of 1. Copies and
// fills store 8- or 16-byte steps that end at most 21 bytes past them (a copy
// of 3 in three 8-byte steps).
constexpr std::size_t max_overshoot = 32;

inline void copy8(std::uint8_t* dst, const std::uint8_t* src) { std::memcpy(dst, src, 8); }
inline void copy16(std::uint8_t* dst, const std::uint8_t* src) { std::memcpy(dst, src, 16); }

inline std::uint16_t load16(const std::uint8_t* src) {
    std::uint16_t v;
    std::memcpy(&v, src, 2);
    return v;
}

inline std::uint64_t load64(const std::uint8_t* src) {
    std::uint64_t v;
    std::memcpy(&v, src, 8);
    return v;
}

// The bytes a literal or a short fill of `n` stores in 16-byte steps.
constexpr std::size_t wide16(std::size_t n) { return (n + 15) & ~std::size_t{15}; }

// Copies max_copy bytes from `distance` (8 or more) back, where the source
// lies inside the output: each 8-byte step's source ends before the step
// starts, so no distance needs a path of its own. Writes up to 24 bytes.
template <std::size_t max_copy>
inline void copy_distance8(std::uint8_t* dst, std::size_t distance) {
    const std::uint8_t* const src = dst - distance;
    copy8(dst, src);
    copy8(dst + 8, src + 8);
    if constexpr (max_copy > 16) {
        copy8(dst + 16, src + 16);
    }
}

// Copies from a `distance` of 1 to 7 back, where the source lies inside the
// output. The bytes repeat with the distance as their period: the period's
// bytes times a constant with a one at every multiple of the period give 8
// bytes of the pattern, stored at multiples of the period 5 to 8 apart, each
// store overwriting the previous one's tail. Nothing is read back from the
// bytes just written.
inline std::uint64_t pattern8(const std::uint8_t* src, std::size_t distance) {
    static constexpr std::uint64_t low_bytes[8] = {
        0, 0xFF, 0xFFFF, 0xFFFFFF, 0xFFFFFFFF, 0xFF'FFFFFFFF, 0xFFFF'FFFFFFFF, 0xFFFFFF'FFFFFFFF};
    static constexpr std::uint64_t spread[8] = {0,
                                                0x01010101'01010101,
                                                0x00010001'00010001,
                                                0x00010000'01000001,
                                                0x00000001'00000001,
                                                0x00000100'00000001,
                                                0x00010000'00000001,
                                                0x01000000'00000001};
    std::uint64_t period;
    std::memcpy(&period, src, 8);
    return (period & low_bytes[distance]) * spread[distance];
}
constexpr std::uint8_t pattern8_step[8] = {0, 8, 8, 6, 8, 5, 6, 7};

// One copy of 3..max_copy bytes: two stores give at least 13 exact bytes and
// three at least 18. Writes up to 24 bytes.
template <std::size_t max_copy>
inline void copy_short_distance(std::uint8_t* dst, std::size_t distance, std::size_t length) {
    const std::uint8_t* src = dst - distance;
    if constexpr (std::endian::native == std::endian::little) {
        const std::uint64_t pattern = pattern8(src, distance);
        const std::size_t s = pattern8_step[distance];
        std::memcpy(dst, &pattern, 8);
        std::memcpy(dst + s, &pattern, 8);
        if constexpr (max_copy > 13) {
            std::memcpy(dst + 2 * s, &pattern, 8);
        }
    } else {
        for (std::size_t j = 0; j < length; ++j) {
            dst[j] = src[j];
        }
    }
}

// Any number of bytes in the same way; up to 7 bytes past them are scratch.
inline void fill_period(std::uint8_t* dst, std::size_t distance, std::size_t length) {
    const std::uint8_t* src = dst - distance;
    if constexpr (std::endian::native == std::endian::little) {
        const std::uint64_t pattern = pattern8(src, distance);
        const std::size_t s = pattern8_step[distance];
        for (std::size_t j = 0; j < length; j += s) {
            std::memcpy(dst + j, &pattern, 8);
        }
    } else {
        for (std::size_t j = 0; j < length; ++j) {
            dst[j] = src[j];
        }
    }
}

struct Position {
    std::size_t ip;
    std::size_t op;
};

// Decodes the token at `at` that the fast loop's common step leaves out: a
// literal of more than 32 bytes or after a literal, a copy from the zero
// history, a fill, or the end token. Returns the position after it, or `at`
// itself for a token the careful loop must take: the end token, and any
// token without room for its wide steps. More literals of the same length
// follow while they have room. Kept out of line so that the common step
// keeps its registers.
[[gnu::noinline]] Position decode_rare_token(const CodecParams& params, const std::uint8_t* in,
                                             std::size_t in_size, std::uint8_t* out, std::size_t out_size,
                                             Position at) {
    const std::size_t ip = at.ip;
    const std::size_t op = at.op;
    const std::uint8_t c = in[ip];
    if (c >= copy_token_min) {
        const std::size_t k = c - copy_token_min;
        const std::size_t length = (k >> params.length_shift) + params.min_copy;
        if (left(ip, in_size) < 2 || left(op, out_size) < length) {
            return at;
        }
        const std::size_t distance = ((k & params.distance_high_mask) << 8 | in[ip + 1]) + 1;
        for (std::size_t j = 0; j < length; ++j) {
            out[op + j] = op + j >= distance ? out[op + j - distance] : 0;
        }
        return {ip + 2, op + length};
    }
    if (c <= max_literal_run) {
        const std::size_t wide = wide16(c);
        if (c == end_token || left(ip, in_size) < 1 + wide || left(op, out_size) < wide) {
            return at;
        }
        // Literals in a row, which the encoder never writes but a damaged
        // or crafted stream may: while they keep one length, a branch on the
        // next control byte being the same lets the next token start before
        // that byte is read. Here rather than in the fast loop, whose
        // registers a loop of its own would cost.
        std::size_t next_ip = ip;
        std::size_t next_op = op;
        do {
            for (std::size_t j = 0; j < c; j += 16) {
                copy16(out + next_op + j, in + next_ip + 1 + j);
            }
            next_ip += 1 + std::size_t{c};
            next_op += c;
        } while (left(next_ip, in_size) >= 1 + wide && left(next_op, out_size) >= wide && in[next_ip] == c);
        return {next_ip, next_op};
    }
    // Fills in a row (runs in an image, padding between records) go on here
    // rather than back through the fast loop, which would count its round
    // anew after each; like any token, each only while the output has room.
    std::size_t next_ip = ip;
    std::size_t next_op = op;
    while (left(next_ip, in_size) >= 1 && left(next_op, out_size) >= 1) {
        const std::uint8_t f = in[next_ip];
        if (f == short_fill_token) {
            if (left(next_ip, in_size) < 3) {
                break;
            }
            const std::size_t count = in[next_ip + 1] + std::size_t{short_fill_min};
            if (left(next_op, out_size) < wide16(count)) {
                break;
            }
            std::uint8_t pattern[16];
            std::memset(pattern, in[next_ip + 2], sizeof pattern);
            for (std::size_t j = 0; j < count; j += 16) {
                copy16(out + next_op + j, pattern);
            }
            next_ip += 3;
            next_op += count;
        } else if (f == long_fill_token) {
            if (left(next_ip, in_size) < 4) {
                break;
            }
            const std::size_t count = in[next_ip + 1] | std::size_t{in[next_ip + 2]} << 8;
            if (left(next_op, out_size) < count) {
                break;  // clipped: the careful loop handles it
            }
            std::memset(out + next_op, in[next_ip + 3], count);
            next_ip += 4;
            next_op += count;
        } else {
            break;
        }
    }
    return {next_ip, next_op};
}

// What a control byte means to the fast loop, looked up in place of the
// copy token's shifts and masks. A byte that starts no copy has a distance
// beyond any output, so that one comparison catches both a token that is no
// copy and a copy from the zero history.
struct StepTable {
    std::size_t distance_less_low[256];  // the distance less the token's low byte
    std::uint8_t length[256];
    // The control bytes a step does not start with: literals of 33 bytes or
    // more, fills and the end token.
    bool rare[256];
};

template <const CodecParams& params>
constexpr StepTable make_step_table() {
    StepTable table{};
    for (std::size_t c = 0; c < 256; ++c) {
        if (c >= copy_token_min) {
            const std::size_t k = c - copy_token_min;
            table.distance_less_low[c] = ((k & params.distance_high_mask) << 8) + 1;
            table.length[c] = static_cast<std::uint8_t>((k >> params.length_shift) + params.min_copy);
        } else {
            // Beyond any offset into an output, and room left for the low
            // byte added to it, on 32-bit targets too.
            table.distance_less_low[c] = std::numeric_limits<std::size_t>::max() - 255;
            table.rare[c] = c == end_token || c > 32;
        }
    }
    return table;
}

template <const CodecParams& params>
inline constexpr StepTable step_table = make_step_table<params>();

// Decodes tokens while the stream and the output have room for the widest
// step, and stops before the first token it cannot take whole (or at an end
// token, which it leaves for the careful loop to see). Bytes before op are
// exact; bytes from op on may hold up to max_overshoot bytes of scratch.
// One instance per type, so that the copy token's split is constant.
//
// The encoder writes a literal only before a copy (or a fill), so each step
// takes a literal of 0 to 32 bytes and the copy after it. Whether the step
// starts with a literal is as likely as not, so the literal costs no branch:
// a copy token counts as a literal of length 0, whose 32 bytes of scratch
// the copy then overwrites or leaves past its end. The next step's start
// depends on the control byte through one select only.
//
// The steps go in rounds: a round takes as many steps as both buffers hold
// however long each step is, so that no step checks a bound.
template <const CodecParams& params>
[[gnu::always_inline]] inline Position decode_fast(const std::uint8_t* in, std::size_t in_size,
                                                   std::uint8_t* out, std::size_t out_size, Position start) {
    constexpr const StepTable& table = step_table<params>;
    constexpr std::size_t step_out_advance = 32 + params.max_copy;
    Position at = start;
    while (left(at.ip, in_size) >= step_in_need && left(at.op, out_size) >= step_out_need) {
        std::size_t steps = 1 + std::min((left(at.ip, in_size) - step_in_need) / step_in_advance,
                                         (left(at.op, out_size) - step_out_need) / step_out_advance);
        const std::uint8_t* ip = in + at.ip;
        std::uint8_t* op = out + at.op;
        bool rare = false;
        do {
            const std::size_t c = ip[0];
            if (table.rare[c]) [[unlikely]] {
                rare = true;
                break;
            }
            copy16(op, ip + 1);
            copy16(op + 16, ip + 17);
            // g++ makes this a conditional move only while nothing else in the
            // step tests the token kind; as a branch it costs a third of the
            // speed, which the benchmark shows at once.
            const std::uint8_t* const copy_at = c < copy_token_min ? ip + c + 1 : ip;
            op += c & ((c >> 7) - 1);  // the literal's length, or 0

            const std::size_t copy_c = copy_at[0];
            const std::size_t distance = table.distance_less_low[copy_c] + copy_at[1];
            const std::size_t length = table.length[copy_c];
            if (distance > static_cast<std::size_t>(op - out)) [[unlikely]] {
                // Not a copy after the literal, or one from the zero history.
                ip = copy_at;
                rare = true;
                break;
            }
            if (distance >= 8) {
                copy_distance8<params.max_copy>(op, distance);
            } else if (load16(copy_at + 2) != load16(copy_at)) {
                copy_short_distance<params.max_copy>(op, distance, length);
            } else {
                // Identical short-distance copies in a row (a run of pixels or
                // records) continue one pattern: writing it in one go avoids
                // reading back each copy's own bytes while they are in flight.
                // Each further copy counts as a step of the round, which it
                // fits: two stream bytes, and its bytes with the pattern's 7
                // of scratch.
                // Four copies at a time first, where the round has room for them.
                const std::uint16_t token = load16(copy_at);
                const std::uint64_t four = token * std::uint64_t{0x0001'0001'0001'0001};
                std::size_t count = 1;
                const std::uint8_t* next = copy_at + 2;
                while (steps - count >= 4 && load64(next) == four) {
                    count += 4;
                    next += 8;
                }
                while (count < steps && load16(next) == token) {
                    ++count;
                    next += 2;
                }
                fill_period(op, distance, count * length);
                ip = next;
                op += count * length;
                steps -= count - 1;
                continue;
            }
            ip = copy_at + 2;
            op += length;

            // Long stretches of copies alone (random or tabular data) are where
            // a branch on the token kind predicts well and, unlike the select
            // above, lets the next token start before this one's control byte
            // is read. Taken after a short-distance copy alone, which real
            // files seldom have but such data has often, so that the common
            // step pays nothing for it. Each copy is a step of the round.
            if (c >= copy_token_min && distance < 8) [[unlikely]] {
                for (; steps > 1; --steps) {
                    const std::size_t run_c = ip[0];
                    const std::size_t run_distance = table.distance_less_low[run_c] + ip[1];
                    if (run_distance > static_cast<std::size_t>(op - out)) {
                        break;  // no copy, or one from the zero history
                    }
                    if (run_distance >= 8) {
                        copy_distance8<params.max_copy>(op, run_distance);
                    } else if (load16(ip + 2) != load16(ip)) {
                        copy_short_distance<params.max_copy>(op, run_distance, table.length[run_c]);
                    } else {
                        break;  // identical short copies: the step above writes them as one pattern
                    }
                    ip += 2;
                    op += table.length[run_c];
                }
            }
        } while (--steps > 0);
        const Position reached{static_cast<std::size_t>(ip - in), static_cast<std::size_t>(op - out)};
        at = rare ? decode_rare_token(params, in, in_size, out, out_size, reached) : reached;
        if (rare && at.ip == reached.ip) {
            break;
        }
    }
    return at;
}

// The fast loop of `type`.
inline Position fast_loop(CompressionType type, const std::uint8_t* in, std::size_t in_size,
                          std::uint8_t* out, std::size_t out_size, Position start) {
    return type == CompressionType::type2 ? decode_fast<type2_params>(in, in_size, out, out_size, start)
                                          : decode_fast<type1_params>(in, in_size, out, out_size, start);
}

// The bytes a token occupies in the stream, known from its control byte.
std::size_t token_size(std::uint8_t c) {
    if (c <= max_literal_run) {
        return 1;  // the control byte; the literal's bytes are produced as they come
    }
    if (c == short_fill_token) {
        return 3;
    }
    return c == long_fill_token ? 4 : 2;
}

// Starts the token whose control and parameter bytes are `bytes`.
void start_token(StreamDecoder& st, const CodecParams& params, const std::uint8_t* bytes) {
    const std::uint8_t c = bytes[0];
    st.token = c;
    if (c <= max_literal_run) {
        st.token_left = c;
    } else if (c == short_fill_token) {
        st.token_left = bytes[1] + std::size_t{short_fill_min};
        st.fill_value = bytes[2];
    } else if (c == long_fill_token) {
        st.token_left = bytes[1] | std::size_t{bytes[2]} << 8;
        st.fill_value = bytes[3];
    } else {
        const std::size_t k = c - copy_token_min;
        st.token_left = (k >> params.length_shift) + params.min_copy;
        st.copy_distance = ((k & params.distance_high_mask) << 8 | bytes[1]) + 1;
    }
}

// The output being written: out[0, op) is history and what this call has
// produced, and the call may write up to `end`, which is the end of the
// whole output when `output_end` is set and the end of a block otherwise.
struct Block {
    std::uint8_t* out;
    std::size_t op;
    std::size_t end;
    bool output_end;
};

// Decodes `in` into `block` and returns the bytes of `in` consumed. Between
// tokens the fast loop takes them while both buffers have room for its widest
// step; otherwise one token at a time, exactly, and a token that the chunk or
// the block ends inside is left in `st` to resume. Stops, setting st.done,
// with the output full, at an end token, or when `input_ends` and the chunk
// is used up; a token cut short by that end is clipped.
std::size_t decode_chunk(StreamDecoder& st, std::span<const std::uint8_t> chunk, bool input_ends,
                         Block& block) {
    const CodecParams& params = codec_params(st.type);
    const std::uint8_t* const in = chunk.data();
    const std::size_t in_size = chunk.size();
    std::uint8_t* const out = block.out;
    std::size_t ip = 0;
    std::size_t op = block.op;
    auto stop = [&](bool clipped) {
        st.done = true;
        st.clipped = clipped;
    };
    while (!st.done) {
        if (st.token_left > 0) {
            const std::size_t room = left(op, block.end);
            std::size_t n = std::min(st.token_left, room);
            if (st.token <= max_literal_run) {
                n = std::min(n, left(ip, in_size));
                if (n > 0) {  // the chunk may be empty, without even an address
                    std::memcpy(out + op, in + ip, n);
                }
                ip += n;
            } else if (st.token <= long_fill_token) {
                std::memset(out + op, st.fill_value, n);
            } else {
                // Byte by byte, in order: a distance below the length repeats
                // the bytes this same copy has just produced.
                const std::size_t distance = st.copy_distance;
                for (std::size_t j = 0; j < n; ++j) {
                    out[op + j] = op + j >= distance ? out[op + j - distance] : 0;
                }
            }
            op += n;
            st.token_left -= n;
            if (st.token_left > 0) {
                if (left(op, block.end) >= 1) {
                    // A literal whose bytes the chunk does not hold yet.
                    if (input_ends) {
                        stop(true);
                    }
                } else if (block.output_end) {
                    stop(true);
                }
                break;
            }
        }
        if (st.partial_size > 0) {
            const std::size_t need = token_size(st.partial[0]);
            const std::size_t n = std::min(need - st.partial_size, left(ip, in_size));
            if (n > 0) {
                std::memcpy(st.partial + st.partial_size, in + ip, n);
            }
            ip += n;
            st.partial_size += n;
            if (st.partial_size < need) {
                if (input_ends) {
                    stop(true);
                }
                break;
            }
            st.partial_size = 0;
            start_token(st, params, st.partial);
            continue;
        }

        // Between tokens.
        if (left(op, block.end) < 1) {
            if (block.output_end) {
                stop(false);
            }
            break;
        }
        if (left(ip, in_size) < 1) {
            if (input_ends) {
                stop(false);
            }
            break;
        }
        if (left(ip, in_size) >= step_in_need && left(op, block.end) >= step_out_need) {
            const Position at{ip, op};
            const Position next = fast_loop(st.type, in, in_size, out, block.end, at);
            if (next.ip != at.ip) {
                ip = next.ip;
                op = next.op;
                continue;
            }
        }
        const std::uint8_t c = in[ip];
        if (c == end_token) {
            ip += 1;
            st.end_token = true;
            stop(false);
            break;
        }
        const std::size_t size = token_size(c);
        if (left(ip, in_size) >= size) {
            start_token(st, params, in + ip);
            ip += size;
        } else {
            st.partial_size = left(ip, in_size);
            std::memcpy(st.partial, in + ip, st.partial_size);
            ip = in_size;
            if (input_ends) {
                stop(true);
            }
            break;
        }
    }
    block.op = op;
    return ip;
}

// The whole-buffer tail: decodes from `at` on one token at a time, writing
// exactly the bytes each token produces, clipped to what the stream and the
// output hold. decode_chunk does the same resumably; decode_stream keeps this
// plainer loop because with decode_chunk after it the fast loop there lost
// about 5% of its speed to spilled registers. The tests hold both paths to
// the same bytes and results on every stream. Without `produce` it writes
// nothing (`out` may be null) and only counts, for walk_stream.
template <bool produce>
DecodeResult decode_careful(const CodecParams& params, const std::uint8_t* in, std::size_t in_size,
                            std::uint8_t* out, std::size_t out_size, Position at) {
    std::size_t ip = at.ip;
    std::size_t op = at.op;
    DecodeResult result{};
    while (left(op, out_size) >= 1 && left(ip, in_size) >= 1) {
        const std::uint8_t c = in[ip];
        const std::size_t in_left = left(ip, in_size) - 1;  // bytes after the control byte
        const std::size_t room = left(op, out_size);
        if (c == end_token) {
            result.end_token = true;
            ip += 1;
            break;
        }
        if (c <= max_literal_run) {
            const auto n = std::min<std::size_t>({c, in_left, room});
            if constexpr (produce) {
                std::memcpy(out + op, in + ip + 1, n);
            }
            op += n;
            ip += 1 + n;
            if (n < c) {
                result.clipped = true;  // the stream or the output ended inside the token
                break;
            }
        } else if (c == short_fill_token || c == long_fill_token) {
            const std::size_t params_size = c == short_fill_token ? 2 : 3;
            if (in_left < params_size) {
                ip = in_size;
                result.clipped = true;
                break;
            }
            const std::size_t count = c == short_fill_token ? in[ip + 1] + std::size_t{short_fill_min}
                                                            : in[ip + 1] | std::size_t{in[ip + 2]} << 8;
            const std::size_t n = std::min(count, room);
            if constexpr (produce) {
                std::memset(out + op, in[ip + params_size], n);
            }
            op += n;
            ip += 1 + params_size;
            if (n < count) {
                result.clipped = true;
                break;
            }
        } else {
            if (in_left < 1) {
                ip = in_size;
                result.clipped = true;
                break;
            }
            const std::size_t k = c - copy_token_min;
            const std::size_t length = (k >> params.length_shift) + params.min_copy;
            const std::size_t n = std::min(length, room);
            // Byte by byte, in order: a distance below the length repeats the
            // bytes this same copy has just produced.
            if constexpr (produce) {
                const std::size_t distance = ((k & params.distance_high_mask) << 8 | in[ip + 1]) + 1;
                for (std::size_t j = 0; j < n; ++j) {
                    out[op + j] = op + j >= distance ? out[op + j - distance] : 0;
                }
            }
            op += n;
            ip += 2;
            if (n < length) {
                result.clipped = true;
                break;
            }
        }
    }
    result.stream_used = ip;
    result.produced = op;
    return result;
}

// The control bytes that start no step of walk_fast: fills and the end
// token. A copy's length comes from the fast loop's step table.
constexpr std::array<bool, 256> make_walk_rare() {
    std::array<bool, 256> rare{};
    rare[end_token] = rare[short_fill_token] = rare[long_fill_token] = true;
    return rare;
}

inline constexpr std::array<bool, 256> walk_rare = make_walk_rare();

// A step of walk_fast is a literal of any length and the copy after it: it
// reads at most the literal's control byte and the copy's two bytes at most
// a longest literal apart, and moves the output on by at most the literal
// and a copy.
constexpr std::size_t walk_in_step = 1 + max_literal_run + 2;
constexpr std::size_t walk_out_step = max_literal_run + max_copy_any;

// Counts tokens while both buffers hold any step whole, and stops before the
// first token that might be clipped, or at an end token, for the careful
// loop. As in decode_fast, a copy counts as a literal of length 0 followed
// by itself, so that the next step's start depends on the control byte
// through one select only, and the steps go in rounds that check no bound;
// only a fill, which may produce more than a step, checks its own.
template <const CodecParams& params>
Position walk_fast(const std::uint8_t* in, std::size_t in_size, std::size_t out_size) {
    constexpr const StepTable& table = step_table<params>;
    std::size_t ip = 0;
    std::size_t op = 0;
    while (left(ip, in_size) >= walk_in_step && left(op, out_size) >= walk_out_step) {
        std::size_t steps = 1 + std::min((left(ip, in_size) - walk_in_step) / walk_in_step,
                                         (left(op, out_size) - walk_out_step) / walk_out_step);
        bool rare = false;
        do {
            const std::size_t c = in[ip];
            if (walk_rare[c]) [[unlikely]] {
                rare = true;
                break;
            }
            const std::size_t copy_at = c < copy_token_min ? ip + c + 1 : ip;
            op += c & ((c >> 7) - 1);  // the literal's length, or 0
            const std::size_t copy_c = in[copy_at];
            if (copy_c < copy_token_min) [[unlikely]] {
                ip = copy_at;  // a literal before no copy: taken alone
                continue;
            }
            ip = copy_at + 2;
            op += table.length[copy_c];
        } while (--steps > 0);
        if (!rare) {
            continue;
        }
        const std::uint8_t c = in[ip];
        if (c == end_token) {
            break;
        }
        // The round left both buffers a step's room: the fill's bytes are there.
        const std::size_t count = c == short_fill_token ? in[ip + 1] + std::size_t{short_fill_min}
                                                        : in[ip + 1] | std::size_t{in[ip + 2]} << 8;
        if (left(op, out_size) < count) {
            break;
        }
        ip += c == short_fill_token ? 3 : 4;
        op += count;
    }
    return {ip, op};
}

// One piecewise step: makes room for a block when the last one is full, then
// decodes into it.
DecodeStep decode_step(StreamDecoder& st, std::span<const std::uint8_t> chunk, bool input_ends,
                       std::span<std::uint8_t> window) {
    if (st.done || window.size() < min_decode_window) {
        return {0, {}, true};
    }
    if (left(st.window_used, window.size()) < 1) {
        // Copies reach max_window bytes back at most: keep those as history.
        std::memmove(window.data(), window.data() + st.window_used - max_window, max_window);
        st.window_used = max_window;
    }
    const std::size_t start = st.window_used;
    const std::size_t room = left(st.produced, st.output_size);
    const bool output_end = left(start, window.size()) >= room;
    Block block{window.data(), start, output_end ? start + room : window.size(), output_end};
    const std::size_t consumed = decode_chunk(st, chunk, input_ends, block);
    st.window_used = block.op;
    st.produced += block.op - start;
    st.stream_used += consumed;
    return {consumed, window.subspan(start, block.op - start), st.done};
}

}  // namespace

DecodeResult decode_stream(CompressionType type, std::span<const std::uint8_t> stream,
                           std::span<std::uint8_t> output) {
    const CodecParams& params = codec_params(type);
    const std::uint8_t* const in = stream.data();
    const std::size_t in_size = stream.size();
    std::uint8_t* const out = output.data();
    const std::size_t out_size = output.size();
    const Position fast_end = type == CompressionType::type2
                                  ? decode_fast<type2_params>(in, in_size, out, out_size, {0, 0})
                                  : decode_fast<type1_params>(in, in_size, out, out_size, {0, 0});
    const DecodeResult result = decode_careful<true>(params, in, in_size, out, out_size, fast_end);
    // The fast loop's scratch lies within max_overshoot bytes past where it
    // stopped, and the careful loop wrote exactly up to op, so this restores
    // every byte that was never produced to zero.
    const std::size_t op = result.produced;
    const std::size_t scratch = std::min(max_overshoot, left(op, out_size));
    if (scratch > 0) {
        std::memset(out + op, 0, scratch);
    }
    return result;
}

DecodeResult walk_stream(CompressionType type, std::span<const std::uint8_t> stream,
                         std::size_t output_size) {
    const Position fast_end = type == CompressionType::type2
                                  ? walk_fast<type2_params>(stream.data(), stream.size(), output_size)
                                  : walk_fast<type1_params>(stream.data(), stream.size(), output_size);
    return decode_careful<false>(codec_params(type), stream.data(), stream.size(), nullptr, output_size,
                                 fast_end);
}

StreamDecoder start_decode(CompressionType type, std::size_t output_size) {
    StreamDecoder st{};
    st.type = type;
    st.output_size = output_size;
    return st;
}

DecodeStep decode_some(StreamDecoder& decoder, std::span<const std::uint8_t> chunk,
                       std::span<std::uint8_t> window) {
    return decode_step(decoder, chunk, false, window);
}

DecodeStep finish_decode(StreamDecoder& decoder, std::span<std::uint8_t> window) {
    return decode_step(decoder, {}, true, window);
}

void move_window(StreamDecoder& decoder, std::span<const std::uint8_t> from, std::span<std::uint8_t> to) {
    const std::size_t used = decoder.window_used;
    if (decoder.done || to.size() < min_decode_window || from.size() < min_decode_window ||
        used != from.size()) {
        return;
    }
    // What the next step would have moved to the window's start itself.
    std::memcpy(to.data(), from.data() + used - max_window, max_window);
    decoder.window_used = max_window;
}

void move_history(StreamDecoder& decoder, std::span<const std::uint8_t> from, std::span<std::uint8_t> to) {
    // Before max_window bytes are produced the window holds all of them from
    // its start, and copies reaching before it read the zero history.
    const std::size_t history = std::min<std::size_t>(decoder.window_used, max_window);
    if (decoder.done || to.size() < min_decode_window || from.size() < history) {
        return;
    }
    if (history > 0) {
        std::memmove(to.data(), from.data() + from.size() - history, history);
    }
    decoder.window_used = history;
}

DecodeResult decode_result(const StreamDecoder& decoder) {
    return {decoder.stream_used, decoder.produced, decoder.end_token, decoder.clipped};
}

}  // namespace korvex
