// The product encoder against the exhaustive reference encoder, byte for
// byte: any faster search must make the same choice at every position.
//
// Input: a type byte, whose next bits also pick the search's walk budget
// (so that the per-length index and the switching between it and the chains
// are fuzzed too, not only on inputs long enough to need them), then the data
// to compress. The reference tries every distance at every position, so
// inputs are cut to 4 KiB to keep runs fast.
#include <algorithm>
#include <memory>
#include <vector>

#include "codec/workspace.h"
#include "fuzz/fuzz_input.h"
#include "tests/reference_encoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> in(data, size);
    const std::uint8_t mode = in.empty() ? 0 : in.front();
    const korvex::CompressionType type = korvex::fuzz::take_type(in);
    // Small budgets cut walks after a few steps, where some nearer sources
    // have been seen and some not.
    static constexpr std::uint32_t budgets[8] = {
        korvex::MatchFinder::default_walk_budget, 0, 1, 3, 5, 7, 12, 20};
    in = in.first(std::min<std::size_t>(in.size(), 4096));
    const std::vector<std::uint8_t> input(in.begin(), in.end());

    static const auto workspace = std::make_unique<korvex::EncoderWorkspace>();
    workspace->finder.set_walk_budget(budgets[(mode >> 1) & 7]);
    std::vector<std::uint8_t> stream(korvex::stream_bound(input.size()));
    stream.resize(korvex::encode_stream(type, input, stream, *workspace));

    if (stream != korvex::test::reference_encode(type, input)) {
        __builtin_trap();
    }
    return 0;
}
