// Bytes to token stream: one greedy pass that, at every position, weighs a
// fill of the run starting there against the longest earlier copy.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "format.h"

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

}  // namespace korvex
