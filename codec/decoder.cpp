#include "codec/decoder.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

namespace korvex {
namespace {

// The decoder runs in two phases. The fast loop copies in fixed 8- and
// 16-byte steps that may write past a token's end; the careful loop decodes
// the last tokens exactly, clipping at both buffer ends. The output is zero
// beyond the last produced byte, as the caller's fill left it, because the
// overshoot is cleared at the end.
//
// Every bound in this file is written `left(pos, size) >= need`: pos never
// exceeds size, so the subtraction cannot wrap.
constexpr std::size_t left(std::size_t pos, std::size_t size) { return size - pos; }

// The most bytes one fast-loop token reads from the stream (a literal of 125
// copied in 16-byte steps, after its control byte) and writes to the output
// (a short fill of 259 stored in 16-byte steps). Long fills check their own
// count.
constexpr std::size_t fast_in_need = 1 + 128;
constexpr std::size_t fast_out_need = 272;

// Every fast-loop token writes whole 8- or 16-byte steps that end less than
// one 16-byte step past its own end.
constexpr std::size_t max_overshoot = 16;

// Period of a pattern of distance d (1..7) stretched to at least 4, then to
// at least 8 bytes: the smallest multiple of d that reaches each.
constexpr std::uint8_t period4[8] = {0, 4, 4, 6, 4, 5, 6, 7};
constexpr std::uint8_t period8[8] = {0, 8, 8, 9, 8, 10, 12, 14};

inline void copy4(std::uint8_t* dst, const std::uint8_t* src) { std::memcpy(dst, src, 4); }
inline void copy8(std::uint8_t* dst, const std::uint8_t* src) { std::memcpy(dst, src, 8); }
inline void copy16(std::uint8_t* dst, const std::uint8_t* src) { std::memcpy(dst, src, 16); }

// Copies `length` (3..18) bytes from `distance` back, where distance <= op so
// that the source lies inside the output. Writes up to 32 bytes; the first
// `length` are exact.
inline void copy_match(std::uint8_t* dst, std::size_t distance, std::size_t length) {
    const std::uint8_t* src = dst - distance;
    if (distance >= 16) {
        // Each step's source ends before the step starts, so it is final.
        copy16(dst, src);
        if (length > 16) {
            copy16(dst + 16, src + 16);
        }
        return;
    }
    // Short distances: lay down the first 8 bytes of the repeating pattern,
    // then continue in 8-byte steps from a multiple of the distance that is
    // at least 8 back, whose bytes are already final.
    std::size_t period = distance;
    if (distance < 8) {
        dst[0] = src[0];
        dst[1] = src[1];
        dst[2] = src[2];
        dst[3] = src[3];
        copy4(dst + 4, dst + 4 - period4[distance]);
        period = period8[distance];
    } else {
        copy8(dst, src);
    }
    copy8(dst + 8, dst + 8 - period);
    if (length > 16) {
        copy8(dst + 16, dst + 16 - period);
    }
}

struct Position {
    std::size_t ip;
    std::size_t op;
};

// Decodes tokens while the stream and the output have room for the widest
// token, and stops before the first token it cannot take whole (or at an end
// token, which it leaves for the careful loop to see). Bytes before op are
// exact; bytes from op on may hold up to max_overshoot bytes of scratch.
Position decode_fast(const CodecParams& params, const std::uint8_t* in, std::size_t in_size,
                     std::uint8_t* out, std::size_t out_size) {
    const bool long_copies = params.max_copy > 16;
    std::size_t ip = 0;
    std::size_t op = 0;
    while (left(ip, in_size) >= fast_in_need && left(op, out_size) >= fast_out_need) {
        const std::uint8_t c = in[ip];
        if (c >= copy_token_min) {
            const std::size_t k = c - copy_token_min;
            const std::size_t length = (k >> params.length_shift) + params.min_copy;
            const std::size_t distance = ((k & params.distance_high_mask) << 8 | in[ip + 1]) + 1;
            ip += 2;
            if (distance <= op) [[likely]] {
                if (long_copies || distance < 16) {
                    copy_match(out + op, distance, length);
                } else {
                    copy16(out + op, out + op - distance);
                }
            } else {
                // The source starts in the zero history before the output.
                for (std::size_t j = 0; j < length; ++j) {
                    out[op + j] = op + j >= distance ? out[op + j - distance] : 0;
                }
            }
            op += length;
        } else if (c <= max_literal_run) {
            if (c == end_token) {
                break;
            }
            const std::uint8_t* src = in + ip + 1;
            std::uint8_t* dst = out + op;
            copy16(dst, src);
            for (std::size_t j = 16; j < c; j += 16) {
                copy16(dst + j, src + j);
            }
            ip += 1 + std::size_t{c};
            op += c;
        } else if (c == short_fill_token) {
            const std::size_t count = in[ip + 1] + std::size_t{short_fill_min};
            std::uint8_t pattern[16];
            std::memset(pattern, in[ip + 2], sizeof pattern);
            for (std::size_t j = 0; j < count; j += 16) {
                copy16(out + op + j, pattern);
            }
            ip += 3;
            op += count;
        } else {
            const std::size_t count = in[ip + 1] | std::size_t{in[ip + 2]} << 8;
            if (left(op, out_size) < count) {
                break;  // clipped: the careful loop handles it
            }
            std::memset(out + op, in[ip + 3], count);
            ip += 4;
            op += count;
        }
    }
    return {ip, op};
}

// Decodes from `at` on one token at a time, writing exactly the bytes each
// token produces, clipped to what the stream and the output hold. Returns the
// final output position.
std::size_t decode_careful(const CodecParams& params, const std::uint8_t* in, std::size_t in_size,
                           std::uint8_t* out, std::size_t out_size, Position at) {
    std::size_t ip = at.ip;
    std::size_t op = at.op;
    while (left(ip, in_size) >= 1 && left(op, out_size) >= 1) {
        const std::uint8_t c = in[ip];
        const std::size_t in_left = left(ip, in_size) - 1;  // bytes after the control byte
        const std::size_t room = left(op, out_size);
        if (c == end_token) {
            break;
        }
        if (c <= max_literal_run) {
            const std::size_t n = std::min<std::size_t>({c, in_left, room});
            std::memcpy(out + op, in + ip + 1, n);
            op += n;
            if (n < c) {
                break;  // clipped: the stream or the output ended inside the token
            }
            ip += 1 + std::size_t{c};
        } else if (c == short_fill_token || c == long_fill_token) {
            const std::size_t params_size = c == short_fill_token ? 2 : 3;
            if (in_left < params_size) {
                break;
            }
            const std::size_t count = c == short_fill_token
                                          ? in[ip + 1] + std::size_t{short_fill_min}
                                          : in[ip + 1] | std::size_t{in[ip + 2]} << 8;
            const std::size_t n = std::min(count, room);
            std::memset(out + op, in[ip + params_size], n);
            op += n;
            ip += 1 + params_size;
        } else {
            if (in_left < 1) {
                break;
            }
            const std::size_t k = c - copy_token_min;
            const std::size_t length = (k >> params.length_shift) + params.min_copy;
            const std::size_t distance = ((k & params.distance_high_mask) << 8 | in[ip + 1]) + 1;
            const std::size_t n = std::min(length, room);
            // Byte by byte, in order: a distance below the length repeats the
            // bytes this same copy has just produced.
            for (std::size_t j = 0; j < n; ++j) {
                out[op + j] = op + j >= distance ? out[op + j - distance] : 0;
            }
            op += n;
            ip += 2;
        }
    }
    return op;
}

}  // namespace

void decode_stream(CompressionType type, std::span<const std::uint8_t> stream,
                   std::span<std::uint8_t> output) {
    const CodecParams& params = codec_params(type);
    const std::uint8_t* const in = stream.data();
    const std::size_t in_size = stream.size();
    std::uint8_t* const out = output.data();
    const std::size_t out_size = output.size();

    const Position fast_end = decode_fast(params, in, in_size, out, out_size);
    const std::size_t op = decode_careful(params, in, in_size, out, out_size, fast_end);
    // The fast loop's scratch lies within max_overshoot bytes past fast_end.op
    // and the careful loop has written exactly up to op >= fast_end.op, so
    // this restores every byte that was never produced to zero.
    const std::size_t scratch = std::min(max_overshoot, left(op, out_size));
    if (scratch > 0) {
        std::memset(out + op, 0, scratch);
    }
}

}  // namespace korvex
