#include <gtest/gtest.h>

#include <initializer_list>
#include <memory>
#include <random>

#include "codec/decoder.h"
#include "tests/adversarial.h"
#include "tests/reference_encoder.h"
#include "tests/test_util.h"

namespace korvex::test {
namespace {

// Decodes into a zero-filled buffer with guard bytes on both sides, so a
// write outside the output shows as a changed guard. Where and why decoding
// stopped must agree with the reference decoder.
Bytes decode(CompressionType type, const Bytes& stream, std::size_t output_size) {
    constexpr std::size_t guard = 64;
    Bytes buffer = concat({repeat(0xA5, guard), repeat(0, output_size), repeat(0xA5, guard)});
    const DecodeResult result = decode_stream(type, stream, std::span(buffer).subspan(guard, output_size));
    EXPECT_EQ(result, reference_decode_result(type, stream, output_size).result);
    // The walk that writes nothing stops where the decode stops, for the same reasons.
    EXPECT_EQ(walk_stream(type, stream, output_size), result);
    for (std::size_t i = 0; i < guard; ++i) {
        EXPECT_EQ(buffer[i], 0xA5) << "write before the output at " << i;
        EXPECT_EQ(buffer[guard + output_size + i], 0xA5) << "write after the output at " << i;
    }
    return Bytes(buffer.begin() + guard, buffer.begin() + static_cast<long>(guard + output_size));
}

struct DecodeCase {
    const char* name;
    CompressionType type;
    Bytes stream;
    std::size_t output_size;
    Bytes expected;
};

void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeTable : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTable, ProducesExactBytes) {
    const DecodeCase& c = GetParam();
    EXPECT_EQ(hex(decode(c.type, c.stream, c.output_size)), hex(c.expected));
    // The plain reference loop agrees on every case, damaged ones included.
    EXPECT_EQ(hex(reference_decode(c.type, c.stream, c.output_size)), hex(c.expected));
}

const Bytes abc12 = bytes("abcabcabcabc");

INSTANTIATE_TEST_SUITE_P(
    Streams, DecodeTable,
    ::testing::Values(
        // Well-formed streams.
        DecodeCase{"abc_type1", type1, bytes({3, 'a', 'b', 'c', 0xB0, 0x02}), 12, abc12},
        DecodeCase{"abc_type2", type2, bytes({3, 'a', 'b', 'c', 0xE0, 0x02}), 12, abc12},
        DecodeCase{"abc_type1_stream_read_as_type2", type2, bytes({3, 'a', 'b', 'c', 0xB0, 0x02}), 12,
                   concat({bytes("abcabcabc"), repeat(0, 3)})},
        DecodeCase{"zero_history_copy_type1", type1, bytes({0x80, 0x00}), 3, repeat(0, 3)},
        DecodeCase{"zero_history_copy_type2", type2, bytes({0x80, 0x00}), 3, repeat(0, 3)},
        DecodeCase{"copy_reaching_before_start", type1, bytes({2, 'A', 'B', 0x88, 0x03}), 6,
                   bytes({'A', 'B', 0, 0, 'A', 'B'})},
        DecodeCase{"farthest_distance_type2", type2, bytes({1, 'Q', 0x8F, 0xFF}), 4, bytes({'Q', 0, 0, 0})},
        DecodeCase{"long_fill", type2, bytes({0x7F, 0x2C, 0x01, 0x78}), 300, repeat(0x78, 300)},
        DecodeCase{"short_fill_then_literal", type1, bytes({0x7E, 0x05, 0x78, 0x01, 0x79}), 10,
                   concat({repeat(0x78, 9), bytes({0x79})})},
        DecodeCase{"longest_copy_type1", type1, bytes({1, 'z', 0xF8, 0x00}), 19, repeat('z', 19)},
        DecodeCase{"empty_long_fill_skipped", type1, bytes({0x7F, 0, 0, 0x41, 0x01, 0x42}), 3,
                   bytes({0x42, 0, 0})},
        // Where decoding stops early.
        DecodeCase{"empty_stream", type1, {}, 5, repeat(0, 5)},
        DecodeCase{"zero_output_size", type1, bytes({3, 1, 2, 3}), 0, {}},
        DecodeCase{"end_token_mid_stream", type1, bytes({2, 0x41, 0x42, 0, 3, 0x43, 0x43, 0x43}), 6,
                   bytes({0x41, 0x42, 0, 0, 0, 0})},
        DecodeCase{"stream_longer_than_output", type1, bytes({4, 1, 2, 3, 4, 0x7E, 0, 9}), 3,
                   bytes({1, 2, 3})},
        DecodeCase{"fill_longer_than_output", type1, bytes({0x7F, 0xFF, 0xFF, 7}), 5, repeat(7, 5)},
        DecodeCase{"copy_longer_than_output", type1, bytes({1, 9, 0xF8, 0x00}), 4, repeat(9, 4)},
        // Truncated tokens: a literal keeps what is there, a fill or copy
        // without its parameter bytes produces nothing.
        DecodeCase{"truncated_literal", type1, bytes({5, 1, 2}), 6, bytes({1, 2, 0, 0, 0, 0})},
        DecodeCase{"truncated_short_fill", type1, bytes({1, 8, 0x7E, 0x00}), 6, bytes({8, 0, 0, 0, 0, 0})},
        DecodeCase{"truncated_long_fill", type1, bytes({1, 8, 0x7F, 0x10, 0x00}), 4, bytes({8, 0, 0, 0})},
        DecodeCase{"truncated_copy", type2, bytes({1, 8, 0x90}), 4, bytes({8, 0, 0, 0})},
        DecodeCase{"lone_control_bytes", type1, bytes({0x7E}), 2, repeat(0, 2)}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

struct ResultCase {
    const char* name;
    Bytes stream;
    std::size_t output_size;
    DecodeResult expected;
};

void PrintTo(const ResultCase& c, std::ostream* os) { *os << c.name; }

class ResultTable : public ::testing::TestWithParam<ResultCase> {};

// Where and why decoding stops, on whole and damaged streams; each case is
// read the same under both types (no copy token of 0x88 or above).
TEST_P(ResultTable, ReportsWhereDecodingStopped) {
    const ResultCase& c = GetParam();
    for (CompressionType type : {type1, type2}) {
        Bytes output(c.output_size, 0);
        EXPECT_EQ(decode_stream(type, c.stream, output), c.expected) << "type " << int(type);
        EXPECT_EQ(walk_stream(type, c.stream, c.output_size), c.expected) << "walk, type " << int(type);
        EXPECT_EQ(reference_decode_result(type, c.stream, c.output_size).result, c.expected)
            << "reference, type " << int(type);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Streams, ResultTable,
    ::testing::Values(
        ResultCase{"whole_stream", bytes({2, 'a', 'b', 0x80, 0x01, 0x7E, 0, 'c'}), 9, {8, 9, false, false}},
        ResultCase{"empty_stream", {}, 4, {0, 0, false, false}},
        ResultCase{"zero_output_before_end_token", bytes({0, 1, 'a'}), 0, {0, 0, false, false}},
        ResultCase{"end_token_mid_stream", bytes({2, 'a', 'b', 0, 1, 'c'}), 6, {4, 2, true, false}},
        ResultCase{"end_token_last", bytes({1, 'a', 0}), 1, {2, 1, false, false}},
        ResultCase{"trailing_bytes_after_full_output", bytes({2, 'a', 'b', 1, 'c'}), 2, {3, 2, false, false}},
        ResultCase{"truncated_literal", bytes({5, 'a', 'b'}), 9, {3, 2, false, true}},
        ResultCase{"truncated_short_fill", bytes({1, 'a', 0x7E, 3}), 9, {4, 1, false, true}},
        ResultCase{"truncated_long_fill", bytes({0x7F, 3, 0}), 9, {3, 0, false, true}},
        ResultCase{"truncated_copy", bytes({1, 'a', 0x80}), 9, {3, 1, false, true}},
        ResultCase{
            "literal_clipped_by_output", bytes({4, 'a', 'b', 'c', 'd', 1, 'e'}), 2, {3, 2, false, true}},
        ResultCase{"fill_clipped_by_output", bytes({0x7F, 0, 1, 'x', 1, 'e'}), 10, {4, 10, false, true}},
        ResultCase{"copy_clipped_by_output", bytes({1, 'a', 0x80, 0x00, 1, 'e'}), 3, {4, 3, false, true}},
        ResultCase{"copy_ending_at_output_end", bytes({1, 'a', 0x80, 0x00, 1, 'e'}), 4, {4, 4, false, false}},
        ResultCase{"empty_long_fill_then_end", bytes({0x7F, 0, 0, 'x', 0}), 5, {5, 0, true, false}}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

// Every stream that is a prefix of a valid one, under both types and a range
// of output sizes, stays inside its buffers and matches the plain loop.
TEST(Decoder, TruncatedAndOversizedStreamsMatchReference) {
    const Bytes stream = bytes({3,    'a',  'b',  'c',  0xB0, 0x02, 0x7E, 0x10, 0x33, 0x7F, 0x05, 0x01,
                                0x44, 0xFF, 0xFF, 0x7D, 1,    2,    3,    0x8F, 0x00, 0x80, 0x00});
    for (CompressionType type : {type1, type2}) {
        for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
            const Bytes prefix(stream.begin(), stream.begin() + static_cast<long>(cut));
            for (const std::size_t size : std::initializer_list<std::size_t>{0, 1, 7, 12, 30, 300, 400}) {
                ASSERT_EQ(decode(type, prefix, size), reference_decode(type, prefix, size))
                    << "cut " << cut << " size " << size;
            }
        }
    }
}

// Each kind of token decoded well inside both buffers and followed by an
// end token: every copy of distance 1 to 40 and every length, every literal
// length, short and long fills. Whatever the decoder wrote past the token
// must read as zero again, and the guards must hold.
TEST(Decoder, EndAfterAnyTokenLeavesOnlyItsBytes) {
    const Bytes history = concat({bytes({125}), random_bytes(125, 256, 3)});
    const Bytes padding = random_bytes(300, 256, 4);  // keeps the stream long
    for (CompressionType type : {type1, type2}) {
        const CodecParams& p = codec_params(type);
        std::vector<Bytes> tokens;
        for (std::size_t distance = 1; distance <= 40; ++distance) {
            for (std::size_t length = p.min_copy; length <= p.max_copy; ++length) {
                tokens.push_back(bytes({int(0x80 + ((length - 3) << p.length_shift) + ((distance - 1) >> 8)),
                                        int((distance - 1) & 0xFF)}));
            }
        }
        for (std::size_t n = 1; n <= 125; ++n) {
            tokens.push_back(concat({bytes({int(n)}), random_bytes(n, 256, n)}));
        }
        for (int n : {0, 1, 11, 12, 13, 28, 255}) {
            tokens.push_back(bytes({0x7E, n, 0x5A}));
        }
        for (int count : {0, 1, 15, 16, 17, 300}) {
            tokens.push_back(bytes({0x7F, count & 0xFF, count >> 8, 0x5A}));
        }
        for (const Bytes& token : tokens) {
            const Bytes stream = concat({history, token, bytes({0}), padding});
            ASSERT_EQ(decode(type, stream, 1000), reference_decode(type, stream, 1000))
                << "type " << int(type) << " token " << hex(token);
        }
    }
}

// Runs of one and the same short-distance copy token, which the decoder
// writes as one pattern: every distance below 16 and beyond, short and long
// runs, with the run ending inside the stream, at its end or past the end of
// the output, and followed by other tokens.
TEST(Decoder, RunsOfIdenticalCopiesMatchReference) {
    const Bytes history = concat({bytes({20}), random_bytes(20, 256, 5)});
    for (CompressionType type : {type1, type2}) {
        const CodecParams& p = codec_params(type);
        for (std::size_t distance = 1; distance <= 17; ++distance) {
            for (std::size_t length : {std::size_t{p.min_copy}, std::size_t{7}, std::size_t{p.max_copy}}) {
                const Bytes token = bytes({int(0x80 + ((length - 3) << p.length_shift)), int(distance - 1)});
                for (const std::size_t count : std::initializer_list<std::size_t>{2, 3, 40, 300}) {
                    Bytes run;
                    for (std::size_t i = 0; i < count; ++i) {
                        run.insert(run.end(), token.begin(), token.end());
                    }
                    const Bytes stream = concat({history, run, bytes({2, 0x11, 0x22, 0x80, 0x01}), history});
                    const std::size_t natural = 20 + count * length + 2 + 3 + 20;
                    for (std::size_t size : {natural, natural / 2, natural + 50}) {
                        ASSERT_EQ(decode(type, stream, size), reference_decode(type, stream, size))
                            << "type " << int(type) << " distance " << distance << " length " << length
                            << " count " << count << " size " << size;
                    }
                    const Bytes cut(stream.begin(),
                                    stream.begin() + static_cast<long>(history.size() + run.size() / 2));
                    ASSERT_EQ(decode(type, cut, natural), reference_decode(type, cut, natural))
                        << "cut run, type " << int(type) << " distance " << distance << " count " << count;
                }
            }
        }
    }
}

// A valid stream of the tokens the fast loop takes, in random order:
// literals of every length, copies of every distance up to 18 and beyond,
// runs of one short-distance copy, and fills. Returns the stream and the
// size it decodes to.
std::pair<Bytes, std::size_t> random_token_stream(CompressionType type, std::size_t tokens,
                                                  std::mt19937_64& rng) {
    const CodecParams& p = codec_params(type);
    auto pick = [&](std::size_t lo, std::size_t hi) {
        return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
    };
    Bytes stream;
    std::size_t produced = 0;
    auto copy = [&](std::size_t length, std::size_t distance) {
        stream.push_back(
            static_cast<std::uint8_t>(0x80 + ((length - 3) << p.length_shift) + ((distance - 1) >> 8)));
        stream.push_back(static_cast<std::uint8_t>((distance - 1) & 0xFF));
        produced += length;
    };
    for (std::size_t t = 0; t < tokens; ++t) {
        const std::size_t length = pick(p.min_copy, p.max_copy);
        switch (pick(0, 9)) {
            case 0:
            case 1:
            case 2: {
                const std::size_t n = pick(0, 9) == 0 ? pick(33, 125) : pick(1, 32);
                stream.push_back(static_cast<std::uint8_t>(n));
                const Bytes literal = random_bytes(n, 256, rng());
                stream.insert(stream.end(), literal.begin(), literal.end());
                produced += n;
                break;
            }
            case 3: {
                const std::size_t distance = pick(1, 7);
                for (std::size_t run = pick(2, 40); run > 0; --run) {
                    copy(length, distance);
                }
                break;
            }
            case 4:
                stream.insert(stream.end(), {0x7E, static_cast<std::uint8_t>(pick(0, 255)), 0x5A});
                produced += stream[stream.size() - 2] + std::size_t{4};
                break;
            case 5: {
                const std::size_t count = pick(0, 700);
                stream.insert(stream.end(), {0x7F, static_cast<std::uint8_t>(count & 0xFF),
                                             static_cast<std::uint8_t>(count >> 8), 0x3C});
                produced += count;
                break;
            }
            default:
                copy(length, pick(0, 1) == 0 ? pick(1, 18) : pick(1, p.window));
                break;
        }
    }
    return {stream, produced};
}

// The fast loop runs close to both ends, each step inside the room its
// widest moves need: every token kind ending at, just before and just past
// the end of the output or of the stream decodes exactly, with nothing
// written outside the output (the guards) or read outside the stream (the
// sanitizer build).
TEST(Decoder, TokensAtEitherEndMatchReference) {
    std::mt19937_64 rng(31);
    for (CompressionType type : {type1, type2}) {
        for (int round = 0; round < 12; ++round) {
            const auto [stream, natural] = random_token_stream(type, 60, rng);
            ASSERT_EQ(decode(type, stream, natural), reference_decode(type, stream, natural));
            for (std::size_t cut = stream.size() - std::min<std::size_t>(stream.size(), 48);
                 cut <= stream.size(); ++cut) {
                const Bytes prefix(stream.begin(), stream.begin() + static_cast<long>(cut));
                for (std::size_t size = natural - std::min<std::size_t>(natural, 80); size <= natural + 4;
                     ++size) {
                    ASSERT_EQ(decode(type, prefix, size), reference_decode(type, prefix, size))
                        << "type " << int(type) << " round " << round << " cut " << cut << " size " << size;
                }
            }
        }
    }
}

// The last step of the fast loop, a literal and the copy after it, with
// every literal length it takes whole and every copy length, ending at each
// place near the end of the output and of the stream: the wide moves must
// stop at the output's end and the reads at the stream's.
TEST(Decoder, LastLiteralAndCopyMatchReference) {
    const Bytes history = concat({bytes({40}), random_bytes(40, 256, 6)});
    for (CompressionType type : {type1, type2}) {
        const CodecParams& p = codec_params(type);
        for (std::size_t literal = 0; literal <= 32; ++literal) {
            for (std::size_t length = p.min_copy; length <= p.max_copy; ++length) {
                for (const std::size_t distance : std::initializer_list<std::size_t>{1, 5, 8, 13, 16, 33}) {
                    const Bytes lit = literal == 0
                                          ? Bytes{}
                                          : concat({bytes({int(literal)}), random_bytes(literal, 256, 7)});
                    const Bytes copy =
                        bytes({int(0x80 + ((length - 3) << p.length_shift)), int(distance - 1)});
                    const Bytes stream = concat({history, lit, copy, copy});
                    const std::size_t natural = 40 + literal + 2 * length;
                    for (std::size_t size = natural - 2 * length - literal; size <= natural + 2; ++size) {
                        for (std::size_t cut : {stream.size(), stream.size() - 1, stream.size() - 2}) {
                            const Bytes prefix(stream.begin(), stream.begin() + static_cast<long>(cut));
                            ASSERT_EQ(decode(type, prefix, size), reference_decode(type, prefix, size))
                                << "type " << int(type) << " literal " << literal << " length " << length
                                << " distance " << distance << " size " << size << " cut " << cut;
                        }
                    }
                }
            }
        }
    }
}

// Fills in a row, empty long fills among them, decoded in one go: at each
// output size around their ends, decoding stops where the plain loop stops,
// before the first token that finds the output full.
TEST(Decoder, FillsInARowStopWhereTheOutputEnds) {
    const Bytes history = concat({bytes({40}), random_bytes(40, 256, 8)});
    const Bytes padding = concat({bytes({60}), random_bytes(60, 256, 9)});
    for (CompressionType type : {type1, type2}) {
        for (const int count : {0, 20, 300}) {
            const Bytes fills =
                bytes({0x7F, count & 0xFF, count >> 8, 0x11, 0x7F, 0,    0,    0x22, 0x7E, 3,   0x33, 0x7F, 0,
                       0,    0x44,         0x7F,       5,    0,    0x55, 0x7F, 0,    0,    0x66});
            const Bytes stream = concat({history, fills, padding});
            const auto natural = static_cast<std::size_t>(40 + count + 7 + 5 + 60);
            for (std::size_t size = 40; size <= natural + 2; ++size) {
                ASSERT_EQ(decode(type, stream, size), reference_decode(type, stream, size))
                    << "type " << int(type) << " count " << count << " size " << size;
            }
        }
    }
}

// The fast decoder against the plain loop on valid, damaged and random
// streams of both types, with output sizes at, below and beyond what the
// stream produces, and guard bytes around the output.
TEST(Decoder, MatchesReferenceOnRandomAndDamagedStreams) {
    std::mt19937_64 rng(2024);
    auto pick = [&](std::size_t lo, std::size_t hi) {
        return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
    };
    std::vector<Bytes> inputs;
    for (unsigned alphabet : {1u, 2u, 4u, 16u, 256u}) {
        inputs.push_back(random_bytes(pick(1, 6000), alphabet, alphabet));
    }
    for (const auto& path : corpus_files()) {
        const Bytes file = read_file(path).value();
        const std::size_t start = pick(0, file.size() / 2);
        inputs.emplace_back(file.begin() + static_cast<long>(start),
                            file.begin() + static_cast<long>(std::min(file.size(), start + 8000)));
    }
    for (CompressionType type : {type1, type2}) {
        std::vector<std::pair<Bytes, std::size_t>> streams;  // stream, size it decodes to
        for (const Bytes& input : inputs) {
            const Bytes stream = encode(type, input);
            ASSERT_EQ(decode(type, stream, input.size()), input);
            streams.emplace_back(stream, input.size());
            for (int i = 0; i < 20; ++i) {
                streams.emplace_back(mutate(stream, rng), input.size());
            }
        }
        add_random_streams(type, 200, rng, streams);
        for (const auto& [stream, natural] : streams) {
            for (std::size_t size : {natural, pick(0, natural), natural + pick(1, 300)}) {
                ASSERT_EQ(decode(type, stream, size), reference_decode(type, stream, size))
                    << "type " << int(type) << " stream " << hex(stream).substr(0, 120) << " size " << size;
            }
        }
    }
}

}  // namespace
}  // namespace korvex::test
