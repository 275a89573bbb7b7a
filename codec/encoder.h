// Bytes to token stream: one greedy pass that, at every position, weighs a
// fill of the run starting there against the longest earlier copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "codec/format.h"

namespace korvex {

// The tables the copy search needs, of fixed size; its layout is private to
// the codec, so callers hold it by pointer. The caller provides it so that
// the encoder never allocates. One workspace serves one call at a time;
// calls with different workspaces may run at once.
struct EncoderWorkspace;

// The bytes and alignment a workspace needs in memory of the caller's own.
std::size_t encoder_workspace_size();
std::size_t encoder_workspace_alignment();

// Starts a workspace in `memory`, which must hold encoder_workspace_size()
// bytes aligned to encoder_workspace_alignment(), and returns it. It needs no
// destruction: freeing the memory ends it.
EncoderWorkspace& make_encoder_workspace(void* memory);

// Encodes `input` as a token stream of `type` into `output` and returns the
// number of bytes written (0 for an empty input). `output` must hold at least
// stream_bound(input.size()) bytes; a smaller one yields 0 and is not
// written. The result is the same for every workspace and every call.
std::size_t encode_stream(CompressionType type, std::span<const std::uint8_t> input,
                          std::span<std::uint8_t> output, EncoderWorkspace& workspace);

// Encoding an input a range of positions at a time, with the bytes of
// encode_stream. A range is parsed in a window of the input: a span that
// holds the range and the bytes around it that its choices read.
//
// A range's tokens are exactly those of the whole input's parse when:
//  - the window holds the type's whole window of history before the range's
//    first position, or starts at the real start of the input, whose zero
//    history the parse then supplies;
//  - it holds range_lookahead bytes after the range's end, or ends at the
//    real end of the input (`final`): the longest fill and copy that start
//    in the range are then measured as in the whole input;
//  - the range starts where the previous one's parse stopped, with the
//    literals that parse left pending (as a ParsePoint, moved with the
//    window when it moves).
// The choice at a position depends on the input alone (the copy search is
// exact whatever its tables held before), so no other state carries over.

// Where a parse stands between ranges, as indexes into the window: the next
// position to encode, and the start of the pending literal run, which is
// `pos` when none is pending and otherwise less than a literal token's
// largest count before it.
struct ParsePoint {
    std::size_t pos = 0;
    std::size_t literal_start = 0;
};

// Bytes a window must hold after a range that does not end the input.
inline constexpr std::size_t range_lookahead = long_fill_max + max_copy_any;

// The output a range of `length` positions needs: its tokens cover at most
// the literals pending before it, the range, and a fill that starts in it
// and runs past its end; 16 bytes are scratch for a wide copy of literals.
constexpr std::size_t range_bound(std::size_t length) {
    return stream_bound(max_literal_run - 1 + length + long_fill_max - 1) + 16;
}

// Encodes the positions from point.pos up to the first token start at or
// after `stop` of `window` (up to a fill's length past stop), writes their
// tokens to `output` and returns their count; `point` moves on to where the
// parse stopped. Pending literals are written when the run reaches the
// largest literal token, or when a `final` window's parse reaches its end.
// Returns 0 and leaves `point` as it was when the call breaks a rule above
// that it can check: stop beyond the window or short of its look-ahead,
// a pending run too long, or `output` below range_bound(stop - point.pos).
std::size_t encode_range(CompressionType type, std::span<const std::uint8_t> window, bool final,
                         std::size_t stop, ParsePoint& point, std::span<std::uint8_t> output,
                         EncoderWorkspace& workspace);

}  // namespace korvex
