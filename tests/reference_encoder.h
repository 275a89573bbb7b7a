// The encoder exactly as the format's greedy parse describes it, with the
// exhaustive copy search over every distance of the window. Slow and plain
// on purpose: it is the yardstick the product encoder is held against.
#pragma once

#include <cstdint>
#include <ostream>
#include <vector>

#include "codec/decoder.h"
#include "codec/encoder.h"
#include "codec/format.h"

namespace korvex {
// How test failures print a DecodeResult.
void PrintTo(const DecodeResult& r, std::ostream* os);
}  // namespace korvex

namespace korvex::test {

inline constexpr auto type1 = CompressionType::type1;
inline constexpr auto type2 = CompressionType::type2;

std::vector<std::uint8_t> reference_encode(CompressionType type, const std::vector<std::uint8_t>& input);

// The plain byte-at-a-time decoder, for comparison with the product's:
// the output (unproduced bytes zero) and where and why it stopped.
struct ReferenceDecoded {
    std::vector<std::uint8_t> output;
    DecodeResult result;
};
ReferenceDecoded reference_decode_result(CompressionType type, const std::vector<std::uint8_t>& stream,
                                         std::size_t output_size);

std::vector<std::uint8_t> reference_decode(CompressionType type, const std::vector<std::uint8_t>& stream,
                                           std::size_t output_size);

// One workspace for the tests of a process, which run one at a time; a test
// that encodes on several threads brings its own.
EncoderWorkspace& shared_workspace();

// The product encoder's stream for `input`, to hold against the reference's.
std::vector<std::uint8_t> encode(CompressionType type, const std::vector<std::uint8_t>& input);

}  // namespace korvex::test
