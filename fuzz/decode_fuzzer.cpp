// The decoder on arbitrary bytes: it must stay inside both buffers (the
// sanitizers watch that) and produce exactly what the plain byte-at-a-time
// reference decoder produces, damaged tokens included, since both clip them,
// and stop where and why it does: the stream used, the bytes produced, the
// end token and the clipping, which the C interface's findings and the
// command line's warnings are made from. The walk that only counts tokens
// must stop at the same place for the same reasons.
//
// Input: a type byte, two bytes of output size (little-endian, so at most
// 64 KiB and a run stays fast), then the token stream.
#include <vector>

#include "codec/decoder.h"
#include "fuzz/fuzz_input.h"
#include "tests/reference_encoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::span<const std::uint8_t> in(data, size);
    const korvex::CompressionType type = korvex::fuzz::take_type(in);
    if (in.size() < 2) {
        return 0;
    }
    const std::size_t output_size = in[0] | std::size_t{in[1]} << 8;
    in = in.subspan(2);

    // Both buffers have exactly their stated size, so that a single byte
    // read or written past either end is caught.
    const std::vector<std::uint8_t> stream(in.begin(), in.end());
    std::vector<std::uint8_t> output(output_size, 0);
    const korvex::DecodeResult result = korvex::decode_stream(type, stream, output);

    const korvex::test::ReferenceDecoded expected =
        korvex::test::reference_decode_result(type, stream, output_size);
    if (output != expected.output || result != expected.result ||
        korvex::walk_stream(type, stream, output_size) != expected.result) {
        __builtin_trap();
    }
    return 0;
}
