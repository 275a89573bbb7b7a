// Token stream to bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "codec/format.h"

namespace korvex {

// Where decoding stopped and why. Before each token the decoder stops when
// the output is full, then when the stream is used up, then at an end token.
struct DecodeResult {
    // Stream bytes consumed up to where decoding stopped, an end token
    // included. A literal clipped at the output's end counts the bytes it
    // produced; a fill or copy clipped there counts its whole token.
    std::size_t stream_used;
    // Output bytes produced; bytes past these are not defined unless pre-zeroed.
    std::size_t produced;
    bool end_token;  // stopped at an end token
    bool clipped;    // the last token was cut short by the stream's end or by the output's end

    bool operator==(const DecodeResult&) const = default;
};

// Decodes the token stream `stream` (a compressed file less its header) into
// `output`, whose size is the header's uncompressed size and whose bytes the
// caller has set to zero. Decoding stops at an end token, at the end of the
// stream, or when the output is full; bytes never produced stay zero.
//
// Any input is safe: a damaged token that runs past the end of the stream or
// of the output is clipped to what both hold (a fill or copy whose parameter
// bytes are missing produces nothing), and decoding stops after it. Nothing
// outside the two spans is ever read or written.
DecodeResult decode_stream(CompressionType type, std::span<const std::uint8_t> stream,
                           std::span<std::uint8_t> output);

// Where and why decode_stream would stop on `stream` with an output of
// `output_size` bytes, found without producing the output: it reads the
// control and parameter bytes only, so that the findings of a decode cost a
// fraction of one. Any input is safe; nothing outside `stream` is read.
DecodeResult walk_stream(CompressionType type, std::span<const std::uint8_t> stream, std::size_t output_size);

// Piecewise decoding: the stream arrives in chunks of any size and the output
// leaves in blocks, and the bytes are exactly decode_stream's. The caller owns
// the state and a window buffer: the history a copy can reach (max_window
// bytes) followed by the block being produced. Nothing else is kept, so a
// file of any size decodes in the window's memory.
//
//   StreamDecoder decoder = start_decode(header.type, header.uncompressed_size);
//   std::vector<std::uint8_t> window(decode_window_size(block_size));
//   for (DecodeStep step{}; !step.done;) {
//       chunk = the stream's next bytes;           // empty at its end
//       const bool at_end = chunk.empty();
//       do {
//           step = at_end ? finish_decode(decoder, window) : decode_some(decoder, chunk, window);
//           write(step.output);
//           chunk = chunk.subspan(step.consumed);
//       } while (!step.done && (!chunk.empty() || !step.output.empty()));
//   }
//   write header.uncompressed_size - decode_result(decoder).produced zero bytes;
//
// A step that fills a block returns it at once, so the loop asks again for as
// long as output comes. Until a block is full its output stays in the window,
// each step's right after the last one's, so a caller may also write it
// whole when it is full (its end is the window's) or decoding is done. Once
// a step says done no more of the stream is needed: decoding stopped at an
// end token, with the output full, or at the stream's end.

// Bytes of window for blocks of `block_size` bytes. Any block of at least one
// byte works. The fast loop runs while 56 bytes of the block and 37 of the
// chunk are left; its wide stores run up to 32 bytes past what it has
// produced but never past the block, so the window needs no slack. The rest
// of each block and chunk goes a token at a time, and every full block moves
// max_window bytes of history, so blocks and chunks of 64 KiB or more keep
// the whole-buffer speed.
constexpr std::size_t decode_window_size(std::size_t block_size) { return max_window + block_size; }
inline constexpr std::size_t min_decode_window = decode_window_size(1);

// The state of one piecewise decode. Its fields belong to the decoder: make
// it with start_decode and read it with decode_result.
struct StreamDecoder {
    CompressionType type;
    std::size_t output_size;  // the header's uncompressed size
    std::size_t produced;     // output bytes produced so far
    std::size_t stream_used;  // stream bytes consumed so far
    std::size_t window_used;  // window bytes holding history and the current block
    // The token being produced across calls: its control byte (0 when
    // between tokens), what it still has to produce, and its fill byte or
    // copy distance.
    std::uint8_t token;
    std::uint8_t fill_value;
    std::size_t token_left;
    std::size_t copy_distance;
    // The bytes of a fill or copy token that a chunk ended inside.
    std::uint8_t partial[4];
    std::size_t partial_size;
    bool done;
    bool end_token;
    bool clipped;
};

StreamDecoder start_decode(CompressionType type, std::size_t output_size);

// What one call did: how much of the chunk it used (the rest must be given
// again), the output it produced (inside the window, kept there until a
// later call starts the next block), and whether decoding has ended.
struct DecodeStep {
    std::size_t consumed;
    std::span<const std::uint8_t> output;
    bool done;
};

// Decodes from `chunk`, the stream's next bytes, into `window`, which must be
// the same buffer of at least min_decode_window bytes on every call (a
// smaller one decodes nothing). A call returns when the chunk is used up, the
// block is full or decoding has ended; with an empty chunk it produces what
// a token begun before still owes, up to a block.
DecodeStep decode_some(StreamDecoder& decoder, std::span<const std::uint8_t> chunk,
                       std::span<std::uint8_t> window);

// Tells the decoder the stream has ended: a token cut short by the end is
// clipped as decode_stream clips it. Produces what a token begun before still
// owes, a block per call, so call it until it says done.
DecodeStep finish_decode(StreamDecoder& decoder, std::span<std::uint8_t> window);

// Between blocks, decoding may go on in another window: after a step whose
// output ended at the window's end (a full block), move_window copies the
// history the next block can reach from `from`, the window used so far, to
// `to`, of at least min_decode_window bytes, which later calls then take.
// The full block stays in `from` as it is, so that it can be written while
// the next one is decoded. Before the first step any window may be taken
// and this does nothing; in the middle of a block it does nothing either,
// and the window must stay the same.
void move_window(StreamDecoder& decoder, std::span<const std::uint8_t> from, std::span<std::uint8_t> to);

// At any point between steps, decoding may go on in another buffer:
// move_history copies the history the next step can reach (the last
// max_window bytes of output, or all of it while it is shorter) from the end
// of `from`, which must end where the output stands, to the start of `to`,
// of at least min_decode_window bytes, which later calls then take. Unlike
// move_window it need not wait for a full block, so that a caller can decode
// straight into buffers of its own and back; the block's output in `from`
// is the caller's to keep or drop. `from` and `to` may overlap. Does nothing
// once decoding is done, or with a `to` too small or a `from` shorter than
// the history.
void move_history(StreamDecoder& decoder, std::span<const std::uint8_t> from, std::span<std::uint8_t> to);

// Where and why decoding stopped, as decode_stream reports it; the figures
// are so far until a step has said done.
DecodeResult decode_result(const StreamDecoder& decoder);

}  // namespace korvex
