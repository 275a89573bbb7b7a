// The encoder of an earlier revision, built beside this one under another
// namespace (KORVEX_BENCH_BASELINE), so that one run times both on the same
// inputs at the same moments.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace bench_baseline {

// The revision's encode_stream for type 1 or 2, with a workspace of its own.
std::size_t encode(int type, std::span<const std::uint8_t> input, std::span<std::uint8_t> output);

}  // namespace bench_baseline
