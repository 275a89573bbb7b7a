// Compiled against the earlier revision's codec, whose namespace the build
// renames, so that its symbols and this tree's stay apart.
#include "baseline_encoder.h"

#include <memory>

#include "codec/workspace.h"

namespace bench_baseline {

std::size_t encode(int type, std::span<const std::uint8_t> input, std::span<std::uint8_t> output) {
    static const auto workspace = std::make_unique<korvex::EncoderWorkspace>();
    return korvex::encode_stream(type == 2 ? korvex::CompressionType::type2 : korvex::CompressionType::type1,
                                 input, output, *workspace);
}

}  // namespace bench_baseline
