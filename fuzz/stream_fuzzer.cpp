// The stream encoder against encode_stream, byte for byte, with the chunk
// sizes and the window's block chosen by the fuzzer; and its stream must
// decode to the input, which encode_stream, sharing its parse and search,
// cannot vouch for.
//
// A window holds the look-ahead of the longest fill, about 64 KiB, so only
// inputs longer than that slide it. The input is therefore made from the
// fuzzer's bytes by decoding them as a token stream: a few bytes become
// long fills, copies and literals, which are just what blocks must be cut
// across. What the tokens leave of it is zeros, or noise, on which the
// parse writes literal runs of the largest count.
//
// Input (11 header bytes, then the token stream):
//   byte 0       bit 0 the type; bits 1-3 the search's walk budget; bits
//                4-6 the block, from 1 position to 16 KiB; bit 7 noise
//                after the tokens' bytes
//   bytes 1-2    bits 0-14 the input's size past the window, in 64-byte
//                units, capped for small blocks so that a run stays short;
//                bit 15 noise that repeats every 4096 bytes, which type 2
//                can only copy from the far end of its history
//   bytes 3-10   chunk sizes, used in turn: 1 + b * b * 4 bytes
#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "codec/decoder.h"
#include "codec/stream_encoder.h"
#include "codec/workspace.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t header = 11;
    if (size < header) {
        return 0;
    }
    std::span<const std::uint8_t> in(data, size);
    const std::uint8_t mode = in.front();
    const korvex::CompressionType type = korvex::fuzz::take_type(in);
    static constexpr std::uint32_t budgets[8] = {
        korvex::MatchFinder::default_walk_budget, 0, 1, 3, 5, 7, 12, 20};
    static constexpr std::size_t blocks[8] = {1, 2, 3, 7, 125, 4095, 4097, 16384};
    const std::size_t block = blocks[(mode >> 4) & 7];
    const std::size_t window_size = korvex::stream_window_size(block);
    // Each slide moves the look-ahead and enters the history into the
    // search afresh, which on noise costs more than the rest of the run:
    // with tiny blocks, a thousand slides at most.
    const std::size_t most_extra = std::min<std::size_t>(256 * block + 1024, 1u << 16);
    const std::size_t extra =
        std::min<std::size_t>((std::size_t{in[0]} | std::size_t{in[1] & 0x7Fu} << 8) * 64, most_extra);
    const bool periodic = (in[1] & 0x80) != 0;
    std::array<std::size_t, 8> chunks{};
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        chunks[i] = 1 + std::size_t{in[2 + i]} * in[2 + i] * 4;
    }
    in = in.subspan(header - 1);

    std::vector<std::uint8_t> input(window_size - 64 + extra, 0);
    const std::size_t made = korvex::decode_stream(type, in, input).produced;
    if ((mode & 0x80) != 0) {
        // Seeded by the header's bytes, so that the fuzzer can vary it.
        std::uint32_t x = 0x9E3779B9u;
        for (std::size_t i = 1; i < header; ++i) {
            x = (x ^ data[i]) * 0x01000193u;
        }
        x |= 1;  // never the one state the shifts cannot leave
        for (std::size_t i = made; i < input.size(); ++i) {
            if (periodic && i >= made + korvex::max_window) {
                input[i] = input[i - korvex::max_window];
                continue;
            }
            x ^= x << 13;
            x ^= x >> 17;
            x ^= x << 5;
            input[i] = static_cast<std::uint8_t>(x >> 24);
        }
    }

    static const auto workspace = std::make_unique<korvex::EncoderWorkspace>();
    workspace->finder.set_walk_budget(budgets[(mode >> 1) & 7]);
    std::vector<std::uint8_t> expected(korvex::stream_bound(input.size()));
    expected.resize(korvex::encode_stream(type, input, expected, *workspace));

    std::vector<std::uint8_t> window(window_size);
    korvex::StreamEncoder encoder(type, window, *workspace);
    std::vector<std::uint8_t> out(encoder.output_bound());
    std::vector<std::uint8_t> stream;
    std::size_t read = 0;
    for (std::size_t turn = 0; read < input.size(); ++turn) {
        const std::span<std::uint8_t> space = encoder.space();
        const std::size_t n = std::min({chunks[turn % chunks.size()], space.size(), input.size() - read});
        std::copy_n(input.begin() + static_cast<std::ptrdiff_t>(read), n, space.begin());
        encoder.commit(n);
        read += n;
        const std::size_t written = encoder.encode_ready(out);
        stream.insert(stream.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(written));
    }
    const std::size_t written = encoder.finish(out);
    stream.insert(stream.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(written));

    if (stream != expected) {
        __builtin_trap();
    }
    std::vector<std::uint8_t> restored(input.size(), 0);
    const korvex::DecodeResult result = korvex::decode_stream(type, stream, restored);
    if (restored != input || result.stream_used != stream.size() || result.clipped) {
        __builtin_trap();
    }
    return 0;
}
