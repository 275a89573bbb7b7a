// Splitting a fuzzer's input into the parameters of one codec call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "codec/format.h"

namespace korvex::fuzz {

// Takes the first byte off `data` and turns its lowest bit into a type, so
// that every input is valid and both types get the same share of runs.
inline CompressionType take_type(std::span<const std::uint8_t>& data) {
    const std::uint8_t b = data.empty() ? 0 : data.front();
    data = data.subspan(data.empty() ? 0 : 1);
    return (b & 1) != 0 ? CompressionType::type2 : CompressionType::type1;
}

}  // namespace korvex::fuzz
