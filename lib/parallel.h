// The encoder on several threads, with the bytes of one. Unlike the codec,
// this layer owns memory and threads: it allocates the workspaces and the
// pieces' scratch, starts the threads and joins them before it returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "codec/encoder.h"
#include "codec/format.h"

namespace korvex {

// The threads this process may run at once: the CPUs its affinity allows,
// fewer where a CPU quota of its control group allows less time; at least 1.
unsigned available_threads();

// Positions each piece parses when the caller names no size: long enough
// that a piece's start (warming the search, meeting the true parse) costs
// nothing to speak of, short enough that every thread gets several.
std::size_t default_piece_size(std::size_t length, unsigned threads);

// encode_range on up to `threads` threads, the caller's among them, in
// pieces of `piece_size` positions (0: default_piece_size): the same tokens
// and the same `point` after it, for every thread count and piece size.
// Where memory for a thread's workspace and scratch or a thread itself
// cannot be had, it goes on with fewer. Returns the count of bytes written,
// or nothing when not even one thread's memory could be had; 0 with `point`
// unchanged when the terms of encode_range are broken.
std::optional<std::size_t> encode_range_parallel(CompressionType type, std::span<const std::uint8_t> window,
                                                 bool final, std::size_t stop, ParsePoint& point,
                                                 std::span<std::uint8_t> output, unsigned threads,
                                                 std::size_t piece_size = 0);

// encode_stream on up to `threads` threads: the same bytes. `output` must
// hold stream_bound(input.size()) bytes; a smaller one yields 0 and is not
// written. Nothing when not even one thread's memory could be had.
std::optional<std::size_t> encode_stream_parallel(CompressionType type, std::span<const std::uint8_t> input,
                                                  std::span<std::uint8_t> output, unsigned threads,
                                                  std::size_t piece_size = 0);

}  // namespace korvex
