// Encoding an input that arrives in pieces, with exactly the bytes that
// encode_stream writes for the whole of it, in memory of fixed size.
//
// The input goes through a window buffer the caller owns: read into space(),
// commit() what was read, and encode_ready() encodes every position whose
// look-ahead has arrived once the window is full, then moves what later
// positions still need (the type's history, the look-ahead and the pending
// literals) to its front, by whole cache lines (stream_move_unit) where the
// block is as long. finish() encodes the rest at the end of the input.
//
//   StreamEncoder encoder(type, window, workspace);   // window: default_stream_window bytes
//   until the input ends:
//       n = read(encoder.space());  encoder.commit(n);
//       write(output, encoder.encode_ready(output));  // output: encoder.output_bound() bytes
//   write(output, encoder.finish(output));
//
// The file header is the caller's, as with encode_stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "codec/encoder.h"
#include "codec/format.h"

namespace korvex {

// History kept before a block: the largest window of any type.
inline constexpr std::size_t stream_history = max_window;

// The window that encodes `block` positions a time.
constexpr std::size_t stream_window_size(std::size_t block) {
    return stream_history + block + range_lookahead;
}

// A block of 1 MiB makes the work of each block's start (the history's
// entry into the search and the move of the kept tail) too small to measure.
inline constexpr std::size_t default_stream_block = std::size_t{1} << 20;
inline constexpr std::size_t default_stream_window = stream_window_size(default_stream_block);

// A window of a block of at least this many bytes moves by multiples of it:
// a cache line.
inline constexpr std::size_t stream_move_unit = 64;

// The output one encode_ready() or finish() call may need, for a window of
// `window_size` bytes.
constexpr std::size_t stream_output_bound(std::size_t window_size) { return range_bound(window_size); }

// One block's range, as encode_range takes it: a caller may encode it in
// its own way (on several threads) with the same result, and hand the
// point where the parse stopped to block_encoded().
struct StreamBlock {
    std::span<const std::uint8_t> window;
    bool final;
    std::size_t stop;
    ParsePoint point;
};

class StreamEncoder {
public:
    // `window` must hold at least stream_window_size(1) bytes; it and the
    // workspace are borrowed for the encoder's life.
    StreamEncoder(CompressionType type, std::span<std::uint8_t> window, EncoderWorkspace& workspace)
        : type_(type), window_(window), workspace_(&workspace) {}

    // Where the next input bytes go; empty only once the window is full, or
    // after finish().
    std::span<std::uint8_t> space() const {
        return finished_ ? std::span<std::uint8_t>() : window_.subspan(fill_);
    }

    // Takes the first `count` bytes of space() as the next input (at most
    // its size).
    void commit(std::size_t count);

    // The output either call below may write.
    std::size_t output_bound() const { return stream_output_bound(window_.size()); }

    // When the window is full: encodes all the positions with their
    // look-ahead, writes their tokens to `output` and returns their count,
    // and makes space(). Otherwise, or with `output` below output_bound(),
    // returns 0 and does nothing.
    std::size_t encode_ready(std::span<std::uint8_t> output);

    // Encodes the rest of the input, flushing the pending literals, and
    // returns the count of bytes written; later calls write nothing. Returns
    // 0 and does nothing with `output` below output_bound().
    std::size_t finish(std::span<std::uint8_t> output);

    // The block encode_ready() (`input_ended` false) or finish() (true)
    // would encode now, if any.
    std::optional<StreamBlock> next_block(bool input_ended) const;

    // Carries on from `end`, where the parse of next_block()'s range stopped
    // (as encode_range leaves its point), and makes space() again.
    void block_encoded(const StreamBlock& block, ParsePoint end);

    // For a caller that encodes a full window's block while the next input
    // arrives: returns next_block(false) and carries what any end of its
    // parse leaves needed to the front of `next`, a window of the same size
    // that becomes this encoder's, so that space() is there at once. The
    // block's range stays in the old window, which must stay as it is until
    // block_encoded() takes the parse's end; no other block is given
    // before. Nothing, and no change, when the window is not full.
    std::optional<StreamBlock> hand_over(std::span<std::uint8_t> next);

private:
    std::size_t encode_block(bool input_ended, std::span<std::uint8_t> output);

    CompressionType type_;
    std::span<std::uint8_t> window_;
    EncoderWorkspace* workspace_;
    std::size_t fill_ = 0;  // window_[0, fill_) holds input
    ParsePoint point_;      // where the parse stands, in window_
    // After hand_over(): how far the old window's positions moved, until
    // block_encoded() sets point_.
    std::optional<std::size_t> handed_over_;
    bool finished_ = false;
};

}  // namespace korvex
