#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>

#include "codec/decoder.h"
#include "codec/workspace.h"
#include "tests/adversarial.h"
#include "tests/reference_encoder.h"
#include "tests/test_util.h"

namespace korvex::test {
namespace {

Bytes encode(CompressionType type, const Bytes& input) {
    // Exactly the bound, so that any overrun trips the sanitizer.
    Bytes out(stream_bound(input.size()));
    const std::size_t n = encode_stream(type, input, out, shared_workspace());
    out.resize(n);
    return out;
}

Bytes decode(CompressionType type, const Bytes& stream, std::size_t size) {
    Bytes out(size, 0);
    decode_stream(type, stream, out);
    return out;
}

struct EncodeCase {
    const char* name;
    Bytes input;
    Bytes type1_stream;
    Bytes type2_stream;
};

Bytes distinct(std::size_t count) {
    Bytes out(count);
    for (std::size_t i = 0; i < count; ++i) {
        out[i] = static_cast<std::uint8_t>(i + 1);
    }
    return out;
}

std::vector<EncodeCase> encode_cases() {
    const Bytes d126 = distinct(126);
    const Bytes literal125 = concat({bytes({125}), Bytes(d126.begin(), d126.begin() + 125), bytes({1, 126})});
    const Bytes same = bytes({0x7E, 0x05, 0x78, 0x01, 0x79});
    return {
        {"empty", {}, {}, {}},
        {"single_byte", bytes({0x41}), bytes({1, 0x41}), bytes({1, 0x41})},
        {"single_zero", bytes({0}), bytes({1, 0}), bytes({1, 0})},
        {"three_zeros_copy_from_history", repeat(0, 3), bytes({0x80, 0}), bytes({0x80, 0})},
        {"five_zeros_copy_beats_fill", repeat(0, 5), bytes({0x90, 0}), bytes({0xA0, 0})},
        {"forty_zeros_fill_beats_copy", repeat(0, 40), bytes({0x7E, 0x24, 0}), bytes({0x7E, 0x24, 0})},
        {"literal_run_splits_at_125", d126, literal125, literal125},
        {"nine_then_other", concat({repeat(0x78, 9), bytes({0x79})}), same, same},
        {"short_fill_longest", repeat(0x33, 259), bytes({0x7E, 0xFF, 0x33}), bytes({0x7E, 0xFF, 0x33})},
        {"long_fill_shortest", repeat(0x33, 260), bytes({0x7F, 0x04, 0x01, 0x33}),
         bytes({0x7F, 0x04, 0x01, 0x33})},
        {"long_fill_300", repeat(0x78, 300), bytes({0x7F, 0x2C, 0x01, 0x78}),
         bytes({0x7F, 0x2C, 0x01, 0x78})},
        {"run_capped_at_65535", repeat(0x71, 65536), bytes({0x7F, 0xFF, 0xFF, 0x71, 0x01, 0x71}),
         bytes({0x7F, 0xFF, 0xFF, 0x71, 0x01, 0x71})},
        {"tie_between_fill_and_copy_is_literal", bytes("xxxxyxxxxxxz"),
         bytes({0x7E, 0, 0x78, 2, 0x79, 0x78, 0x90, 0, 1, 0x7A}),
         bytes({0x7E, 0, 0x78, 2, 0x79, 0x78, 0xA0, 0, 1, 0x7A})},
        {"periodic_overlapping_copy", bytes("abcabcabcabc"), bytes({3, 'a', 'b', 'c', 0xB0, 2}),
         bytes({3, 'a', 'b', 'c', 0xE0, 2})},
        // The nearest of two equally long copies wins: "abcd" at distance 4, not 9.
        {"nearest_of_equals", bytes("abcdXabcdabcd"), bytes({5, 'a', 'b', 'c', 'd', 'X', 0x88, 4, 0x88, 3}),
         bytes({5, 'a', 'b', 'c', 'd', 'X', 0x90, 4, 0x90, 3})},
        // Copies of the longest length: 18 and 3 (type 1), 10, 10 and a literal (type 2).
        {"longest_copies", concat({bytes("abcabcabc"), bytes("abcabcabc"), bytes("abcabc")}),
         bytes({3, 'a', 'b', 'c', 0xF8, 2, 0x80, 2}), bytes({3, 'a', 'b', 'c', 0xF0, 2, 0xF0, 2, 1, 'c'})},
        // A copy stops at the last input byte.
        {"copy_stops_at_end", bytes("abcab"), bytes({5, 'a', 'b', 'c', 'a', 'b'}),
         bytes({5, 'a', 'b', 'c', 'a', 'b'})},
    };
}

void PrintTo(const EncodeCase& c, std::ostream* os) { *os << c.name; }

class EncodeTable : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeTable, WritesExactTokens) {
    const EncodeCase& c = GetParam();
    EXPECT_EQ(hex(encode(type1, c.input)), hex(c.type1_stream));
    EXPECT_EQ(hex(encode(type2, c.input)), hex(c.type2_stream));
    // The reference agrees, which keeps the yardstick itself honest.
    EXPECT_EQ(hex(reference_encode(type1, c.input)), hex(c.type1_stream));
    EXPECT_EQ(hex(reference_encode(type2, c.input)), hex(c.type2_stream));
}

INSTANTIATE_TEST_SUITE_P(Inputs, EncodeTable, ::testing::ValuesIn(encode_cases()),
                         [](const auto& test_info) { return std::string(test_info.param.name); });

TEST(Encoder, RefusesOutputBelowBound) {
    EncoderWorkspace workspace;
    const Bytes input = bytes("abcdef");
    Bytes out(stream_bound(input.size()) - 1, 0xEE);
    EXPECT_EQ(encode_stream(type1, input, out, workspace), 0u);
    EXPECT_EQ(out, Bytes(out.size(), 0xEE));
}

TEST(Encoder, MatchesReferenceOnAdversarialInputs) {
    for (const auto& [name, input] : adversarial_inputs(16 * 1024)) {
        for (CompressionType type : {type1, type2}) {
            const Bytes stream = encode(type, input);
            ASSERT_EQ(stream, reference_encode(type, input)) << name << " type " << int(type);
            ASSERT_EQ(decode(type, stream, input.size()), input) << name;
        }
    }
}

// The (length, distance) of every copy token in a stream the encoder wrote.
std::vector<std::pair<unsigned, unsigned>> copies_in(CompressionType type, const Bytes& stream) {
    const unsigned shift = type == type2 ? 4 : 3;
    std::vector<std::pair<unsigned, unsigned>> found;
    for (std::size_t i = 0; i < stream.size();) {
        const unsigned c = stream[i];
        if (c >= 0x80) {
            const unsigned k = c - 0x80;
            found.emplace_back((k >> shift) + 3, ((k & ((1u << shift) - 1)) << 8 | stream[i + 1]) + 1);
            i += 2;
        } else {
            i += c == 0x7E ? 3 : c == 0x7F ? 4 : 1 + c;
        }
    }
    return found;
}

// Copies at the window's edge and one byte past it, on every path of the
// search. Each input is built for one window, where its best copy is the
// one named below; the other type checks it as ordinary data.
TEST(Encoder, MatchesReferenceAtWindowEdges) {
    const std::map<std::string, std::pair<unsigned, unsigned>> edge_copy = {
        {"zero_history_one_past_2048", {9, 2048}}, {"zero_history_at_edge_2048", {18, 2048}},
        {"run_one_past_2048", {4, 2048}},          {"zero_history_one_past_4096", {9, 4096}},
        {"zero_history_at_edge_4096", {10, 4096}}, {"run_one_past_4096", {4, 4096}},
    };
    const auto workspace = std::make_unique<EncoderWorkspace>();
    for (const auto& [name, input] : window_edge_inputs()) {
        for (CompressionType type : {type1, type2}) {
            const Bytes expected = reference_encode(type, input);
            const bool own_window = name.ends_with(type == type1 ? "2048" : "4096");
            if (own_window) {
                const auto copies = copies_in(type, expected);
                EXPECT_NE(std::find(copies.begin(), copies.end(), edge_copy.at(name)), copies.end()) << name;
            }
            for (std::uint32_t budget : {MatchFinder::default_walk_budget, 0u, 2u}) {
                workspace->finder.set_walk_budget(budget);
                Bytes out(stream_bound(input.size()));
                out.resize(encode_stream(type, input, out, *workspace));
                ASSERT_EQ(hex(out), hex(expected)) << name << " type " << int(type) << " budget " << budget;
            }
        }
    }
    workspace->finder.set_walk_budget(MatchFinder::default_walk_budget);
}

// The search takes other paths when chain walks run long: the per-length
// index alone (budget 0), walks that often give up early and bring the
// index up to date over gaps of every size (budget 2), and walks cut short
// at a few steps, where some nearer sources have been seen and some not
// (budget 7). Each must choose exactly what the exhaustive search chooses.
TEST(Encoder, MatchesReferenceWithEveryWalkBudget) {
    std::vector<std::pair<std::string, Bytes>> inputs = adversarial_inputs(12 * 1024);
    for (const auto& file : corpus_files()) {
        const Bytes data = *read_file(file);
        inputs.emplace_back(file.filename().string(),
                            Bytes(data.begin(), data.begin() + static_cast<long>(std::min<std::size_t>(
                                                                   data.size(), 12 * 1024))));
    }
    const auto workspace = std::make_unique<EncoderWorkspace>();
    for (const auto& [name, input] : inputs) {
        for (CompressionType type : {type1, type2}) {
            const Bytes expected = reference_encode(type, input);
            for (std::uint32_t budget : {0u, 2u, 7u}) {
                workspace->finder.set_walk_budget(budget);
                Bytes out(stream_bound(input.size()));
                out.resize(encode_stream(type, input, out, *workspace));
                ASSERT_EQ(out, expected) << name << " type " << int(type) << " budget " << budget;
            }
        }
    }
    workspace->finder.set_walk_budget(MatchFinder::default_walk_budget);
}

// The indexes keep positions in 16 bits where they can, so their entries
// wrap every 64 KiB. Long runs cost the exhaustive search one look at the
// window each, which lets it reach far into an input cheaply: the hard data
// after them is searched at positions past the first and second wrap.
TEST(Encoder, MatchesReferencePastPositionWrap) {
    const auto stress = adversarial_inputs(4096);
    const auto shared = std::find_if(stress.begin(), stress.end(),
                                     [](const auto& named) { return named.first == "shared_prefix_17"; });
    ASSERT_NE(shared, stress.end());
    const Bytes hard = concat(
        {random_bytes(6000, 2, 11), shared->second, random_bytes(3000, 256, 12), random_bytes(3000, 4, 13)});
    // The second input repeats `hard` 65586 positions later, so that the
    // chains' 16-bit entries left by its first copy read as distance 50.
    const std::vector<Bytes> inputs = {
        concat({repeat(0x11, 65535), repeat(0x22, 65000), hard, repeat(0, 3000), hard}),
        concat({hard, random_bytes(65586 - hard.size(), 256, 14), hard}),
    };
    const auto workspace = std::make_unique<EncoderWorkspace>();
    for (const Bytes& input : inputs) {
        for (CompressionType type : {type1, type2}) {
            const Bytes expected = reference_encode(type, input);
            for (std::uint32_t budget : {MatchFinder::default_walk_budget, 0u, 2u}) {
                workspace->finder.set_walk_budget(budget);
                Bytes out(stream_bound(input.size()));
                out.resize(encode_stream(type, input, out, *workspace));
                ASSERT_EQ(out, expected) << "type " << int(type) << " budget " << budget;
            }
        }
    }
    workspace->finder.set_walk_budget(MatchFinder::default_walk_budget);
}

// Slices of each real file at its start and middle, so both the zero
// history and a full window are exercised on real data.
TEST(Encoder, MatchesReferenceOnCorpusSlices) {
    const auto files = corpus_files();
    constexpr std::size_t slice = 24 * 1024;
    for (const auto& file : files) {
        const Bytes data = *read_file(file);
        for (std::size_t start : {std::size_t{0}, data.size() / 2}) {
            const Bytes input(data.begin() + static_cast<long>(start),
                              data.begin() + static_cast<long>(std::min(data.size(), start + slice)));
            for (CompressionType type : {type1, type2}) {
                ASSERT_EQ(encode(type, input), reference_encode(type, input))
                    << file.filename() << " at " << start << " type " << int(type);
            }
        }
    }
}

// Whole real files, token for token. The exhaustive search takes about half
// a minute over the corpus in an optimised build and many under the
// sanitizers, which check the slices above instead.
TEST(Encoder, MatchesReferenceOnWholeCorpus) {
#ifdef KORVEX_UNDER_ASAN
    GTEST_SKIP() << "the exhaustive search over whole files is too slow under the sanitizers";
#endif
    const auto files = corpus_files();
    for (const auto& file : files) {
        const Bytes data = *read_file(file);
        for (CompressionType type : {type1, type2}) {
            ASSERT_EQ(encode(type, data), reference_encode(type, data))
                << file.filename() << " type " << int(type);
        }
    }
}

// Whole real files round-trip through the product codec.
TEST(Encoder, RoundTripsCorpus) {
    const auto files = corpus_files();
    for (const auto& file : files) {
        const Bytes data = *read_file(file);
        for (CompressionType type : {type1, type2}) {
            const Bytes stream = encode(type, data);
            EXPECT_LT(stream.size(), data.size()) << file.filename();
            ASSERT_EQ(decode(type, stream, data.size()), data) << file.filename() << " type " << int(type);
        }
    }
}

}  // namespace
}  // namespace korvex::test
