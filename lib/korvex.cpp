// The C interface's whole-buffer calls over the codec. This layer owns what
// the codec leaves to its caller: checking arguments, allocating the
// workspace and the scratch stream, writing the header and zeroing what
// decoding leaves unwritten. The streaming contexts are in korvex_stream.cpp
// and the file calls in korvex_file.cpp.
#include <korvex/korvex.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>

#include "codec/decoder.h"
#include "codec/encoder.h"
#include "codec/format.h"
#include "lib/buffer.h"
#include "lib/c_interface.h"
#ifndef KORVEX_NO_THREADS
#include "lib/parallel.h"
#endif
#include "lib/stream.h"

namespace {

using korvex::CompressionType;
using korvex::c_interface::bad_buffers;
using korvex::c_interface::bytes;

static_assert(KORVEX_HEADER_SIZE == korvex::header_size);
static_assert(KORVEX_MAX_INPUT_SIZE == korvex::max_input_size);
static_assert(KORVEX_TYPE1 == static_cast<int>(CompressionType::type1));
static_assert(KORVEX_TYPE2 == static_cast<int>(CompressionType::type2));

// What every compress call checks before it touches memory.
int check_compress(korvex_type type, const void* src, std::size_t src_size, const void* dst,
                   std::size_t dst_capacity, const std::size_t* dst_size) {
    if (dst_size == nullptr || (type != KORVEX_TYPE1 && type != KORVEX_TYPE2) ||
        bad_buffers(src, src_size, dst, dst_capacity)) {
        return KORVEX_ERROR_BAD_ARGUMENT;
    }
    if (src_size > korvex::max_input_size) {
        return KORVEX_ERROR_INPUT_TOO_LARGE;
    }
    return KORVEX_OK;
}

// The workspace in caller memory: the encoder's tables, aligned within it,
// then a scratch for the last ranges of a file that is given less than the
// bound (compress_in_ranges).
constexpr std::size_t scratch_range = 4096;
constexpr std::size_t scratch_size = korvex::range_bound(scratch_range);

struct Workspace {
    korvex::EncoderWorkspace& encoder;
    std::span<std::uint8_t> scratch;
};

std::size_t workspace_size() {
    return korvex::encoder_workspace_alignment() - 1 + korvex::encoder_workspace_size() + scratch_size;
}

std::optional<Workspace> place_workspace(void* memory, std::size_t size) {
    std::size_t space = size;
    void* p = memory;
    const std::size_t tables = korvex::encoder_workspace_size();
    if (memory == nullptr || std::align(korvex::encoder_workspace_alignment(), tables, p, space) == nullptr ||
        space - tables < scratch_size) {
        return std::nullopt;
    }
    return Workspace{korvex::make_encoder_workspace(p),
                     bytes(static_cast<std::uint8_t*>(p) + tables, scratch_size)};
}

// The longest input whose stream_bound fits `room` bytes: one byte in 126 of
// the room goes to literal runs' control bytes, and the rounding may take one
// more.
std::size_t input_fitting(std::size_t room) {
    std::size_t length = room - room / (korvex::max_literal_run + 1);
    while (length > 0 && korvex::stream_bound(length) > room) {
        --length;
    }
    return length;
}

// The longest range whose range_bound fits `room` bytes; 0 when none does.
std::size_t range_fitting(std::size_t room) {
    constexpr std::size_t carried = korvex::range_bound(0) - korvex::stream_bound(0) - 16;
    if (room < 16) {
        return 0;
    }
    const std::size_t length = input_fitting(room - 16);
    return length > carried ? length - carried : 0;
}

// Writes the whole file into `file` with the bytes of encode_stream, whatever
// its size, and returns its length, or 0 when it does not fit. The input is
// encoded a range at a time: straight into the file while a range's
// range_bound fits what is left of it, through the scratch once it does not,
// so that nothing is written past the file's end.
std::size_t compress_in_ranges(CompressionType type, std::span<const std::uint8_t> input,
                               std::span<std::uint8_t> file, const Workspace& workspace) {
    if (file.size() < korvex::header_size) {
        return 0;
    }
    korvex::write_header({type, static_cast<std::uint32_t>(input.size())}, file.first<korvex::header_size>());
    std::size_t written = korvex::header_size;
    korvex::ParsePoint point;
    while (point.pos < input.size()) {
        const std::size_t left = input.size() - point.pos;
        const std::size_t room = file.size() - written;
        const std::size_t direct = range_fitting(room);
        const std::size_t before = point.pos;
        if (direct >= scratch_range || direct >= left) {
            written += korvex::encode_range(type, input, true, point.pos + std::min(direct, left), point,
                                            file.subspan(written), workspace.encoder);
        } else {
            const std::size_t n = korvex::encode_range(type, input, true,
                                                       point.pos + std::min(scratch_range, left), point,
                                                       workspace.scratch, workspace.encoder);
            if (n > room) {
                return 0;
            }
            std::memcpy(file.data() + written, workspace.scratch.data(), n);
            written += n;
        }
        if (point.pos == before) {
            return 0;  // cannot happen: every range above is one encode_range takes
        }
    }
    return written;
}

}  // namespace

