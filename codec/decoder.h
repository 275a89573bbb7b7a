// Token stream to bytes.
#pragma once

#include <cstdint>
#include <span>

#include "format.h"

namespace korvex {

// Decodes the token stream `stream` (a compressed file less its header) into
// `output`, whose size is the header's uncompressed size and whose bytes the
// caller has set to zero. Decoding stops at an end token, at the end of the
// stream, or when the output is full; bytes never produced stay zero.
//
// Any input is safe: a damaged token that runs past the end of the stream or
// of the output is clipped to what both hold (a fill or copy whose parameter
// bytes are missing produces nothing), and decoding stops after it. Nothing
// outside the two spans is ever read or written.
void decode_stream(CompressionType type, std::span<const std::uint8_t> stream,
                   std::span<std::uint8_t> output);

}  // namespace korvex
