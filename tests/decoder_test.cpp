#include <gtest/gtest.h>

#include "codec/decoder.h"
#include "tests/reference_encoder.h"
#include "tests/test_util.h"

namespace korvex::test {
namespace {

constexpr auto type1 = CompressionType::type1;
constexpr auto type2 = CompressionType::type2;

// Decodes into a zero-filled buffer with guard bytes on both sides, so a
// write outside the output shows as a changed guard.
Bytes decode(CompressionType type, const Bytes& stream, std::size_t output_size) {
    constexpr std::size_t guard = 64;
    Bytes buffer = concat({repeat(0xA5, guard), repeat(0, output_size), repeat(0xA5, guard)});
    decode_stream(type, stream, std::span(buffer).subspan(guard, output_size));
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
        DecodeCase{"stream_longer_than_output", type1, bytes({4, 1, 2, 3, 4, 0x7E, 0, 9}), 3, bytes({1, 2, 3})},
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

// Every stream that is a prefix of a valid one, under both types and a range
// of output sizes, stays inside its buffers and matches the plain loop.
TEST(Decoder, TruncatedAndOversizedStreamsMatchReference) {
    const Bytes stream = bytes({3, 'a', 'b', 'c', 0xB0, 0x02, 0x7E, 0x10, 0x33, 0x7F, 0x05, 0x01, 0x44,
                                0xFF, 0xFF, 0x7D, 1, 2, 3, 0x8F, 0x00, 0x80, 0x00});
    for (CompressionType type : {type1, type2}) {
        for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
            const Bytes prefix(stream.begin(), stream.begin() + static_cast<long>(cut));
            for (std::size_t size : {0, 1, 7, 12, 30, 300, 400}) {
                ASSERT_EQ(decode(type, prefix, size), reference_decode(type, prefix, size))
                    << "cut " << cut << " size " << size;
            }
        }
    }
}

}  // namespace
}  // namespace korvex::test
