#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <random>

#include "codec/decoder.h"
#include "codec/stream_encoder.h"
#include "codec/workspace.h"
#include "tests/adversarial.h"
#include "tests/reference_encoder.h"
#include "tests/test_util.h"

namespace korvex::test {
namespace {

// Feeds `input` to a stream encoder in pieces of the sizes `next_chunk`
// gives, the way a program reading a file would, through a window of
// `window_size` bytes and an output buffer of exactly the bound, so that an
// overrun trips the sanitizer.
Bytes encode_streaming(CompressionType type, const Bytes& input, std::size_t window_size,
                       const std::function<std::size_t()>& next_chunk) {
    Bytes window(window_size);
    StreamEncoder encoder(type, window, shared_workspace());
    Bytes out(encoder.output_bound());
    Bytes stream;
    std::size_t read = 0;
    while (read < input.size()) {
        const std::span<std::uint8_t> space = encoder.space();
        const std::size_t n = std::min({next_chunk(), space.size(), input.size() - read});
        std::copy_n(input.begin() + static_cast<long>(read), n, space.begin());
        encoder.commit(n);
        read += n;
        const std::size_t written = encoder.encode_ready(out);
        stream.insert(stream.end(), out.begin(), out.begin() + static_cast<long>(written));
    }
    const std::size_t written = encoder.finish(out);
    stream.insert(stream.end(), out.begin(), out.begin() + static_cast<long>(written));
    return stream;
}

std::function<std::size_t()> fixed(std::size_t size) {
    return [size] { return size; };
}

std::function<std::size_t()> random_sizes(std::uint64_t seed, std::size_t most) {
    auto rng = std::make_shared<std::mt19937_64>(seed);
    return [rng, most] { return std::uniform_int_distribution<std::size_t>(1, most)(*rng); };
}

const std::size_t chunk_sizes[] = {1, 2, 3, 7, 125, 4095, 4096, 4097, 65535, 65536, 65537};

// Random streams over alphabets from two values (long runs and copies
// everywhere) to all 256 (mostly literals), and real files.
std::vector<std::pair<std::string, Bytes>> stream_inputs(bool with_corpus) {
    auto inputs = adversarial_inputs(16 * 1024);
    inputs.emplace_back("random_2", random_bytes(300000, 2, 21));
    inputs.emplace_back("random_16", random_bytes(200000, 16, 22));
    inputs.emplace_back("random_256", random_bytes(200000, 256, 23));
    if (with_corpus) {
        for (const auto& file : corpus_files()) {
            Bytes data = *read_file(file);
#ifdef KORVEX_UNDER_ASAN
            data.resize(std::min<std::size_t>(data.size(), 1200 * 1024));
#endif
            inputs.emplace_back(file.filename().string(), std::move(data));
        }
    }
    return inputs;
}

// The default window, which real files cross a few times, fed in pieces of
// every size around the literal run, the windows, the longest fill and the
// pages a program reads in, and in random ones.
TEST(StreamEncoder, MatchesWholeInputForEveryChunkSize) {
    for (const auto& [name, input] : stream_inputs(true)) {
        for (CompressionType type : {type1, type2}) {
            const Bytes expected = encode(type, input);
            for (std::size_t chunk : chunk_sizes) {
                ASSERT_EQ(encode_streaming(type, input, default_stream_window, fixed(chunk)), expected)
                    << name << " type " << int(type) << " chunks of " << chunk;
            }
            ASSERT_EQ(encode_streaming(type, input, default_stream_window, random_sizes(input.size(), 70000)),
                      expected)
                << name << " type " << int(type) << " random chunks";
        }
    }
}

// Small windows slide every few positions, so blocks end on and beside
// every kind of token, with literals pending and fills running into the
// look-ahead, and after every kind of start.
TEST(StreamEncoder, MatchesWholeInputWithSmallBlocks) {
    struct BlockCase {
        std::size_t block;
        std::size_t input_size;  // tiny blocks slide once per position or so: short inputs
    };
    const BlockCase cases[] = {{1, 3000}, {3, 3000}, {7, 6000}, {125, 12000}, {4095, 40000}, {65537, 400000}};
    for (const BlockCase& c : cases) {
        auto inputs = adversarial_inputs(c.input_size);
        inputs.emplace_back("long_fills", concat({random_bytes(c.input_size / 4, 256, 1), repeat(7, 70000),
                                                  repeat(8, 65535), random_bytes(200, 3, 2), bytes("xyz")}));
        for (const auto& [name, input] : inputs) {
            for (CompressionType type : {type1, type2}) {
                ASSERT_EQ(encode_streaming(type, input, stream_window_size(c.block),
                                           random_sizes(c.block, 2 * c.block + 5000)),
                          encode(type, input))
                    << name << " type " << int(type) << " blocks of " << c.block;
            }
        }
    }
}

// A random block of no zero byte, over and over: each repeat's best copy
// lies exactly the block's length back, the far end of type 2's window,
// which blocks far shorter than the history keep only if the window keeps
// all of it at every move.
TEST(StreamEncoder, SmallBlocksKeepTheWholeHistory) {
    Bytes block = random_bytes(4096, 255, 31);
    for (std::uint8_t& b : block) {
        ++b;
    }
    Bytes input;
    for (int i = 0; i < 24; ++i) {
        input.insert(input.end(), block.begin(), block.end());
    }
    for (std::size_t size : {std::size_t{1}, std::size_t{17}}) {
        for (CompressionType type : {type1, type2}) {
            ASSERT_EQ(
                encode_streaming(type, input, stream_window_size(size), random_sizes(size, 2 * size + 5000)),
                encode(type, input))
                << "type " << int(type) << " blocks of " << size;
        }
    }
}

// Fills the encoder's space with the input's next bytes from `read` on;
// true once the input is all read.
bool read_into(StreamEncoder& encoder, const Bytes& input, std::size_t& read) {
    const std::span<std::uint8_t> space = encoder.space();
    const std::size_t n = std::min(space.size(), input.size() - read);
    std::copy_n(input.begin() + static_cast<long>(read), n, space.begin());
    encoder.commit(n);
    read += n;
    return read == input.size();
}

// A caller that encodes each block's range itself, as a parallel encoder
// does: here in two ranges split at a point of its own, the second one
// taking the parse on from where the first stopped.
TEST(StreamEncoder, BlocksEncodedInRangesOfTheCallersOwn) {
    const Bytes input =
        concat({random_bytes(150000, 16, 31), repeat(5, 70000), random_bytes(90000, 256, 32)});
    for (CompressionType type : {type1, type2}) {
        Bytes window(stream_window_size(40000));
        StreamEncoder encoder(type, window, shared_workspace());
        Bytes out(encoder.output_bound());
        Bytes stream;
        std::size_t read = 0;
        for (bool ended = false; !ended;) {
            ended = read_into(encoder, input, read);
            const std::optional<StreamBlock> block = encoder.next_block(ended);
            if (!block) {
                continue;
            }
            ParsePoint point = block->point;
            const std::size_t middle = point.pos + (block->stop - point.pos) / 3;
            for (std::size_t stop : {middle, block->stop}) {
                const std::size_t written =
                    encode_range(type, block->window, block->final, stop, point, out, shared_workspace());
                stream.insert(stream.end(), out.begin(), out.begin() + static_cast<long>(written));
            }
            encoder.block_encoded(*block, point);
        }
        EXPECT_FALSE(encoder.next_block(true).has_value());
        ASSERT_EQ(stream, encode(type, input)) << "type " << int(type);
    }
}

// A caller that reads the next input while a block is encoded, as the
// tool on several threads does: each full window is handed over to the
// other one, then filled again, and only then is the block before parsed
// from the old window. Blocks below a cache line, of one, and beside it.
TEST(StreamEncoder, BlocksHandedOverToAnotherWindow) {
    auto inputs = adversarial_inputs(200000);
    inputs.emplace_back("long_fills", concat({random_bytes(50000, 256, 81), repeat(7, 70000),
                                              repeat(8, 65535), random_bytes(200, 3, 82), bytes("xyz")}));
    for (const std::size_t block : {std::size_t{1}, std::size_t{63}, stream_move_unit, std::size_t{65},
                                    std::size_t{5000}, std::size_t{1} << 16}) {
        const std::size_t size = block < 100 ? 6000 : 200000;
        for (const auto& [name, whole] : inputs) {
            const Bytes input(whole.begin(), whole.begin() + static_cast<long>(std::min(size, whole.size())));
            for (CompressionType type : {type1, type2}) {
                Bytes windows[2] = {Bytes(stream_window_size(block)), Bytes(stream_window_size(block))};
                StreamEncoder encoder(type, windows[0], shared_workspace());
                Bytes out(encoder.output_bound());
                Bytes stream;
                const auto add = [&](std::size_t written) {
                    stream.insert(stream.end(), out.begin(), out.begin() + static_cast<long>(written));
                };
                std::size_t read = 0;
                std::size_t next = 1;
                std::optional<StreamBlock> handed;
                for (bool ended = false; !ended;) {
                    ended = read_into(encoder, input, read);
                    if (ended || encoder.space().empty()) {
                        if (handed) {
                            ParsePoint point = handed->point;
                            add(encode_range(type, handed->window, handed->final, handed->stop, point, out,
                                             shared_workspace()));
                            encoder.block_encoded(*handed, point);
                            handed.reset();
                        }
                        if (!ended) {
                            handed = encoder.hand_over(windows[next]);
                            ASSERT_TRUE(handed.has_value()) << name << " blocks of " << block;
                            ASSERT_FALSE(encoder.space().empty());
                            ASSERT_FALSE(encoder.next_block(true).has_value());  // its end is not known yet
                            next ^= 1;
                        }
                    }
                }
                add(encoder.finish(out));
                ASSERT_EQ(stream, encode(type, input))
                    << name << " type " << int(type) << " blocks of " << block;
            }
        }
    }
}

// Every walk budget sends the search down other paths (encoder_test.cpp):
// the per-length index for every search (0), brought up to date over gaps
// of every size (2), or walks alone (the default). Each block starts the
// search afresh from its window, and each path must then choose as it does
// over the whole input. Blocks of 64 KiB, and of three times that and a
// bit, whose windows move by more than the history.
TEST(StreamEncoder, MatchesWholeInputWithEveryWalkBudget) {
    constexpr std::size_t period = std::size_t{1} << 16;
    auto inputs = adversarial_inputs(300000);
    inputs.emplace_back("hard_then_runs",
                        concat({random_bytes(150000, 4, 41), repeat(9, 65535), random_bytes(70000, 2, 42),
                                repeat(3, 200000), random_bytes(120000, 256, 43)}));
    for (std::size_t block : {period, 3 * period + 100}) {
        for (std::uint32_t budget : {MatchFinder::default_walk_budget, 0u, 2u}) {
            shared_workspace().finder.set_walk_budget(budget);
            for (const auto& [name, input] : inputs) {
                for (CompressionType type : {type1, type2}) {
                    ASSERT_EQ(encode_streaming(type, input, stream_window_size(block),
                                               random_sizes(block + budget, block + 1000)),
                              encode(type, input))
                        << name << " type " << int(type) << " blocks of " << block << " budget " << budget;
                }
            }
        }
    }
    shared_workspace().finder.set_walk_budget(MatchFinder::default_walk_budget);
}

// A caller that encodes every other block with a workspace of its own: the
// encoder's blocks and the caller's join into the whole input's stream
// whichever workspace parsed each.
TEST(StreamEncoder, BlocksOfTheCallersOwnBetweenItsOwn) {
    const auto other = std::make_unique<EncoderWorkspace>();
    const Bytes input = concat({random_bytes(400000, 8, 51), repeat(1, 70000), random_bytes(300000, 3, 52),
                                random_bytes(200000, 256, 53)});
    for (CompressionType type : {type1, type2}) {
        Bytes window(stream_window_size(std::size_t{1} << 17));
        StreamEncoder encoder(type, window, shared_workspace());
        Bytes out(encoder.output_bound());
        Bytes stream;
        std::size_t read = 0;
        std::size_t blocks = 0;
        for (bool ended = false; !ended;) {
            ended = read_into(encoder, input, read);
            std::size_t written = 0;
            const std::optional<StreamBlock> block = encoder.next_block(ended);
            if (block && blocks++ % 2 == 1) {
                ParsePoint point = block->point;
                written = encode_range(type, block->window, block->final, block->stop, point, out, *other);
                encoder.block_encoded(*block, point);
            } else {
                written = ended ? encoder.finish(out) : encoder.encode_ready(out);
            }
            stream.insert(stream.end(), out.begin(), out.begin() + static_cast<long>(written));
        }
        EXPECT_GE(blocks, 6u);
        ASSERT_EQ(stream, encode(type, input)) << "type " << int(type);
    }
}

// Each move keeps the offset within a cache line that the next input byte
// has in the input, so that a program reading a file into space() reads at
// the file's own alignment; blocks of a line or more, ending beside every
// kind of token.
TEST(StreamEncoder, SpaceKeepsTheInputsOffsetWithinALine) {
    const Bytes input =
        concat({random_bytes(700000, 4, 71), repeat(2, 70000), random_bytes(200000, 256, 72)});
    for (std::size_t block :
         {stream_move_unit, stream_move_unit + 1, std::size_t{5000}, std::size_t{1} << 18}) {
        Bytes window(stream_window_size(block));
        StreamEncoder encoder(type1, window, shared_workspace());
        Bytes out(encoder.output_bound());
        std::size_t read = 0;
        std::size_t moves = 0;
        while (read < input.size()) {
            const std::span<std::uint8_t> space = encoder.space();
            ASSERT_EQ(static_cast<std::size_t>(space.data() - window.data()) % stream_move_unit,
                      read % stream_move_unit)
                << "blocks of " << block << " after " << read << " bytes";
            const std::size_t n = std::min(space.size(), input.size() - read);
            std::copy_n(input.begin() + static_cast<long>(read), n, space.begin());
            encoder.commit(n);
            read += n;
            moves += encoder.encode_ready(out) != 0;
        }
        EXPECT_GE(moves, 2u) << "blocks of " << block;
    }
}

TEST(StreamEncoder, EmptyInputAndCallsAfterTheEnd) {
    Bytes window(stream_window_size(1));
    StreamEncoder encoder(type1, window, shared_workspace());
    Bytes out(encoder.output_bound(), 0xEE);
    EXPECT_EQ(encoder.encode_ready(out), 0u);
    EXPECT_EQ(encoder.finish(out), 0u);
    EXPECT_TRUE(encoder.space().empty());
    EXPECT_EQ(encoder.finish(out), 0u);
    EXPECT_EQ(out, Bytes(out.size(), 0xEE));
}

TEST(StreamEncoder, RefusesOutputBelowBoundAndClampsCommits) {
    // A block of 100 positions: the first one's encoding makes at least that much space.
    const Bytes input = random_bytes(stream_window_size(100) + 10, 4, 9);
    Bytes window(stream_window_size(100));
    StreamEncoder encoder(type2, window, shared_workspace());
    std::copy_n(input.begin(), window.size(), encoder.space().begin());
    encoder.commit(window.size() + 100);  // more than there is room for
    EXPECT_TRUE(encoder.space().empty());

    Bytes small(encoder.output_bound() - 1, 0xEE);
    EXPECT_EQ(encoder.encode_ready(small), 0u);
    EXPECT_EQ(encoder.finish(small), 0u);
    EXPECT_EQ(small, Bytes(small.size(), 0xEE));

    // The refused calls changed nothing: the stream is still the whole one.
    Bytes out(encoder.output_bound());
    Bytes stream;
    std::size_t n = encoder.encode_ready(out);
    stream.insert(stream.end(), out.begin(), out.begin() + static_cast<long>(n));
    const std::span<std::uint8_t> space = encoder.space();
    ASSERT_GE(space.size(), 10u);
    std::copy_n(input.end() - 10, 10, space.begin());
    encoder.commit(10);
    n = encoder.finish(out);
    stream.insert(stream.end(), out.begin(), out.begin() + static_cast<long>(n));
    EXPECT_EQ(stream, encode(type2, input));
}

}  // namespace
}  // namespace korvex::test
