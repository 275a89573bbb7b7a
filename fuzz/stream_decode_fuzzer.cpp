// The piecewise decoder against decode_stream on arbitrary bytes, with the
// chunk sizes, the block and the windows chosen by the fuzzer: the same
// output (the tail never produced as zeros), the same result, and every
// consumed byte accounted for.
//
// With more than one window, decoding goes round them as the command line
// does, moving the history to the next window after each full block; the
// window it moves to is first filled with junk, since its bytes need not be
// set, and the block left behind must stay as it was, since it is written
// from there while the next one is decoded.
//
// Input (12 header bytes, then the token stream):
//   byte 0       bit 0 the type; bits 1-7 the block, 1 + b * b * 8 bytes
//   bytes 1-2    the output size, little-endian
//   byte 3       the windows, 1 + b % 3; the junk's first byte, b
//   bytes 4-11   chunk sizes, used in turn: 1 + b * b bytes
#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include "codec/decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t header = 12;
    if (size < header) {
        return 0;
    }
    const korvex::CompressionType type = (data[0] & 1) != 0 ? korvex::CompressionType::type2
                                                            : korvex::CompressionType::type1;
    const std::size_t half = data[0] >> 1;
    const std::size_t block = 1 + half * half * 8;
    const std::size_t output_size = data[1] | std::size_t{data[2]} << 8;
    const std::size_t window_count = 1 + data[3] % 3;
    std::uint8_t junk = data[3];
    const std::span<const std::uint8_t> chunk_bytes(data + 4, 8);
    // Exactly its size, so that a read past the stream's end is caught.
    const std::vector<std::uint8_t> stream(data + header, data + size);

    std::vector<std::uint8_t> whole(output_size, 0);
    const korvex::DecodeResult expected = korvex::decode_stream(type, stream, whole);

    korvex::StreamDecoder decoder = korvex::start_decode(type, output_size);
    // Exactly their size, so that a byte written past a window is caught.
    std::array<std::vector<std::uint8_t>, 3> windows;
    for (std::size_t i = 0; i < window_count; ++i) {
        windows[i].assign(korvex::decode_window_size(block), junk);
    }
    std::size_t current = 0;
    std::vector<std::uint8_t> pieces;
    std::size_t given = 0;
    std::size_t consumed = 0;
    for (korvex::DecodeStep step{}; !step.done;) {
        const std::size_t b = chunk_bytes[given % chunk_bytes.size()];
        const std::size_t n = std::min(1 + b * b, stream.size() - given);
        std::span<const std::uint8_t> chunk(stream.data() + given, n);
        given += n;
        const bool at_end = chunk.empty();
        do {
            std::vector<std::uint8_t>& window = windows[current];
            step = at_end ? korvex::finish_decode(decoder, window)
                          : korvex::decode_some(decoder, chunk, window);
            if (step.consumed > chunk.size() || pieces.size() + step.output.size() > output_size) {
                __builtin_trap();
            }
            pieces.insert(pieces.end(), step.output.begin(), step.output.end());
            consumed += step.consumed;
            chunk = chunk.subspan(step.consumed);
            const bool full = step.output.data() + step.output.size() == window.data() + window.size();
            if (full && !step.output.empty() && window_count > 1) {
                current = (current + 1) % window_count;
                std::vector<std::uint8_t>& next = windows[current];
                std::fill(next.begin(), next.end(), ++junk);
                korvex::move_window(decoder, window, next);
                const std::size_t kept = std::min(pieces.size(), block);
                if (!std::equal(window.end() - static_cast<long>(kept), window.end(),
                                pieces.end() - static_cast<long>(kept))) {
                    __builtin_trap();  // the move touched the block it left
                }
            }
        } while (!step.done && (!chunk.empty() || !step.output.empty()));
    }
    pieces.resize(output_size, 0);
    if (pieces != whole || korvex::decode_result(decoder) != expected || consumed != expected.stream_used) {
        __builtin_trap();
    }
    return 0;
}
