// The encoder on several threads against one, byte for byte: any thread
// count and any piece size must give the one-thread stream.
//
// Input: a type byte, a byte that picks the thread count (1 to 16) and one
// that picks the piece size (1 byte to 16 KiB), then the data to compress.
// Half the runs join the pieces in the codec alone, parsed last to first
// on one thread, two thirds of those a few positions at a time; the others
// go through the layer that runs the threads.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

#include "codec/parallel_encoder.h"
#include "codec/workspace.h"
#include "fuzz/fuzz_input.h"
#include "lib/parallel.h"

namespace {

std::size_t take_byte(std::span<const std::uint8_t>& in) {
    const std::size_t b = in.empty() ? 0 : in.front();
    in = in.subspan(in.empty() ? 0 : 1);
    return b;
}

std::vector<std::uint8_t> in_pieces(korvex::CompressionType type, std::span<const std::uint8_t> input,
                                    std::size_t piece, std::size_t step,
                                    korvex::EncoderWorkspace& workspace) {
    using namespace korvex;
    const std::size_t count = std::max<std::size_t>(1, (input.size() + piece - 1) / piece);
    std::vector<std::uint8_t> scratch(piece_bound(piece));
    std::vector<std::vector<std::uint8_t>> tokens(count);
    std::vector<Piece> pieces(count);
    static const auto join_workspace = std::make_unique<EncoderWorkspace>();
    for (std::size_t k = count; k-- > 0;) {
        const std::size_t begin = k * piece;
        pieces[k] = encode_piece(type, input, true, {begin, begin}, std::min(input.size(), begin + piece),
                                 scratch, workspace);
        tokens[k].assign(scratch.begin(), scratch.begin() + static_cast<long>(pieces[k].size));
    }
    PieceJoin join(type, input, true, {}, *join_workspace);
    std::vector<std::uint8_t> out(stream_bound(input.size()));
    std::size_t n = 0;
    for (std::size_t k = 0; k < count; ++k) {
        // Each step stops short of the piece's end unless it meets it.
        do {
            const std::size_t before = join.point().pos;
            n += join.add(pieces[k], tokens[k], std::span(out).subspan(n), scratch,
                          step == 0 ? SIZE_MAX : before + step);
            if (join.point().pos == before && before < pieces[k].stop) {
                __builtin_trap();  // a step that went nowhere
            }
        } while (join.point().pos < pieces[k].stop);
    }
    out.resize(n);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> in(data, size);
    const bool threaded = !in.empty() && (in.front() & 2) != 0;
    const korvex::CompressionType type = korvex::fuzz::take_type(in);
    const unsigned threads = 1 + static_cast<unsigned>(take_byte(in) % 16);
    // Sizes from one byte to 16 KiB, the small ones most often. Each piece
    // starts the search afresh, so inputs are cut to 64 pieces to keep runs
    // fast.
    const std::size_t p = take_byte(in);
    const std::size_t piece = 1 + p * p / 4;
    in = in.first(std::min<std::size_t>({in.size(), 64 * piece, std::size_t{64} << 10}));

    static const auto workspace = std::make_unique<korvex::EncoderWorkspace>();
    std::vector<std::uint8_t> expected(korvex::stream_bound(in.size()));
    expected.resize(korvex::encode_stream(type, in, expected, *workspace));

    std::vector<std::uint8_t> got;
    if (threaded) {
        got.resize(korvex::stream_bound(in.size()));
        got.resize(korvex::encode_stream_parallel(type, in, got, threads, piece).value_or(0));
    } else {
        got = in_pieces(type, in, piece, p % 3 == 0 ? 0 : 1 + p % 61 * 5, *workspace);
    }
    if (got != expected) {
        __builtin_trap();
    }
    return 0;
}