extern "C" {

unsigned korvex_version_number(void) { return KORVEX_VERSION_NUMBER; }

const char* korvex_version_string(void) { return KORVEX_VERSION_STRING; }

const char* korvex_error_name(int code) {
    switch (code) {
        case KORVEX_OK:
            return "KORVEX_OK";
        case KORVEX_ERROR_BAD_ARGUMENT:
            return "KORVEX_ERROR_BAD_ARGUMENT";
        case KORVEX_ERROR_INPUT_TOO_LARGE:
            return "KORVEX_ERROR_INPUT_TOO_LARGE";
        case KORVEX_ERROR_DST_TOO_SMALL:
            return "KORVEX_ERROR_DST_TOO_SMALL";
        case KORVEX_ERROR_NOT_KORVEX:
            return "KORVEX_ERROR_NOT_KORVEX";
        case KORVEX_ERROR_NO_MEMORY:
            return "KORVEX_ERROR_NO_MEMORY";
        case KORVEX_ERROR_SIZE_MISMATCH:
            return "KORVEX_ERROR_SIZE_MISMATCH";
        case KORVEX_ERROR_READ:
            return "KORVEX_ERROR_READ";
        case KORVEX_ERROR_WRITE:
            return "KORVEX_ERROR_WRITE";
        case KORVEX_ERROR_DAMAGED:
            return "KORVEX_ERROR_DAMAGED";
        default:
            return "KORVEX_ERROR_UNKNOWN";
    }
}

size_t korvex_compress_bound(size_t src_size) {
    if (src_size > korvex::max_input_size) {
        return 0;
    }
    const std::size_t stream = korvex::stream_bound(src_size);
    // Only where size_t is 32 bits can the sum wrap.
    if (stream < src_size || stream > SIZE_MAX - korvex::header_size) {
        return 0;
    }
    return korvex::header_size + stream;
}

size_t korvex_workspace_size(void) { return workspace_size(); }

int korvex_compress_with_workspace(korvex_type type, const void* src, size_t src_size, void* dst,
                                   size_t dst_capacity, size_t* dst_size, void* workspace,
                                   size_t workspace_size) {
    if (const int error = check_compress(type, src, src_size, dst, dst_capacity, dst_size);
        error != KORVEX_OK) {
        if (dst_size != nullptr) {
            *dst_size = 0;
        }
        return error;
    }
    *dst_size = 0;
    const std::optional<Workspace> ws = place_workspace(workspace, workspace_size);
    if (!ws) {
        return KORVEX_ERROR_BAD_ARGUMENT;
    }
    const auto t = static_cast<CompressionType>(type);
    const std::span<const std::uint8_t> input = bytes(src, src_size);
    const std::span<std::uint8_t> file = bytes(dst, dst_capacity);
    const std::size_t bound = korvex_compress_bound(src_size);
    if (bound != 0 && dst_capacity >= bound) {
        // Room for any stream: the whole input in one call.
        korvex::write_header({t, static_cast<std::uint32_t>(src_size)}, file.first<korvex::header_size>());
        *dst_size = korvex::header_size +
                    korvex::encode_stream(t, input, file.subspan(korvex::header_size), ws->encoder);
        return KORVEX_OK;
    }
    const std::size_t n = compress_in_ranges(t, input, file, *ws);
    if (n == 0) {
        return KORVEX_ERROR_DST_TOO_SMALL;
    }
    *dst_size = n;
    return KORVEX_OK;
}

int korvex_compress(korvex_type type, const void* src, size_t src_size, void* dst, size_t dst_capacity,
                    size_t* dst_size) {
    if (dst_size != nullptr) {
        *dst_size = 0;
    }
    const korvex::Buffer workspace = korvex::Buffer::allocate(workspace_size());
    if (!workspace) {
        return KORVEX_ERROR_NO_MEMORY;
    }
    return korvex_compress_with_workspace(type, src, src_size, dst, dst_capacity, dst_size, workspace.data(),
                                          workspace.size());
}

int korvex_compress_threads(korvex_type type, const void* src, size_t src_size, void* dst,
                            size_t dst_capacity, size_t* dst_size, unsigned threads) {
    if (const int error = check_compress(type, src, src_size, dst, dst_capacity, dst_size);
        error != KORVEX_OK) {
        if (dst_size != nullptr) {
            *dst_size = 0;
        }
        return error;
    }
#ifdef KORVEX_NO_THREADS
    static_cast<void>(threads);
    return korvex_compress(type, src, src_size, dst, dst_capacity, dst_size);
#else
    const unsigned used = korvex::threads_worth(src_size, threads);
    if (used == 1) {
        return korvex_compress(type, src, src_size, dst, dst_capacity, dst_size);
    }
    *dst_size = 0;
    // The parallel encoder writes a whole stream's bound: into the caller's
    // buffer where it has the room, else into a scratch copied out if it fits.
    const auto t = static_cast<CompressionType>(type);
    const std::size_t bound = korvex_compress_bound(src_size);
    korvex::Buffer scratch;
    std::span<std::uint8_t> file = bytes(dst, dst_capacity);
    if (dst_capacity < bound) {
        scratch = korvex::Buffer::allocate(bound);
        if (!scratch) {
            return KORVEX_ERROR_NO_MEMORY;
        }
        file = scratch.span();
    }
    korvex::write_header({t, static_cast<std::uint32_t>(src_size)}, file.first<korvex::header_size>());
    const std::optional<std::size_t> stream = korvex::encode_stream_parallel(
        t, bytes(src, src_size), file.subspan(korvex::header_size, bound - korvex::header_size), used);
    if (!stream) {
        return KORVEX_ERROR_NO_MEMORY;
    }
    const std::size_t size = korvex::header_size + *stream;
    if (scratch) {
        if (size > dst_capacity) {
            return KORVEX_ERROR_DST_TOO_SMALL;
        }
        std::memcpy(dst, scratch.data(), size);
    }
    *dst_size = size;
    return KORVEX_OK;
#endif
}

int korvex_uncompressed_size(const void* src, size_t src_size, uint32_t* size) {
    if (size == nullptr || (src == nullptr && src_size != 0)) {
        return KORVEX_ERROR_BAD_ARGUMENT;
    }
    const auto header = korvex::read_header(bytes(src, src_size));
    if (!header) {
        return KORVEX_ERROR_NOT_KORVEX;
    }
    *size = header->uncompressed_size;
    return KORVEX_OK;
}

int korvex_decompress(const void* src, size_t src_size, void* dst, size_t dst_capacity, size_t* dst_size,
                      unsigned* findings) {
    if (dst_size == nullptr || bad_buffers(src, src_size, dst, dst_capacity)) {
        return KORVEX_ERROR_BAD_ARGUMENT;
    }
    *dst_size = 0;
    if (findings != nullptr) {
        *findings = 0;
    }
    const std::span<const std::uint8_t> file = bytes(src, src_size);
    const auto header = korvex::read_header(file);
    if (!header) {
        return KORVEX_ERROR_NOT_KORVEX;
    }
    if (dst_capacity < header->uncompressed_size) {
        return KORVEX_ERROR_DST_TOO_SMALL;
    }
    const std::span<const std::uint8_t> stream = file.subspan(korvex::header_size);
    const std::span<std::uint8_t> output = bytes(dst, header->uncompressed_size);
    const korvex::DecodeResult result = korvex::decode_stream(header->type, stream, output);
    // The decoder leaves bytes it never produced undefined; the command line
    // writes them as zeros.
    if (result.produced < output.size()) {
        std::memset(output.data() + result.produced, 0, output.size() - result.produced);
    }

    *dst_size = output.size();
    if (findings != nullptr) {
        *findings = korvex::findings_of(result, stream.size(), output.size());
    }
    return KORVEX_OK;
}

}  // extern "C"
