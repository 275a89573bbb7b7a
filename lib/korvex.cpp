// The C interface over the codec. This layer owns what the codec leaves to
// its caller: checking arguments, allocating the workspace and the scratch
// stream, writing the header and zeroing what decoding leaves unwritten.
#include "lib/korvex.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <span>

#include "codec/decoder.h"
#include "codec/encoder.h"
#include "codec/format.h"

namespace {

using korvex::CompressionType;

static_assert(KORVEX_HEADER_SIZE == korvex::header_size);
static_assert(KORVEX_MAX_INPUT_SIZE == korvex::max_input_size);
static_assert(KORVEX_TYPE1 == static_cast<int>(CompressionType::type1));
static_assert(KORVEX_TYPE2 == static_cast<int>(CompressionType::type2));

std::span<const std::uint8_t> bytes(const void* data, std::size_t size) {
    return {static_cast<const std::uint8_t*>(data), size};
}

std::span<std::uint8_t> bytes(void* data, std::size_t size) {
    return {static_cast<std::uint8_t*>(data), size};
}

// What every compress call checks before it touches memory.
int check_compress(korvex_type type, const void* src, std::size_t src_size, const void* dst,
                   std::size_t dst_capacity, const std::size_t* dst_size) {
    if (dst_size == nullptr || (src == nullptr && src_size != 0) || (dst == nullptr && dst_capacity != 0) ||
        (type != KORVEX_TYPE1 && type != KORVEX_TYPE2)) {
        return KORVEX_ERROR_BAD_ARGUMENT;
    }
    if (src_size > korvex::max_input_size) {
        return KORVEX_ERROR_INPUT_TOO_LARGE;
    }
    return KORVEX_OK;
}

// Writes the whole file into `file`, which holds at least the bound.
std::size_t compress_into(korvex_type type, std::span<const std::uint8_t> input, std::span<std::uint8_t> file,
                          korvex::EncoderWorkspace& workspace) {
    const auto t = static_cast<CompressionType>(type);
    korvex::write_header({t, static_cast<std::uint32_t>(input.size())}, file.first<korvex::header_size>());
    return korvex::header_size +
           korvex::encode_stream(t, input, file.subspan(korvex::header_size), workspace);
}

// The workspace within caller memory of any alignment: korvex_workspace_size
// adds the slack that aligning it may take.
korvex::EncoderWorkspace* place_workspace(void* memory, std::size_t size) {
    std::size_t space = size;
    void* p = memory;
    if (memory == nullptr || std::align(korvex::encoder_workspace_alignment(),
                                        korvex::encoder_workspace_size(), p, space) == nullptr) {
        return nullptr;
    }
    return &korvex::make_encoder_workspace(p);
}

struct FreeDeleter {
    void operator()(void* p) const { ::operator delete(p); }
};
using Memory = std::unique_ptr<void, FreeDeleter>;

Memory allocate(std::size_t size) { return Memory(::operator new(size, std::nothrow)); }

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

size_t korvex_workspace_size(void) {
    return korvex::encoder_workspace_size() + korvex::encoder_workspace_alignment() - 1;
}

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
    korvex::EncoderWorkspace* const ws = place_workspace(workspace, workspace_size);
    if (ws == nullptr) {
        return KORVEX_ERROR_BAD_ARGUMENT;
    }
    const std::size_t bound = korvex_compress_bound(src_size);
    if (bound == 0 || dst_capacity < bound) {
        return KORVEX_ERROR_DST_TOO_SMALL;
    }
    *dst_size = compress_into(type, bytes(src, src_size), bytes(dst, dst_capacity), *ws);
    return KORVEX_OK;
}

int korvex_compress(korvex_type type, const void* src, size_t src_size, void* dst, size_t dst_capacity,
                    size_t* dst_size) {
    if (const int error = check_compress(type, src, src_size, dst, dst_capacity, dst_size);
        error != KORVEX_OK) {
        if (dst_size != nullptr) {
            *dst_size = 0;
        }
        return error;
    }
    *dst_size = 0;
    const std::size_t bound = korvex_compress_bound(src_size);
    if (bound == 0) {
        return KORVEX_ERROR_NO_MEMORY;  // the bound itself does not fit size_t
    }
    const Memory workspace = allocate(korvex_workspace_size());
    if (!workspace) {
        return KORVEX_ERROR_NO_MEMORY;
    }
    if (dst_capacity >= bound) {
        return korvex_compress_with_workspace(type, src, src_size, dst, dst_capacity, dst_size,
                                              workspace.get(), korvex_workspace_size());
    }
    // Smaller than the bound: compress into a scratch of the bound's size,
    // since whether the file fits is known only afterwards.
    const Memory scratch = allocate(bound);
    if (!scratch) {
        return KORVEX_ERROR_NO_MEMORY;
    }
    std::size_t n = 0;
    const int error = korvex_compress_with_workspace(type, src, src_size, scratch.get(), bound, &n,
                                                     workspace.get(), korvex_workspace_size());
    if (error != KORVEX_OK) {
        return error;
    }
    if (n > dst_capacity) {
        return KORVEX_ERROR_DST_TOO_SMALL;
    }
    std::memcpy(dst, scratch.get(), n);
    *dst_size = n;
    return KORVEX_OK;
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
    if (dst_size == nullptr || (src == nullptr && src_size != 0) || (dst == nullptr && dst_capacity != 0)) {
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

    unsigned found = 0;
    if (result.produced < output.size()) {
        found |= KORVEX_FOUND_ENDED_EARLY;
    }
    if (result.stream_used < stream.size()) {
        found |= KORVEX_FOUND_TRAILING_BYTES;
    }
    if (result.clipped) {
        found |= KORVEX_FOUND_CUT_TOKEN;
    }
    *dst_size = output.size();
    if (findings != nullptr) {
        *findings = found;
    }
    return KORVEX_OK;
}

}  // extern "C"
