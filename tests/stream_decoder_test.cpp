// The piecewise decoder against decode_stream: the same bytes and the same
// result for every way of cutting the stream into chunks and the output into
// blocks, on encoded files, crafted and random streams, damaged ones included.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <random>

#include "codec/decoder.h"
#include "lib/stream.h"
#include "tests/adversarial.h"
#include "tests/reference_encoder.h"
#include "tests/test_util.h"

namespace korvex::test {
namespace {

struct Decoded {
    Bytes output;
    DecodeResult result;
};

Decoded decode_whole(CompressionType type, const Bytes& stream, std::size_t output_size) {
    Decoded d{Bytes(output_size, 0), {}};
    d.result = decode_stream(type, stream, d.output);
    return d;
}

// Runs the caller's loop: chunks of the sizes `next_chunk` gives, blocks of
// `block_size`, every block appended as it comes and the tail never produced
// as zeros. Checks on the way that each output lies in the window, and that
// the decoder said done in the call that used the stream's last needed byte,
// so that a caller reads no further, and that a block's output stays in the
// window, each step's after the last one's, until the block is full, so that
// a caller may write whole blocks.
//
// With several windows, each full block moves decoding on to the next one,
// taken in turn. They start as garbage, so that only the history
// move_window carries makes the bytes right, and a window left behind must
// be as it was when its turn comes again, so that its block can be written
// meanwhile.
Decoded decode_piecewise(CompressionType type, const Bytes& stream, std::size_t output_size,
                         std::size_t block_size, const std::function<std::size_t()>& next_chunk,
                         std::size_t window_count = 1) {
    StreamDecoder decoder = start_decode(type, output_size);
    std::vector<Bytes> windows(window_count, Bytes(decode_window_size(block_size), 0xA5));
    std::vector<Bytes> left_behind(window_count);
    std::size_t current = 0;
    Decoded d;
    d.output.reserve(output_size);
    std::size_t given = 0;  // stream bytes handed to the decoder, in whole chunks
    std::size_t given_before_last = 0;
    bool done_at_finish = false;
    const std::uint8_t* block_start = nullptr;  // where the block's output begins, once it has some
    const std::uint8_t* block_end = nullptr;
    const auto expect_block_kept = [&] {
        const auto kept = static_cast<std::size_t>(block_end - block_start);
        ASSERT_LE(kept, d.output.size());
        EXPECT_TRUE(std::equal(block_start, block_end, d.output.end() - static_cast<std::ptrdiff_t>(kept)))
            << "a block's earlier output changed before the block was full";
    };
    for (DecodeStep step{}; !step.done;) {
        const std::size_t n = std::min(next_chunk(), stream.size() - given);
        std::span<const std::uint8_t> chunk(stream.data() + given, n);
        given_before_last = given;
        given += n;
        const bool at_end = chunk.empty();
        do {
            Bytes& window = windows[current];
            const std::uint8_t* const window_end = window.data() + window.size();
            done_at_finish = at_end;
            step = at_end ? finish_decode(decoder, window) : decode_some(decoder, chunk, window);
            EXPECT_TRUE(step.output.empty() ||
                        (step.output.data() >= window.data() &&
                         step.output.data() + step.output.size() <= window.data() + window.size()));
            EXPECT_LE(step.consumed, chunk.size());
            d.output.insert(d.output.end(), step.output.begin(), step.output.end());
            if (!step.output.empty()) {
                if (block_start == nullptr) {
                    block_start = step.output.data();
                } else {
                    EXPECT_EQ(step.output.data(), block_end)
                        << "a step's output does not follow the last one's";
                }
                block_end = step.output.data() + step.output.size();
            }
            if (block_start != nullptr && (step.done || block_end == window_end)) {
                expect_block_kept();
                block_start = block_end = nullptr;
                if (!step.done && window_count > 1) {
                    left_behind[current] = window;
                    const std::size_t next = (current + 1) % window_count;
                    if (!left_behind[next].empty()) {
                        EXPECT_TRUE(windows[next] == left_behind[next]) << "a window left behind changed";
                    }
                    move_window(decoder, window, windows[next]);
                    current = next;
                }
            }
            chunk = chunk.subspan(step.consumed);
        } while (!step.done && (!chunk.empty() || !step.output.empty()));
    }
    d.result = decode_result(decoder);
    EXPECT_EQ(d.output.size(), d.result.produced);
    if (done_at_finish) {
        EXPECT_EQ(d.result.stream_used, stream.size());
    } else {
        EXPECT_TRUE(given_before_last < d.result.stream_used || d.result.stream_used == 0)
            << "done came a chunk late, after " << given_before_last << " bytes";
    }
    d.output.resize(output_size, 0);
    return d;
}

std::function<std::size_t()> fixed(std::size_t n) {
    return [n] { return n; };
}

// Chunk sizes from 1 byte up, small ones often.
std::function<std::size_t()> random_sizes(std::uint64_t seed) {
    auto rng = std::make_shared<std::mt19937_64>(seed);
    return [rng] {
        const std::size_t limit = (*rng)() % 3 == 0 ? 10 : 70000;
        return std::size_t{1 + (*rng)() % limit};
    };
}

void expect_same(CompressionType type, const Bytes& stream, std::size_t output_size, std::size_t block,
                 const std::function<std::size_t()>& chunks, const std::string& what,
                 std::size_t windows = 1) {
    const Decoded whole = decode_whole(type, stream, output_size);
    const Decoded pieces = decode_piecewise(type, stream, output_size, block, chunks, windows);
    ASSERT_EQ(pieces.result, whole.result) << what << ", " << windows << " windows";
    ASSERT_TRUE(pieces.output == whole.output) << what << ", " << windows << " windows";
}

constexpr std::size_t chunk_sizes[] = {1, 2, 3, 7, 125, 4095, 4096, 4097, 65535, 65536, 65537};
// Blocks of a byte or two are left to the shorter streams below: each block
// moves the whole history.
constexpr std::size_t block_sizes[] = {17, 300, 4096, 65536, 1 << 20};

// Whole corpus files and the adversarial inputs, encoded, through every
// listed chunk size and random ones, each paired with a block size and with
// one to three windows.
TEST(StreamDecoder, EncodedFilesDecodeAsWhole) {
    std::vector<std::pair<std::string, Bytes>> inputs = adversarial_inputs(96 * 1024);
    for (const auto& path : corpus_files()) {
        inputs.emplace_back(path.filename().string(), read_file(path).value());
    }
    for (CompressionType type : {type1, type2}) {
        std::size_t b = 0;
        for (const auto& [name, input] : inputs) {
            const Bytes stream = encode(type, input);
            for (std::size_t chunk : chunk_sizes) {
                const std::size_t block = block_sizes[b++ % std::size(block_sizes)];
                expect_same(type, stream, input.size(), block, fixed(chunk),
                            name + " type " + std::to_string(int(type)) + " chunk " + std::to_string(chunk) +
                                " block " + std::to_string(block),
                            1 + b % 3);
            }
            expect_same(type, stream, input.size(), 4096 + b, random_sizes(b), name + " random chunks",
                        1 + b % 2);
        }
    }
}

// Crafted, random and damaged streams, with output sizes at, below and
// beyond what they produce, in random chunks and blocks down to one byte,
// in one window or moving between two or three.
TEST(StreamDecoder, RandomAndDamagedStreamsDecodeAsWhole) {
    std::mt19937_64 rng(12);
    auto pick = [&](std::size_t lo, std::size_t hi) {
        return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
    };
    for (CompressionType type : {type1, type2}) {
        std::vector<std::pair<Bytes, std::size_t>> streams;  // stream, size it decodes to
        for (const CraftedStream& s : crafted_streams(type, 20000)) {
            streams.emplace_back(s.stream, s.produced);
            streams.emplace_back(mutate(s.stream, rng), s.produced);
        }
        add_random_streams(type, 150, rng, streams);
        for (const auto& [stream, natural] : streams) {
            for (std::size_t size : {natural, pick(0, natural), natural + pick(1, 300)}) {
                const std::size_t block = pick(0, 2) == 0 ? pick(1, 16) : pick(1, 9000);
                // A listed chunk size, one to three bytes, or random sizes.
                const std::size_t way = pick(0, 3);
                const auto chunks = way == 0   ? fixed(chunk_sizes[pick(0, std::size(chunk_sizes) - 1)])
                                    : way == 1 ? fixed(pick(1, 3))
                                               : random_sizes(rng());
                expect_same(type, stream, size, block, chunks,
                            "type " + std::to_string(int(type)) + " stream " + hex(stream).substr(0, 90) +
                                " size " + std::to_string(size) + " block " + std::to_string(block),
                            pick(1, 3));
            }
        }
    }
}

// A token that the chunks cut at every byte, or whose output the blocks cut,
// resumes where it stopped; cut by the stream's end it is clipped as whole
// decoding clips it.
TEST(StreamDecoder, TokensCutByChunksAndBlocks) {
    const Bytes history = concat({bytes({125}), random_bytes(125, 256, 9)});
    const std::vector<Bytes> tokens = {
        bytes({3, 'a', 'b', 'c'}),
        bytes({0x7E, 0x10, 'x'}),
        bytes({0x7F, 0x34, 0x12, 'y'}),
        bytes({0xFF, 0x7C}),
        bytes({0x87, 0xFF}),
        bytes({0x7F, 0, 0, 'z'}),
        bytes({0x80, 0x00}),
        bytes({0}),
    };
    for (CompressionType type : {type1, type2}) {
        for (const Bytes& token : tokens) {
            const Bytes stream = concat({history, token, bytes({2, 'e', 'f'})});
            for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
                const Bytes prefix(stream.begin(), stream.begin() + static_cast<long>(cut));
                for (const std::size_t size : {0U, 100U, 127U, 130U, 200U, 5000U}) {
                    for (const std::size_t block : {1U, 3U, 128U}) {
                        for (const std::size_t windows : {1U, 2U}) {
                            expect_same(type, prefix, size, block, fixed(1),
                                        "token " + hex(token) + " cut " + std::to_string(cut) + " size " +
                                            std::to_string(size) + " block " + std::to_string(block),
                                        windows);
                        }
                    }
                }
            }
        }
    }
}

// Decoding that moves its history to another buffer after random steps, in
// the middle of blocks, into buffers of garbage, overlapping the window it
// leaves among them, gives the bytes and the result of decode_stream.
TEST(StreamDecoder, MovingTheHistoryAtAnyStepKeepsTheBytes) {
    std::mt19937_64 rng(31);
    auto pick = [&](std::size_t lo, std::size_t hi) {
        return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
    };
    for (CompressionType type : {type1, type2}) {
        std::vector<std::pair<Bytes, std::size_t>> streams;
        for (const auto& [name, input] : adversarial_inputs(40000)) {
            streams.emplace_back(encode(type, input), input.size());
        }
        add_random_streams(type, 40, rng, streams);
        for (const auto& [stream, size] : streams) {
            std::vector<Bytes> buffers;
            for (int i = 0; i < 3; ++i) {
                buffers.emplace_back(pick(min_decode_window + 100, 3 * max_window), std::uint8_t(0xA5));
            }
            std::size_t current = 0;
            std::span<std::uint8_t> window = buffers[0];
            StreamDecoder decoder = start_decode(type, size);
            Bytes output;
            std::size_t given = 0;
            for (DecodeStep step{}; !step.done;) {
                const std::size_t n = std::min(pick(1, 3000), stream.size() - given);
                std::span<const std::uint8_t> chunk(stream.data() + given, n);
                given += n;
                do {
                    step = n == 0 ? finish_decode(decoder, window) : decode_some(decoder, chunk, window);
                    output.insert(output.end(), step.output.begin(), step.output.end());
                    chunk = chunk.subspan(step.consumed);
                    if (!step.output.empty() && pick(0, 2) == 0) {
                        // The output ends where the step's does; the next
                        // buffer, or the same one at an offset.
                        const std::span<const std::uint8_t> from(window.data(),
                                                                 step.output.data() + step.output.size());
                        if (pick(0, 1) == 0) {
                            current = (current + 1) % buffers.size();
                            window = buffers[current];
                        } else {
                            window = std::span(buffers[current]).subspan(pick(0, 100));
                        }
                        move_history(decoder, from, window);
                    }
                } while (!step.done && (!chunk.empty() || !step.output.empty()));
            }
            output.resize(size, 0);
            const Decoded whole = decode_whole(type, stream, size);
            ASSERT_EQ(decode_result(decoder), whole.result) << hex(stream).substr(0, 90);
            ASSERT_TRUE(output == whole.output) << hex(stream).substr(0, 90);
        }
    }
}

TEST(StreamDecoder, WindowTooSmallDecodesNothing) {
    const Bytes stream = bytes({2, 'a', 'b'});
    StreamDecoder decoder = start_decode(type1, 2);
    Bytes window(min_decode_window - 1);
    const DecodeStep step = decode_some(decoder, stream, window);
    EXPECT_TRUE(step.done);
    EXPECT_EQ(step.consumed, 0u);
    EXPECT_TRUE(step.output.empty());

    // The smallest window works.
    const Decoded d = decode_piecewise(type1, stream, 2, 1, fixed(1));
    EXPECT_EQ(d.output, bytes("ab"));
}

// With several windows, a block handed out must stay as it is until the
// other windows have each been handed out once more, since the writer of -d
// may still be writing it until then: with W windows each block is checked
// when the (W-1)th one after it comes, and the blocks together must be the
// input. 17 windows are what -d asks for, fewer what it runs on where no
// more can be had.
TEST(StreamDecompressor, BlockHandedOutStaysWhileTheOtherWindowsFill) {
    Bytes input;
    for (std::uint64_t seed = 0; input.size() < (std::size_t{3} << 20); ++seed) {
        input = concat({input, random_bytes(150000, static_cast<unsigned>(4 + seed % 200), seed),
                        repeat(0x5A, seed * 9000)});
    }
    for (const std::size_t windows : {std::size_t{17}, std::size_t{3}, std::size_t{2}}) {
        for (CompressionType type : {type1, type2}) {
            SCOPED_TRACE("type " + std::to_string(int(type)) + ", " + std::to_string(windows) + " windows");
            Bytes file(header_size);
            write_header({type, static_cast<std::uint32_t>(input.size())},
                         std::span(file).first<header_size>());
            const Bytes stream = encode(type, input);
            file.insert(file.end(), stream.begin(), stream.end());

            StreamDecompressor d;
            std::span<const std::uint8_t> chunk(file);
            ASSERT_EQ(d.read_header(chunk), StreamDecompressor::Status::ok);
            ASSERT_TRUE(d.allocate(std::size_t{1} << 16, windows, true));
            ASSERT_EQ(d.windows(), windows);
            std::vector<std::pair<std::span<const std::uint8_t>, Bytes>> blocks;
            Bytes output;
            while (!d.done()) {
                std::span<const std::uint8_t> piece = chunk.first(std::min<std::size_t>(chunk.size(), 65536));
                const std::size_t before = piece.size();
                for (std::span<const std::uint8_t> block;
                     !(block = d.next_output(piece, before == 0)).empty();) {
                    blocks.emplace_back(block, Bytes(block.begin(), block.end()));
                    output.insert(output.end(), block.begin(), block.end());
                    if (blocks.size() >= windows) {
                        const auto& [held, copy] = blocks[blocks.size() - windows];
                        ASSERT_TRUE(std::equal(held.begin(), held.end(), copy.begin(), copy.end()))
                            << "block " << blocks.size() - windows;
                    }
                }
                chunk = chunk.subspan(before - piece.size());
            }
            EXPECT_GT(blocks.size(), 10u);
            EXPECT_EQ(output, input);
        }
    }
}

}  // namespace
}  // namespace korvex::test
