// The C interface over the codec. This layer owns what the codec leaves to
// its caller: checking arguments, allocating the workspace and the scratch
// stream, writing the header and zeroing what decoding leaves unwritten. The
// streaming contexts are the engine of lib/stream.h, with the copies from
// and to the caller's buffers.
#include "lib/korvex.h"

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
#ifndef KORVEX_NO_THREADS
#include "lib/parallel.h"
#endif
#include "lib/stream.h"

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

// Whether two buffers share a byte. Every call refuses overlapping input and
// output: the encoder would read what it has just written, and the decoder
// write over tokens it has yet to read. Compared as integers, since the
// comparison of pointers into different objects is not defined.
bool overlap(const void* a, std::size_t a_size, const void* b, std::size_t b_size) {
    if (a_size == 0 || b_size == 0) {
        return false;
    }
    const auto a_begin = reinterpret_cast<std::uintptr_t>(a);
    const auto b_begin = reinterpret_cast<std::uintptr_t>(b);
    return a_begin < b_begin ? b_begin - a_begin < a_size : a_begin - b_begin < b_size;
}

// What every compress call checks before it touches memory.
int check_compress(korvex_type type, const void* src, std::size_t src_size, const void* dst,
                   std::size_t dst_capacity, const std::size_t* dst_size) {
    if (dst_size == nullptr || (src == nullptr && src_size != 0) || (dst == nullptr && dst_capacity != 0) ||
        (type != KORVEX_TYPE1 && type != KORVEX_TYPE2) || overlap(src, src_size, dst, dst_capacity)) {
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

// Copies what of `from` fits `to` from `*written` on, and drops it from `from`.
void copy_out(std::span<const std::uint8_t>& from, std::uint8_t* to, std::size_t capacity,
              std::size_t* written) {
    const std::size_t n = std::min(from.size(), capacity - *written);
    if (n > 0) {
        std::memcpy(to + *written, from.data(), n);
        *written += n;
        from = from.subspan(n);
    }
}

// A decompressing stream's window holds this much output: small enough that
// what is copied out is still in the core's cache.
constexpr std::size_t stream_decode_block = std::size_t{1} << 18;

struct FreeDeleter {
    void operator()(void* p) const { ::operator delete(p); }
};
using Memory = std::unique_ptr<void, FreeDeleter>;

Memory allocate(std::size_t size) { return Memory(::operator new(size, std::nothrow)); }

}  // namespace

namespace {

// The contexts behind the C interface's opaque pointers. The public structs
// are never defined, so that their layout stays out of the library's
// recorded interface: each pointer is a cast of one of these.
struct CStream {
    std::unique_ptr<korvex::StreamCompressor> engine;
    std::optional<std::uint64_t> pledged;
    int error = KORVEX_OK;
    // Output encoded into the engine's buffer and not yet copied out.
    std::span<const std::uint8_t> pending;
    bool ended = false;  // the last block is encoded
};

struct DStream {
    korvex::StreamDecompressor engine;
    int error = KORVEX_OK;
    std::span<const std::uint8_t> pending;  // handed out by the engine, not yet copied
    bool ended = false;                     // the caller said the input ended

    explicit DStream(std::uint64_t max_output) : engine(max_output) {}
};

CStream* cast(korvex_cstream* s) { return reinterpret_cast<CStream*>(s); }
const CStream* cast(const korvex_cstream* s) { return reinterpret_cast<const CStream*>(s); }
DStream* cast(korvex_dstream* s) { return reinterpret_cast<DStream*>(s); }

}  // namespace

namespace {

int fail(CStream* s, int error) { return s->error = error; }
int fail(DStream* s, int error) { return s->error = error; }

// Encodes the full window, or at the end the rest, straight into the
// caller's buffer where the block's bound fits it, else into the engine's.
void encode_block(CStream* s, bool input_ended, std::uint8_t* dst, std::size_t dst_capacity,
                  std::size_t* dst_written) {
    korvex::StreamCompressor& engine = *s->engine;
    if (dst_capacity - *dst_written >= engine.output_bound()) {
        *dst_written += engine.encode(input_ended, bytes(dst + *dst_written, dst_capacity - *dst_written));
    } else {
        s->pending = engine.own_output().first(engine.encode(input_ended, engine.own_output()));
    }
    s->ended = input_ended;
}

// Copies out the pending output and what decoding and the zero tail give,
// as far as `dst` has room and the input lasts; `input_ended` with `chunk`
// empty finishes the stream.
int decompress_some(DStream* s, std::span<const std::uint8_t>& chunk, bool input_ended, std::uint8_t* dst,
                    std::size_t dst_capacity, std::size_t* dst_written) {
    korvex::StreamDecompressor& engine = s->engine;
    for (;;) {
        copy_out(s->pending, dst, dst_capacity, dst_written);
        if (!s->pending.empty()) {
            return KORVEX_MORE_OUTPUT;
        }
        if (!engine.done()) {
            const std::size_t direct = engine.decode_into(
                chunk, input_ended, bytes(dst + *dst_written, dst_capacity - *dst_written));
            if (direct > 0) {
                *dst_written += direct;
                continue;
            }
            // With dst full, decoding on into the window would only add a
            // copy of everything it decodes there: the output not yet made
            // waits for the next call, which decodes it straight into dst.
            if (*dst_written == dst_capacity) {
                return KORVEX_MORE_OUTPUT;
            }
            s->pending = engine.next_output(chunk, input_ended);
            if (s->pending.empty() && !engine.done()) {
                return KORVEX_OK;  // the chunk is used up
            }
            continue;
        }
        const std::size_t zeros = static_cast<std::size_t>(
            std::min<std::uint64_t>(engine.zeros_left(), dst_capacity - *dst_written));
        if (zeros > 0) {
            std::memset(dst + *dst_written, 0, zeros);
            *dst_written += zeros;
            engine.zeros_written(zeros);
        }
        if (engine.zeros_left() > 0) {
            return KORVEX_MORE_OUTPUT;
        }
        if (!chunk.empty()) {
            engine.saw_trailing_bytes();
        }
        return KORVEX_STREAM_END;
    }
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
    const Memory workspace = allocate(workspace_size());
    if (!workspace) {
        return KORVEX_ERROR_NO_MEMORY;
    }
    return korvex_compress_with_workspace(type, src, src_size, dst, dst_capacity, dst_size, workspace.get(),
                                          workspace_size());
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
    Memory scratch;
    std::span<std::uint8_t> file = bytes(dst, dst_capacity);
    if (dst_capacity < bound) {
        scratch = allocate(bound);
        if (!scratch) {
            return KORVEX_ERROR_NO_MEMORY;
        }
        file = bytes(scratch.get(), bound);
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
        std::memcpy(dst, scratch.get(), size);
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
    if (dst_size == nullptr || (src == nullptr && src_size != 0) || (dst == nullptr && dst_capacity != 0) ||
        overlap(src, src_size, dst, dst_capacity)) {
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

int korvex_cstream_create(korvex_cstream** out, korvex_type type, uint64_t pledged_size, unsigned threads) {
    if (out == nullptr) {
        return KORVEX_ERROR_BAD_ARGUMENT;
    }
    *out = nullptr;
    if (type != KORVEX_TYPE1 && type != KORVEX_TYPE2) {
        return KORVEX_ERROR_BAD_ARGUMENT;
    }
    std::optional<std::uint64_t> pledged;
    if (pledged_size != KORVEX_SIZE_UNKNOWN) {
        if (pledged_size > korvex::max_input_size) {
            return KORVEX_ERROR_INPUT_TOO_LARGE;
        }
        pledged = pledged_size;
    }
    std::unique_ptr<CStream> s(new (std::nothrow) CStream);
    if (!s) {
        return KORVEX_ERROR_NO_MEMORY;
    }
    s->engine = korvex::StreamCompressor::create(static_cast<CompressionType>(type), pledged, threads);
    if (!s->engine) {
        return KORVEX_ERROR_NO_MEMORY;
    }
    // An unknown size goes out as a placeholder that no reader accepts, so
    // that a stream cut off before korvex_cstream_header is never read as a
    // valid file.
    s->engine->announce(pledged ? std::optional(static_cast<std::uint32_t>(*pledged)) : std::nullopt);
    s->pledged = pledged;
    *out = reinterpret_cast<korvex_cstream*>(s.release());
    return KORVEX_OK;
}

int korvex_cstream_compress(korvex_cstream* stream, const void* src, size_t src_size, size_t* src_used,
                            void* dst, size_t dst_capacity, size_t* dst_written) {
    CStream* const s = cast(stream);
    if (src_used != nullptr) {
        *src_used = 0;
    }
    if (dst_written != nullptr) {
        *dst_written = 0;
    }
    if (stream == nullptr || src_used == nullptr || dst_written == nullptr ||
        (src == nullptr && src_size != 0) || (dst == nullptr && dst_capacity != 0) ||
        overlap(src, src_size, dst, dst_capacity)) {
        return KORVEX_ERROR_BAD_ARGUMENT;
    }
    if (s->error != KORVEX_OK) {
        return s->error;
    }
    if (s->ended) {
        return src_size == 0 ? korvex_cstream_end(stream, dst, dst_capacity, dst_written)
                             : KORVEX_ERROR_BAD_ARGUMENT;
    }
    korvex::StreamCompressor& engine = *s->engine;
    const std::uint64_t limit = s->pledged.value_or(korvex::max_input_size);
    if (src_size > limit - engine.total()) {
        return fail(s, s->pledged ? KORVEX_ERROR_SIZE_MISMATCH : KORVEX_ERROR_INPUT_TOO_LARGE);
    }
    auto* const out = static_cast<std::uint8_t*>(dst);
    std::span<const std::uint8_t> input = bytes(src, src_size);
    for (;;) {
        copy_out(s->pending, out, dst_capacity, dst_written);
        if (!s->pending.empty()) {
            *src_used = src_size - input.size();
            return KORVEX_MORE_OUTPUT;
        }
        if (input.empty()) {
            *src_used = src_size;
            return KORVEX_OK;
        }
        const std::span<std::uint8_t> space = engine.space();
        if (space.empty()) {
            encode_block(s, false, out, dst_capacity, dst_written);
            continue;
        }
        const std::size_t n = std::min(space.size(), input.size());
        std::memcpy(space.data(), input.data(), n);
        engine.commit(n);
        input = input.subspan(n);
    }
}

int korvex_cstream_end(korvex_cstream* stream, void* dst, size_t dst_capacity, size_t* dst_written) {
    CStream* const s = cast(stream);
    if (dst_written != nullptr) {
        *dst_written = 0;
    }
    if (stream == nullptr || dst_written == nullptr || (dst == nullptr && dst_capacity != 0)) {
        return KORVEX_ERROR_BAD_ARGUMENT;
    }
    if (s->error != KORVEX_OK) {
        return s->error;
    }
    auto* const out = static_cast<std::uint8_t*>(dst);
    copy_out(s->pending, out, dst_capacity, dst_written);
    if (!s->pending.empty()) {
        return KORVEX_MORE_OUTPUT;
    }
    if (!s->ended) {
        if (s->pledged && s->engine->total() != *s->pledged) {
            return fail(s, KORVEX_ERROR_SIZE_MISMATCH);
        }
        encode_block(s, true, out, dst_capacity, dst_written);
        copy_out(s->pending, out, dst_capacity, dst_written);
    }
    return s->pending.empty() ? KORVEX_OK : KORVEX_MORE_OUTPUT;
}

int korvex_cstream_header(const korvex_cstream* stream, uint8_t header[KORVEX_HEADER_SIZE]) {
    const CStream* const s = cast(stream);
    if (stream == nullptr || header == nullptr) {
        return KORVEX_ERROR_BAD_ARGUMENT;
    }
    if (!s->pledged && !(s->ended && s->pending.empty() && s->error == KORVEX_OK)) {
        return KORVEX_ERROR_BAD_ARGUMENT;
    }
    // The type is the stream's: the header written first may be the placeholder.
    korvex::FileHeader written = s->engine->final_header();
    if (s->pledged) {
        written.uncompressed_size = static_cast<std::uint32_t>(*s->pledged);
    }
    std::array<std::uint8_t, korvex::header_size> head{};
    korvex::write_header(written, head);
    std::memcpy(header, head.data(), head.size());
    return KORVEX_OK;
}

void korvex_cstream_free(korvex_cstream* stream) { delete cast(stream); }

int korvex_dstream_create(korvex_dstream** out, uint64_t max_output) {
    if (out == nullptr) {
        return KORVEX_ERROR_BAD_ARGUMENT;
    }
    *out = nullptr;
    std::unique_ptr<DStream> s(new (std::nothrow) DStream(max_output));
    if (!s || !s->engine.allocate(stream_decode_block, 1, false)) {
        return KORVEX_ERROR_NO_MEMORY;
    }
    *out = reinterpret_cast<korvex_dstream*>(s.release());
    return KORVEX_OK;
}

int korvex_dstream_decompress(korvex_dstream* stream, const void* src, size_t src_size, size_t* src_used,
                              void* dst, size_t dst_capacity, size_t* dst_written) {
    DStream* const s = cast(stream);
    if (src_used != nullptr) {
        *src_used = 0;
    }
    if (dst_written != nullptr) {
        *dst_written = 0;
    }
    if (stream == nullptr || src_used == nullptr || dst_written == nullptr ||
        (src == nullptr && src_size != 0) || (dst == nullptr && dst_capacity != 0) ||
        overlap(src, src_size, dst, dst_capacity) || s->ended) {
        return KORVEX_ERROR_BAD_ARGUMENT;
    }
    if (s->error != KORVEX_OK) {
        return s->error;
    }
    std::span<const std::uint8_t> chunk = bytes(src, src_size);
    if (!s->engine.header()) {
        switch (s->engine.read_header(chunk)) {
            case korvex::StreamDecompressor::Status::not_korvex:
                return fail(s, KORVEX_ERROR_NOT_KORVEX);
            case korvex::StreamDecompressor::Status::too_large:
                return fail(s, KORVEX_ERROR_DST_TOO_SMALL);
            case korvex::StreamDecompressor::Status::ok:
                break;
        }
        if (!s->engine.header()) {
            *src_used = src_size;
            return KORVEX_OK;
        }
    }
    const int rc =
        decompress_some(s, chunk, false, static_cast<std::uint8_t*>(dst), dst_capacity, dst_written);
    *src_used = src_size - chunk.size();
    return rc;
}

int korvex_dstream_end(korvex_dstream* stream, void* dst, size_t dst_capacity, size_t* dst_written,
                       unsigned* findings) {
    DStream* const s = cast(stream);
    if (dst_written != nullptr) {
        *dst_written = 0;
    }
    if (stream == nullptr || dst_written == nullptr || (dst == nullptr && dst_capacity != 0)) {
        return KORVEX_ERROR_BAD_ARGUMENT;
    }
    if (s->error != KORVEX_OK) {
        return s->error;
    }
    if (!s->engine.header()) {
        return fail(s, KORVEX_ERROR_NOT_KORVEX);
    }
    s->ended = true;
    std::span<const std::uint8_t> none;
    const int rc = decompress_some(s, none, true, static_cast<std::uint8_t*>(dst), dst_capacity, dst_written);
    if (rc == KORVEX_MORE_OUTPUT) {
        return rc;
    }
    if (findings != nullptr) {
        *findings = s->engine.findings();
    }
    return KORVEX_OK;
}

void korvex_dstream_free(korvex_dstream* stream) { delete cast(stream); }

}  // extern "C"
