#include "codec/decoder.h"

#include <algorithm>
#include <cstddef>

namespace korvex {

void decode_stream(CompressionType type, std::span<const std::uint8_t> stream,
                   std::span<std::uint8_t> output) {
    const CodecParams& params = codec_params(type);
    const std::uint8_t* const in = stream.data();
    const std::size_t in_size = stream.size();
    std::uint8_t* const out = output.data();
    const std::size_t out_size = output.size();

    // Invariant: ip <= in_size and op <= out_size. Every token checks that its
    // parameter bytes are present before reading them, and every count is
    // clipped to the room left before anything is written.
    std::size_t ip = 0;
    std::size_t op = 0;
    while (ip < in_size && op < out_size) {
        const std::uint8_t c = in[ip];
        const std::size_t in_left = in_size - ip - 1;  // bytes after the control byte
        const std::size_t room = out_size - op;
        if (c == end_token) {
            return;
        }
        if (c <= max_literal_run) {
            const std::size_t n = std::min<std::size_t>({c, in_left, room});
            std::copy_n(in + ip + 1, n, out + op);
            op += n;
            if (n < c) {
                return;  // clipped: the stream or the output ended inside the token
            }
            ip += 1 + c;
        } else if (c == short_fill_token || c == long_fill_token) {
            const std::size_t params_size = c == short_fill_token ? 2 : 3;
            if (in_left < params_size) {
                return;
            }
            const std::size_t count = c == short_fill_token
                                          ? in[ip + 1] + std::size_t{short_fill_min}
                                          : in[ip + 1] | std::size_t{in[ip + 2]} << 8;
            const std::uint8_t value = in[ip + params_size];
            const std::size_t n = std::min(count, room);
            std::fill_n(out + op, n, value);
            op += n;
            ip += 1 + params_size;
        } else {
            if (in_left < 1) {
                return;
            }
            const std::size_t k = c - copy_token_min;
            const std::size_t length = (k >> params.length_shift) + params.min_copy;
            const std::size_t distance =
                ((k & params.distance_high_mask) << 8 | in[ip + 1]) + 1;
            const std::size_t n = std::min(length, room);
            // Byte by byte, in order: a distance below the length repeats the
            // bytes this same copy has just produced. Before the output's start
            // lies an endless run of zeros.
            for (std::size_t j = 0; j < n; ++j) {
                out[op + j] = op + j >= distance ? out[op + j - distance] : 0;
            }
            op += n;
            ip += 2;
        }
    }
}

}  // namespace korvex
