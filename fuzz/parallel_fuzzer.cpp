// The encoder on several threads against one, byte for byte: any thread
// count, piece size, policy and walk budget must give the one-thread stream.
//
// Input (5 header bytes, then the data to compress):
//   byte 0   bit 0 the type; bit 1 the path (below); bits 2-4 the search's
//            walk budget; bit 5 windows that start a history before their
//            range rather than at the input's start
//   byte 1   the thread count, 1 to 16
//   byte 2   the piece size, 1 byte to 16 KiB, the small ones most often
//   byte 3   the policy's sizes, shrunk as the unit tests shrink them so
//            that a probe, a stretch and a pause fit inputs of a few KiB
//   byte 4   the ranges the input is encoded in, 2 to 9
// Half the runs go through one ParallelEncoder kept for every range, as the
// command line keeps one for every window: a range after one that ended
// with the parses meeting starts at full speed. The others join the pieces
// in the codec alone, parsed last to first on one thread, two thirds of
// those a few positions at a time.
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
                                    std::size_t piece, std::size_t step, korvex::EncoderWorkspace& workspace,
                                    korvex::EncoderWorkspace& join_workspace) {
    using namespace korvex;
    const std::size_t count = std::max<std::size_t>(1, (input.size() + piece - 1) / piece);
    std::vector<std::uint8_t> scratch(piece_bound(piece));
    std::vector<std::vector<std::uint8_t>> tokens(count);
    std::vector<Piece> pieces(count);
    for (std::size_t k = count; k-- > 0;) {
        const std::size_t begin = k * piece;
        pieces[k] = encode_piece(type, input, true, {begin, begin}, std::min(input.size(), begin + piece),
                                 scratch, workspace);
        tokens[k].assign(scratch.begin(), scratch.begin() + static_cast<long>(pieces[k].size));
    }
    PieceJoin join(type, input, true, {}, join_workspace);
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

// The input in `ranges` ranges on one encoder, each parsed where the last
// one stopped. A window ends at the input's end, so that every range has
// its look-ahead; with `offset`, it starts a type's history before the
// pending literals, as the command line's windows do, so that every index
// into it is shifted.
std::vector<std::uint8_t> in_ranges(korvex::ParallelEncoder& parallel, korvex::CompressionType type,
                                    std::span<const std::uint8_t> input, std::size_t ranges, bool offset,
                                    std::size_t piece) {
    using namespace korvex;
    std::vector<std::uint8_t> out;
    ParsePoint point;
    for (std::size_t r = 1; r <= ranges; ++r) {
        const std::size_t stop = input.size() * r / ranges;
        if (point.pos >= stop) {
            continue;  // a fill or copy of the last range went past this one
        }
        const std::size_t from =
            offset && point.literal_start >= max_window ? point.literal_start - max_window : 0;
        ParsePoint at{point.pos - from, point.literal_start - from};
        std::vector<std::uint8_t> tokens(range_bound(stop - point.pos));
        const std::optional<std::size_t> n =
            parallel.encode_range(type, input.subspan(from), true, stop - from, at, tokens, piece);
        if (!n || at.pos < stop - from) {
            __builtin_trap();  // every range here keeps encode_range's terms
        }
        out.insert(out.end(), tokens.begin(), tokens.begin() + static_cast<long>(*n));
        point = {at.pos + from, at.literal_start + from};
    }
    if (point.pos != input.size() || point.literal_start != input.size()) {
        __builtin_trap();
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> in(data, size);
    const std::uint8_t mode = in.empty() ? 0 : in.front();
    const bool threaded = (mode & 2) != 0;
    const bool offset = (mode & 32) != 0;
    const korvex::CompressionType type = korvex::fuzz::take_type(in);
    static constexpr std::uint32_t budgets[8] = {
        korvex::MatchFinder::default_walk_budget, 0, 1, 3, 5, 7, 12, 20};
    const std::uint32_t budget = budgets[(mode >> 2) & 7];
    const unsigned threads = 1 + static_cast<unsigned>(take_byte(in) % 16);
    // Each piece starts the search afresh, so inputs are cut to 64 pieces
    // to keep runs fast.
    const std::size_t p = take_byte(in);
    const std::size_t piece = 1 + p * p / 4;
    const std::size_t q = take_byte(in);
    korvex::ParallelEncoder::Policy policy;
    policy.probe = std::size_t{16} << (q & 3);
    policy.least_stretch = std::size_t{256} << (q >> 2 & 3);
    policy.most_stretch = policy.least_stretch << (q >> 4 & 3);
    policy.meet_reach = std::size_t{1} << ((q >> 6) * 3);
    policy.walk_budget = budget;
    const std::size_t ranges = 2 + take_byte(in) % 8;
    in = in.first(std::min<std::size_t>({in.size(), 64 * piece, std::size_t{64} << 10}));

    // The one-thread bytes with the search's own budget: the budget changes
    // how the search finds a copy, not which.
    static const auto workspace = std::make_unique<korvex::EncoderWorkspace>();
    std::vector<std::uint8_t> expected(korvex::stream_bound(in.size()));
    expected.resize(korvex::encode_stream(type, in, expected, *workspace));

    std::vector<std::uint8_t> got;
    if (threaded) {
        korvex::ParallelEncoder parallel(threads, policy);
        got = in_ranges(parallel, type, in, ranges, offset, piece);
    } else {
        static const auto piece_workspace = std::make_unique<korvex::EncoderWorkspace>();
        static const auto join_workspace = std::make_unique<korvex::EncoderWorkspace>();
        piece_workspace->finder.set_walk_budget(budget);
        join_workspace->finder.set_walk_budget(budget);
        got = in_pieces(type, in, piece, p % 3 == 0 ? 0 : 1 + p % 61 * 5, *piece_workspace, *join_workspace);
    }
    if (got != expected) {
        __builtin_trap();
    }
    return 0;
}
