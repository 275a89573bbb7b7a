// Token stream to bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "format.h"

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

}  // namespace korvex
