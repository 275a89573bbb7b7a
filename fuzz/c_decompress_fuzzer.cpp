// The C interface's checked decompress on arbitrary files and capacities:
// into a buffer filled with a pattern, it must write exactly what the plain
// reference decoder produces (the unproduced tail as zeros) and nothing past
// the size it reports, and report the findings that the reference's stopping
// point implies. A call it refuses (not a file, a capacity below the size)
// must leave the whole buffer as it was.
//
// Input: a byte that picks the capacity against the header's size, then the
// whole file, header included; sizes above 64 KiB are cut down so that a run
// stays fast. The capacity byte's low two bits pick the size itself, one to
// 64 bytes below it, one to 64 above, or a fraction of it from 0 to about
// four times; the other six bits say how far.
#include <algorithm>
#include <vector>

#include <korvex/korvex.h>

#include "tests/reference_encoder.h"

namespace {

// Bytes past the capacity, checked as the rest: a write there is the call's
// fault even though the sanitizer cannot see it inside the allocation.
constexpr std::size_t guard = 64;

// Not a constant, so that a stray fill with one byte is seen.
std::uint8_t pattern(std::size_t i) { return static_cast<std::uint8_t>(i * 167 + 0x5B); }

bool untouched(const std::vector<std::uint8_t>& buffer, std::size_t from) {
    for (std::size_t i = from; i < buffer.size(); ++i) {
        if (buffer[i] != pattern(i)) {
            return false;
        }
    }
    return true;
}

std::size_t pick_capacity(std::uint8_t pick, std::size_t size) {
    const std::size_t far = pick >> 2;
    switch (pick & 3) {
        case 0:
            return size;
        case 1:
            return size - std::min(size, 1 + far);
        case 2:
            return size + 1 + far;
        default:
            return size * far / 16;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) {
        return 0;
    }
    const std::uint8_t pick = data[0];
    std::vector<std::uint8_t> file(data + 1, data + size);
    if (file.size() >= 5) {
        file[3] = 0;
        file[4] = 0;
    }
    std::uint32_t expected_size = 0;
    const bool is_korvex = korvex_uncompressed_size(file.data(), file.size(), &expected_size) == KORVEX_OK;
    const std::size_t capacity = pick_capacity(pick, expected_size);
    std::vector<std::uint8_t> output(capacity + guard);
    for (std::size_t i = 0; i < output.size(); ++i) {
        output[i] = pattern(i);
    }
    std::size_t output_size = 12345;
    unsigned findings = 12345;
    const int rc =
        korvex_decompress(file.data(), file.size(), output.data(), capacity, &output_size, &findings);
    if (!is_korvex || capacity < expected_size) {
        const int refusal = !is_korvex ? KORVEX_ERROR_NOT_KORVEX : KORVEX_ERROR_DST_TOO_SMALL;
        if (rc != refusal || output_size != 0 || findings != 0 || !untouched(output, 0)) {
            __builtin_trap();
        }
        return 0;
    }

    const auto type = static_cast<korvex::CompressionType>(file[0]);
    const std::vector<std::uint8_t> stream(file.begin() + 5, file.end());
    const korvex::test::ReferenceDecoded reference =
        korvex::test::reference_decode_result(type, stream, expected_size);
    unsigned expected_findings = 0;
    if (reference.result.produced < expected_size) {
        expected_findings |= KORVEX_FOUND_ENDED_EARLY;
    }
    if (reference.result.stream_used < stream.size()) {
        expected_findings |= KORVEX_FOUND_TRAILING_BYTES;
    }
    if (reference.result.clipped) {
        expected_findings |= KORVEX_FOUND_CUT_TOKEN;
    }
    if (rc != KORVEX_OK || output_size != expected_size || findings != expected_findings ||
        !std::equal(reference.output.begin(), reference.output.end(), output.begin()) ||
        !untouched(output, expected_size)) {
        __builtin_trap();
    }
    return 0;
}
