// What every binding tells its users about a file or a failure, written
// once here: a check of a whole file that writes nothing, and readable
// texts for the findings and the error codes. The check walks the tokens
// without producing their output, so it takes no memory whatever the
// file's size.
#include <korvex/korvex.h>

#include <cstddef>
#include <cstdint>
#include <span>

#include "codec/decoder.h"
#include "codec/format.h"
#include "lib/stream.h"

namespace {

static_assert(KORVEX_FOUND_ENDED_EARLY == korvex::found_ended_early);
static_assert(KORVEX_FOUND_TRAILING_BYTES == korvex::found_trailing_bytes);
static_assert(KORVEX_FOUND_CUT_TOKEN == korvex::found_cut_token);

// Indexed by the set of findings, in the order of their bits.
#define KORVEX_ENDED "the tokens end before the output is full"
#define KORVEX_TRAILING "bytes are left after the output is full or an end token"
#define KORVEX_CUT "a token is cut short"
constexpr const char* findings_texts[] = {
    "",
    KORVEX_ENDED,
    KORVEX_TRAILING,
    KORVEX_ENDED "; " KORVEX_TRAILING,
    KORVEX_CUT,
    KORVEX_ENDED "; " KORVEX_CUT,
    KORVEX_TRAILING "; " KORVEX_CUT,
    KORVEX_ENDED "; " KORVEX_TRAILING "; " KORVEX_CUT,
};
#undef KORVEX_ENDED
#undef KORVEX_TRAILING
#undef KORVEX_CUT
constexpr unsigned all_findings = KORVEX_FOUND_ENDED_EARLY | KORVEX_FOUND_TRAILING_BYTES |
                                  KORVEX_FOUND_CUT_TOKEN;
static_assert(sizeof findings_texts / sizeof findings_texts[0] == all_findings + 1);

}  // namespace

int korvex_check(const void* src, size_t src_size, unsigned* findings) {
    if (findings != nullptr) {
        *findings = 0;
    }
    if (findings == nullptr || (src == nullptr && src_size != 0)) {
        return KORVEX_ERROR_BAD_ARGUMENT;
    }
    const std::span<const std::uint8_t> file(static_cast<const std::uint8_t*>(src), src_size);
    const auto header = korvex::read_header(file);
    if (!header) {
        return KORVEX_ERROR_NOT_KORVEX;
    }
    const std::span<const std::uint8_t> stream = file.subspan(korvex::header_size);
    const korvex::DecodeResult result = korvex::walk_stream(header->type, stream, header->uncompressed_size);
    *findings = korvex::findings_of(result, stream.size(), header->uncompressed_size);
    return KORVEX_OK;
}

const char* korvex_findings_text(unsigned findings) { return findings_texts[findings & all_findings]; }

const char* korvex_error_message(int code) {
    switch (code) {
        case KORVEX_OK:
            return "success";
        case KORVEX_ERROR_BAD_ARGUMENT:
            return "a bad argument: a null pointer, an unknown type, a small workspace or overlapping "
                   "buffers";
        case KORVEX_ERROR_INPUT_TOO_LARGE:
            return "an input of 4 GiB or more, which a korvex file cannot describe";
        case KORVEX_ERROR_DST_TOO_SMALL:
            return "the output does not fit the room given for it";
        case KORVEX_ERROR_NOT_KORVEX:
            return "not a korvex file: shorter than its header, or of an unknown compression type";
        case KORVEX_ERROR_NO_MEMORY:
            return "not enough memory";
        case KORVEX_ERROR_SIZE_MISMATCH:
            return "the input missed the pledged size";
        case KORVEX_ERROR_READ:
            return "the source could not be opened or read";
        case KORVEX_ERROR_WRITE:
            return "the destination could not be written";
        case KORVEX_ERROR_DAMAGED:
            return "a damaged korvex file";
        default:
            return "an unknown error code";
    }
}
