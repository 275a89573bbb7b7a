// The parse of an input a range of positions at a time (encode_range), held
// against the whole input's.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "codec/workspace.h"
#include "tests/adversarial.h"
#include "tests/reference_encoder.h"
#include "tests/test_util.h"

namespace korvex::test {
namespace {

// Encodes `input` a range at a time, the ranges `lengths` long in turn (the
// last one repeated), each in the smallest window the rules allow: the
// type's window of history before it, unless that reaches the input's start,
// and the look-ahead after it, unless that reaches the input's end.
Bytes encode_in_ranges(CompressionType type, const Bytes& input, const std::vector<std::size_t>& lengths) {
    const std::size_t history = codec_params(type).window;
    Bytes stream;
    Bytes out;
    ParsePoint point;  // as positions of the whole input
    std::size_t turn = 0;
    do {
        const std::size_t length = lengths[std::min(turn++, lengths.size() - 1)];
        const std::size_t stop = std::min(input.size(), point.pos + length);
        const bool final = input.size() - stop < range_lookahead;
        const std::size_t first = point.pos < history ? 0 : point.pos - history;
        const std::size_t last = final ? input.size() : stop + range_lookahead;
        const std::span<const std::uint8_t> window(input.data() + first, last - first);
        ParsePoint local{point.pos - first, point.literal_start - first};
        out.resize(range_bound(stop - point.pos));
        const std::size_t n = encode_range(type, window, final, stop - first, local, out, shared_workspace());
        stream.insert(stream.end(), out.begin(), out.begin() + static_cast<long>(n));
        EXPECT_GE(local.pos, stop - first);
        point = {local.pos + first, local.literal_start + first};
    } while (point.pos < input.size());
    EXPECT_EQ(point.literal_start, input.size());
    return stream;
}

// Split points that fall on and beside literal runs, fills (up to the
// longest, which runs past the look-ahead's start) and copies reaching back
// into the window's edge.
std::vector<std::pair<std::string, Bytes>> range_inputs() {
    auto inputs = adversarial_inputs(12 * 1024);
    inputs.emplace_back("long_fills", concat({random_bytes(3000, 256, 1), repeat(7, 70000), repeat(8, 65535),
                                              random_bytes(200, 3, 2), repeat(0, 131070), bytes("xyz")}));
    inputs.emplace_back("random_small_alphabet", random_bytes(40000, 3, 3));
    inputs.emplace_back("random_bytes", random_bytes(9000, 256, 4));
    return inputs;
}

TEST(RangeEncoder, MatchesWholeInputForEveryRangeLength) {
    const std::vector<std::vector<std::size_t>> splits = {
        {1}, {2}, {3}, {7}, {125}, {4095}, {4096}, {4097}, {65535}, {65536}, {65537}, {1, 124, 2048, 5}};
    // A call per position or so: on the start of the inputs, past both
    // types' windows, so that the windows lose their real start.
#ifdef KORVEX_UNDER_ASAN
    constexpr std::size_t tiny_range_input = 4500;
#else
    constexpr std::size_t tiny_range_input = 6000;
#endif
    for (const auto& [name, whole] : range_inputs()) {
        const Bytes start(whole.begin(),
                          whole.begin() + static_cast<long>(std::min(whole.size(), tiny_range_input)));
        for (CompressionType type : {type1, type2}) {
            const Bytes expected = encode(type, whole);
            const Bytes expected_start = encode(type, start);
            for (const auto& lengths : splits) {
                const bool tiny = lengths.front() < 100;
                ASSERT_EQ(encode_in_ranges(type, tiny ? start : whole, lengths),
                          tiny ? expected_start : expected)
                    << name << " type " << int(type) << " ranges of " << lengths.front();
            }
        }
    }
}

TEST(RangeEncoder, MatchesWholeInputForRandomRangeLengths) {
    std::mt19937 rng(5);
    for (const auto& [name, input] : range_inputs()) {
        std::vector<std::size_t> lengths;
        for (int i = 0; i < 64; ++i) {
            lengths.push_back(std::uniform_int_distribution<std::size_t>(1, 9000)(rng));
        }
        lengths.push_back(70000);
        for (CompressionType type : {type1, type2}) {
            ASSERT_EQ(encode_in_ranges(type, input, lengths), encode(type, input))
                << name << " type " << int(type);
        }
    }
}

TEST(RangeEncoder, RefusesRangesOutsideTheRules) {
    const Bytes input = random_bytes(range_lookahead + 100, 256, 6);
    const std::span<const std::uint8_t> window(input);
    Bytes out(range_bound(input.size()), 0xEE);
    struct Case {
        const char* name;
        bool final;
        std::size_t stop;
        ParsePoint point;
        std::size_t output_size;
    };
    const Case cases[] = {
        {"stop past the window", true, input.size() + 1, {}, out.size()},
        {"look-ahead too short", false, 101, {}, out.size()},
        {"pending run of 125", true, input.size(), {200, 75}, out.size()},
        {"literal start after pos", true, input.size(), {10, 11}, out.size()},
        {"output below the bound", false, 100, {}, range_bound(100) - 1},
    };
    for (const Case& c : cases) {
        ParsePoint point = c.point;
        EXPECT_EQ(encode_range(type1, window, c.final, c.stop, point, std::span(out).first(c.output_size),
                               shared_workspace()),
                  0u)
            << c.name;
        EXPECT_EQ(point.pos, c.point.pos) << c.name;
        EXPECT_EQ(point.literal_start, c.point.literal_start) << c.name;
    }
    EXPECT_EQ(out, Bytes(out.size(), 0xEE));
}

}  // namespace
}  // namespace korvex::test
