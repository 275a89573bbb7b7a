// The C interface's streaming contexts: the engine of lib/stream.h, with
// the copies from and to the caller's buffers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>
#include <span>

#include <korvex/korvex.h>

#include "codec/format.h"
#include "lib/c_interface.h"
#include "lib/stream.h"

namespace {

using korvex::CompressionType;
using korvex::c_interface::bad_buffers;
using korvex::c_interface::bytes;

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
            if (*dst_written == dst_capacity && engine.owes_output()) {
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
    s->engine->set_header_size(pledged ? std::optional(static_cast<std::uint32_t>(*pledged)) : std::nullopt);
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
        bad_buffers(src, src_size, dst, dst_capacity)) {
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
        bad_buffers(src, src_size, dst, dst_capacity) || s->ended) {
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
