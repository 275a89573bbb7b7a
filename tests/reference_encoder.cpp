/*
 * Encodes by trying each copy distance at each step, and decodes one byte at a time, both with the
 * numbers from limits(). The encoder walks the input once and chooses a copy, a fill or a literal;
 * literals gather until a copy, a fill, a count of 125 or the input's end flushes them. The
 * decoder moves one cursor through the stream and one through the output. Encoder and decoder both
 * take bytes before the start as zero, so a copy may reach back past it.
 */
#include "tests/reference_encoder.h"

#include <algorithm>

namespace korvex {

// GoogleTest finds this by argument-dependent lookup, so it sits in korvex rather than
// korvex::test.
void PrintTo(const DecodeResult& r, std::ostream* os) {
    *os << "{used " << r.stream_used << ", produced " << r.produced << (r.end_token ? ", end token" : "")
        << (r.clipped ? ", clipped" : "") << "}";
}

}  // namespace korvex

namespace korvex::test {

namespace {

// The format's numbers for each type, written out here rather than taken
// from the product's constants, so that a wrong constant there shows as a
// difference instead of being shared by both encoders.
struct Limits {
    long window;
    long longest;
    // Left shift for length - 3 in a copy's first byte; the bits below it hold the high part of
    // distance - 1.
    unsigned length_shift;
    unsigned distance_high_mask;
};

Limits limits(CompressionType type) {
    return type == CompressionType::type2 ? Limits{4096, 10, 4, 0x0F} : Limits{2048, 18, 3, 0x07};
}

}  // namespace

std::vector<std::uint8_t> reference_encode(CompressionType type, const std::vector<std::uint8_t>& input) {
    const Limits p = limits(type);
    const long n = static_cast<long>(input.size());
    const long window = p.window;
    const long longest = p.longest;
    auto at = [&](long i) -> std::uint8_t { return i < 0 ? 0 : input[static_cast<std::size_t>(i)]; };

    std::vector<std::uint8_t> out;
    long literal_start = 0;
    long literal_count = 0;
    auto flush = [&] {
        if (literal_count > 0) {
            out.push_back(static_cast<std::uint8_t>(literal_count));
            for (long k = 0; k < literal_count; ++k) {
                out.push_back(at(literal_start + k));
            }
            literal_count = 0;
        }
    };

    long pos = 0;
    while (pos < n) {
        const std::uint8_t x = at(pos);
        long r = 0;
        // 65535 is the largest count that the two length bytes of a long fill can hold; a longer
        // run goes on in further tokens.
        while (pos + r < n && at(pos + r) == x && r < 65535) {
            ++r;
        }
        // Bytes a fill token takes: up to a run of 259, the count less 4 fits one byte.
        const long d = r <= 259 ? 3 : 4;

        long best_length = 0;
        long best_distance = 0;
        for (long i = 1; i <= window; ++i) {
            long m = 0;
            while (pos + m < n && m < longest && at(pos + m) == at(pos + m - i)) {
                ++m;
            }
            // Strictly longer, so the nearest of equally long copies wins.
            if (m > best_length) {
                best_length = m;
                best_distance = i;
            }
        }

        // Compares bytes covered per byte written, cross-multiplied: a copy costs 2, a fill d. A
        // tie goes to neither: a copy of 4 against a run of 6 gives 12 = 12, and x becomes a
        // literal.
        if (best_length >= 3 && d * best_length > 2 * r) {
            flush();
            // In type2, length 5 at distance 300 gives (2 << 4) + 1 = 33, so the bytes are 0xA1,
            // 0x2B.
            const long k = ((best_length - 3) << p.length_shift) + ((best_distance - 1) >> 8);
            out.push_back(static_cast<std::uint8_t>(0x80 + k));
            out.push_back(static_cast<std::uint8_t>((best_distance - 1) & 0xFF));
            pos += best_length;
        } else if (r >= 4 && 2 * r > d * best_length) {
            flush();
            if (r <= 259) {
                out.insert(out.end(), {0x7E, static_cast<std::uint8_t>(r - 4), x});
            } else {
                out.insert(out.end(),
                           {0x7F, static_cast<std::uint8_t>(r & 0xFF), static_cast<std::uint8_t>(r >> 8), x});
            }
            pos += r;
        } else {
            if (literal_count == 0) {
                literal_start = pos;
            }
            // 126 and 127 are the fill tokens, so a literal count has to stop at 125.
            if (++literal_count == 125) {
                flush();
            }
            ++pos;
        }
    }
    flush();
    return out;
}

ReferenceDecoded reference_decode_result(CompressionType type, const std::vector<std::uint8_t>& stream,
                                         std::size_t output_size) {
    const Limits p = limits(type);
    ReferenceDecoded d{std::vector<std::uint8_t>(output_size, 0), {}};
    std::size_t ip = 0;
    std::size_t op = 0;
    // Appends one byte; false, with the token marked clipped, when the output is full.
    auto put = [&](std::uint8_t b) {
        if (op == output_size) {
            d.result.clipped = true;
            return false;
        }
        d.output[op++] = b;
        return true;
    };
    // Whether the stream holds `n` more bytes at ip; when not, the token is
    // cut short and the stream counts as used up.
    auto has = [&](std::size_t n) {
        if (ip + n <= stream.size()) {
            return true;
        }
        d.result.clipped = true;
        ip = stream.size();
        return false;
    };
    // An output filled exactly ends the loop unclipped and leaves a following end token unread.
    while (op < output_size && ip < stream.size() && !d.result.clipped) {
        const std::uint8_t c = stream[ip];
        if (c == 0) {
            d.result.end_token = true;
            ++ip;
            break;
        }
        if (c <= 125) {
            ++ip;
            // has() comes before put() because it guards the read of stream[ip]; if put() fails,
            // ip stays on the byte that found no room.
            for (std::size_t k = 0; k < c && has(1) && put(stream[ip]); ++k) {
                ++ip;
            }
        } else if (c == 0x7E || c == 0x7F) {
            const std::size_t length = c == 0x7E ? 3 : 4;
            if (!has(length)) {
                break;
            }
            const std::size_t count = c == 0x7E ? stream[ip + 1] + 4u
                                                : stream[ip + 1] + 256u * stream[ip + 2];
            const std::uint8_t v = stream[ip + length - 1];
            ip += length;
            for (std::size_t k = 0; k < count && put(v); ++k) {
            }
        } else {
            if (!has(2)) {
                break;
            }
            const std::size_t k = c - 0x80u;
            const std::size_t length = (k >> p.length_shift) + 3;
            const std::size_t distance = (((k & p.distance_high_mask) << 8) | stream[ip + 1]) + 1;
            ip += 2;
            // Reads the output as it grows, so a distance below the length repeats: distance 1
            // writes the last byte again and again.
            for (std::size_t j = 0; j < length && put(op >= distance ? d.output[op - distance] : 0); ++j) {
            }
        }
    }
    d.result.stream_used = ip;
    d.result.produced = op;
    return d;
}

std::vector<std::uint8_t> reference_decode(CompressionType type, const std::vector<std::uint8_t>& stream,
                                           std::size_t output_size) {
    return reference_decode_result(type, stream, output_size).output;
}

}  // namespace korvex::test
