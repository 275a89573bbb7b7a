// Encode then decode must restore any input, and the stream must stay
// within stream_bound.
//
// Input: a type byte, then the data to compress (at most 64 KiB are used).
#include <algorithm>
#include <memory>
#include <vector>

#include "codec/decoder.h"
#include "codec/workspace.h"
#include "fuzz/fuzz_input.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> in(data, size);
    const korvex::CompressionType type = korvex::fuzz::take_type(in);
    in = in.first(std::min<std::size_t>(in.size(), std::size_t{1} << 16));

    static const auto workspace = std::make_unique<korvex::EncoderWorkspace>();
    std::vector<std::uint8_t> stream(korvex::stream_bound(in.size()));
    const std::size_t length = korvex::encode_stream(type, in, stream, *workspace);
    if (length > stream.size()) {
        __builtin_trap();
    }
    stream.resize(length);

    std::vector<std::uint8_t> restored(in.size(), 0);
    korvex::decode_stream(type, stream, restored);
    if (!std::equal(restored.begin(), restored.end(), in.begin(), in.end())) {
        __builtin_trap();
    }
    return 0;
}
