// The C interface's checked decompress on arbitrary files: into a buffer of
// garbage it must write exactly what the plain reference decoder produces
// (the unproduced tail as zeros), and report the findings that the
// reference's stopping point implies. A file it refuses must leave the
// buffer untouched.
//
// Input: the whole file, header included; sizes above 64 KiB are cut down so
// that a run stays fast.
#include <cstring>
#include <vector>

#include "lib/korvex.h"
#include "tests/reference_encoder.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::uint8_t> file(data, data + size);
    if (file.size() >= 5) {
        file[3] = 0;
        file[4] = 0;
    }
    std::uint32_t expected_size = 0;
    const bool is_korvex = korvex_uncompressed_size(file.data(), file.size(), &expected_size) == KORVEX_OK;
    // Exactly the header's size, so that a byte written past it is caught.
    std::vector<std::uint8_t> output(expected_size, 0xA5);
    std::size_t output_size = 0;
    unsigned findings = 0;
    const int rc =
        korvex_decompress(file.data(), file.size(), output.data(), output.size(), &output_size, &findings);
    if (!is_korvex) {
        for (const std::uint8_t b : output) {
            if (b != 0xA5) {
                __builtin_trap();
            }
        }
        if (rc != KORVEX_ERROR_NOT_KORVEX) {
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
    if (rc != KORVEX_OK || output_size != expected_size || output != reference.output ||
        findings != expected_findings) {
        __builtin_trap();
    }
    return 0;
}
