// korvex for C++20: the C interface of <korvex/korvex.h> with byte
// ranges, vectors, owned workspaces and owned streaming contexts. Installed
// as <korvex/korvex.hpp>; every function is inline over the C calls, so it
// links like the C interface.
//
//   korvex::Compressed c = korvex::compress(korvex::CompressionType::type1, bytes);
//   if (!c) { ... korvex::error_name(c.error) ... }
//   korvex::Decompressed d = korvex::decompress(c.file);
//   if (d && d.findings == 0) { ... d.data ... }
//
// Input may be any contiguous range of bytes: std::span<const std::byte>,
// std::string, std::string_view, std::vector<char>, std::vector<std::uint8_t>
// and the like; output any writable one.
//
// Streams, in pieces of any size (the C header says more):
//
//   korvex::CompressStream s(korvex::CompressionType::type1, size);
//   for each piece:  for (auto in = piece;;) {
//                        korvex::StreamStep step = s.compress(in, out);
//                        write(out, step.written);  in = in.subspan(step.consumed);
//                        if (!step.more_output) break;     // !step: step.error
//                    }
//   do { step = s.end(out); write(out, step.written); } while (step.more_output);
//
// Nothing here throws: failures, running out of memory included, come back
// in the result. Threads: as in the C header.
#pragma once

#if __cplusplus < 202002L
#error "<korvex/korvex.hpp> needs C++20; C and older C++ can use <korvex/korvex.h>"
#endif

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <ranges>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "korvex.h"

namespace korvex {

enum class CompressionType : int {
    type1 = KORVEX_TYPE1,
    type2 = KORVEX_TYPE2,
};

enum class Error : int {
    ok = KORVEX_OK,
    bad_argument = KORVEX_ERROR_BAD_ARGUMENT,
    input_too_large = KORVEX_ERROR_INPUT_TOO_LARGE,
    dst_too_small = KORVEX_ERROR_DST_TOO_SMALL,
    not_korvex = KORVEX_ERROR_NOT_KORVEX,
    no_memory = KORVEX_ERROR_NO_MEMORY,
    size_mismatch = KORVEX_ERROR_SIZE_MISMATCH,
    read = KORVEX_ERROR_READ,
    write = KORVEX_ERROR_WRITE,
    damaged = KORVEX_ERROR_DAMAGED,
};

// Bits of a decompress result's `findings`.
enum Finding : unsigned {
    ended_early = KORVEX_FOUND_ENDED_EARLY,
    trailing_bytes = KORVEX_FOUND_TRAILING_BYTES,
    cut_token = KORVEX_FOUND_CUT_TOKEN,
};

inline constexpr std::size_t header_size = KORVEX_HEADER_SIZE;

// A contiguous range of one-byte elements: char, signed or unsigned char,
// std::uint8_t, std::byte.
template <class R>
concept byte_range = std::ranges::contiguous_range<R> && std::ranges::sized_range<R> &&
                         sizeof(std::ranges::range_value_t<R>) == 1 &&
                     (std::is_integral_v<std::ranges::range_value_t<R>> ||
                      std::is_same_v<std::ranges::range_value_t<R>, std::byte>);

// Bytes to read, viewed from any byte range, which must outlive the call.
class ByteView {
public:
    ByteView() noexcept = default;
    ByteView(const void* data, std::size_t size) noexcept
        : data_(static_cast<const std::uint8_t*>(data)), size_(size) {}
    template <byte_range R>
    ByteView(const R& range) noexcept  // NOLINT(google-explicit-constructor): a view of any range
        : data_(reinterpret_cast<const std::uint8_t*>(std::ranges::data(range))),
          size_(std::ranges::size(range)) {}
    // A string literal would bring its terminating NUL: view it as a
    // std::string_view.
    template <std::size_t N>
    ByteView(const char (&)[N]) = delete;

    const std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    bool empty() const noexcept { return size_ == 0; }
    // The view less its first `count` bytes (at most its size).
    ByteView subspan(std::size_t count) const noexcept {
        const std::size_t n = count < size_ ? count : size_;
        return {data_ + n, size_ - n};
    }
    operator std::span<const std::uint8_t>() const noexcept { return {data_, size_}; }

private:
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

// Bytes to write, viewed from any writable byte range.
class MutableByteView {
public:
    MutableByteView() noexcept = default;
    MutableByteView(void* data, std::size_t size) noexcept
        : data_(static_cast<std::uint8_t*>(data)), size_(size) {}
    template <byte_range R>
    requires(!std::is_const_v<std::remove_reference_t<std::ranges::range_reference_t<R>>>)
        MutableByteView(R&& range)
    noexcept  // NOLINT(google-explicit-constructor): a view of any range
        : data_(reinterpret_cast<std::uint8_t*>(std::ranges::data(range))), size_(std::ranges::size(range)) {}

    std::uint8_t* data() const noexcept { return data_; }
    std::size_t size() const noexcept { return size_; }
    operator std::span<std::uint8_t>() const noexcept { return {data_, size_}; }

private:
    std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

inline const char* error_name(Error error) noexcept { return korvex_error_name(static_cast<int>(error)); }

// The largest file that compressing `size` bytes can give; 0 above 4 GiB - 1.
inline std::size_t compress_bound(std::size_t size) noexcept { return korvex_compress_bound(size); }

// The uncompressed size in the header of `file`; empty for no korvex file.
inline std::optional<std::uint32_t> uncompressed_size(ByteView file) noexcept {
    std::uint32_t size = 0;
    if (korvex_uncompressed_size(file.data(), file.size(), &size) != KORVEX_OK) {
        return std::nullopt;
    }
    return size;
}

// Memory for the match search, owned, for compress calls that must not
// allocate. One workspace serves one call at a time.
class Workspace {
public:
    // Empty when the memory cannot be had.
    static std::optional<Workspace> create() noexcept {
        const std::size_t size = korvex_workspace_size();
        std::unique_ptr<unsigned char[]> memory(new (std::nothrow) unsigned char[size]);
        if (!memory) {
            return std::nullopt;
        }
        return Workspace(std::move(memory), size);
    }

    void* data() noexcept { return memory_.get(); }
    std::size_t size() const noexcept { return size_; }

private:
    Workspace(std::unique_ptr<unsigned char[]> memory, std::size_t size)
        : memory_(std::move(memory)), size_(size) {}

    std::unique_ptr<unsigned char[]> memory_;
    std::size_t size_;
};

// The result of a call into a caller's buffer: the bytes written, or an error.
struct Written {
    std::size_t size = 0;
    Error error = Error::ok;
    unsigned findings = 0;  // decompress only: a set of Finding bits

    explicit operator bool() const noexcept { return error == Error::ok; }
};

struct Compressed {
    std::vector<std::uint8_t> file;
    Error error = Error::ok;

    explicit operator bool() const noexcept { return error == Error::ok; }
};

struct Decompressed {
    std::vector<std::uint8_t> data;
    Error error = Error::ok;
    unsigned findings = 0;  // a set of Finding bits; 0 for a file as korvex writes them

    explicit operator bool() const noexcept { return error == Error::ok; }
};

// Compresses `input` into `file`, which may have any size (compress_bound
// always suffices); never allocates.
inline Written compress(CompressionType type, ByteView input, MutableByteView file,
                        Workspace& workspace) noexcept {
    Written result;
    result.error = static_cast<Error>(korvex_compress_with_workspace(
        static_cast<korvex_type>(type), input.data(), input.size(), file.data(), file.size(), &result.size,
        workspace.data(), workspace.size()));
    return result;
}

// Compresses `input` into a new file image, on up to `threads` threads (0:
// as many as the process may run): the same bytes for every count.
inline Compressed compress(CompressionType type, ByteView input, unsigned threads = 1) noexcept {
    Compressed result;
    const std::size_t bound = compress_bound(input.size());
    if (bound == 0) {
        result.error = Error::input_too_large;
        return result;
    }
    try {
        result.file.resize(bound);
    } catch (const std::exception&) {
        result.error = Error::no_memory;
        return result;
    }
    std::size_t size = 0;
    result.error =
        static_cast<Error>(korvex_compress_threads(static_cast<korvex_type>(type), input.data(), input.size(),
                                                   result.file.data(), result.file.size(), &size, threads));
    result.file.resize(size);
    return result;
}

// Decompresses `file` into `output`, which needs the header's uncompressed
// size and whose contents need not be set.
inline Written decompress(ByteView file, MutableByteView output) noexcept {
    Written result;
    result.error = static_cast<Error>(korvex_decompress(file.data(), file.size(), output.data(),
                                                        output.size(), &result.size, &result.findings));
    return result;
}

// Decompresses `file` into a new buffer of the header's uncompressed size,
// which a damaged header can set to anything up to 4 GiB: check
// uncompressed_size() first where that matters.
inline Decompressed decompress(ByteView file) noexcept {
    Decompressed result;
    const std::optional<std::uint32_t> size = uncompressed_size(file);
    if (!size) {
        result.error = Error::not_korvex;
        return result;
    }
    try {
        result.data.resize(*size);
    } catch (const std::exception&) {
        result.error = Error::no_memory;
        return result;
    }
    const Written written = decompress(file, MutableByteView(result.data));
    result.error = written.error;
    result.findings = written.findings;
    return result;
}

// What a streaming call did.
struct StreamStep {
    std::size_t consumed = 0;  // input bytes taken: give the rest again
    std::size_t written = 0;   // bytes written to the output
    Error error = Error::ok;
    bool more_output = false;  // output waits that did not fit: call again with room
    bool stream_end = false;   // a decompressor has handed out the whole output
    unsigned findings = 0;     // a decompressor's end: a set of Finding bits

    explicit operator bool() const noexcept { return error == Error::ok; }
};

namespace detail {

inline StreamStep step_of(int rc, std::size_t consumed, std::size_t written) noexcept {
    StreamStep step;
    step.consumed = consumed;
    step.written = written;
    step.error = rc < 0 ? static_cast<Error>(rc) : Error::ok;
    step.more_output = rc == KORVEX_MORE_OUTPUT;
    step.stream_end = rc == KORVEX_STREAM_END;
    return step;
}

}  // namespace detail

// An owned korvex_cstream: a compressor of an input in pieces, with the
// bytes of compress() for any pieces and thread count. Move-only.
class CompressStream {
public:
    // For an input of `size` bytes, or of a size not known (the header is
    // then patched at the end: header()), on up to `threads` threads (0: as
    // many as the process may run). Check with operator bool or error().
    explicit CompressStream(CompressionType type, std::optional<std::uint64_t> size = std::nullopt,
                            unsigned threads = 1) noexcept {
        korvex_cstream* s = nullptr;
        error_ = static_cast<Error>(korvex_cstream_create(&s, static_cast<korvex_type>(type),
                                                          size.value_or(KORVEX_SIZE_UNKNOWN), threads));
        stream_.reset(s);
    }

    explicit operator bool() const noexcept { return stream_ != nullptr; }
    // Why the stream could not be created; Error::ok once it was.
    Error error() const noexcept { return error_; }

    StreamStep compress(ByteView input, MutableByteView output) noexcept {
        std::size_t used = 0;
        std::size_t written = 0;
        const int rc = korvex_cstream_compress(stream_.get(), input.data(), input.size(), &used,
                                               output.data(), output.size(), &written);
        return detail::step_of(rc, used, written);
    }

    // Ends the input; call again while the step says more_output.
    StreamStep end(MutableByteView output) noexcept {
        std::size_t written = 0;
        const int rc = korvex_cstream_end(stream_.get(), output.data(), output.size(), &written);
        return detail::step_of(rc, 0, written);
    }

    // The header compress() writes: for a size not known, once end() is done.
    std::optional<std::array<std::uint8_t, header_size>> header() const noexcept {
        std::array<std::uint8_t, header_size> h{};
        if (korvex_cstream_header(stream_.get(), h.data()) != KORVEX_OK) {
            return std::nullopt;
        }
        return h;
    }

    korvex_cstream* get() const noexcept { return stream_.get(); }

private:
    struct Free {
        void operator()(korvex_cstream* s) const noexcept { korvex_cstream_free(s); }
    };
    std::unique_ptr<korvex_cstream, Free> stream_;
    Error error_ = Error::ok;
};

// An owned korvex_dstream: a decompressor of a file in pieces, with the
// bytes and findings of decompress(). Move-only.
class DecompressStream {
public:
    // Refuses files whose header states more than `max_output` bytes.
    explicit DecompressStream(std::optional<std::uint64_t> max_output = std::nullopt) noexcept {
        korvex_dstream* s = nullptr;
        error_ = static_cast<Error>(korvex_dstream_create(&s, max_output.value_or(KORVEX_SIZE_UNKNOWN)));
        stream_.reset(s);
    }

    explicit operator bool() const noexcept { return stream_ != nullptr; }
    Error error() const noexcept { return error_; }

    // stream_end once the whole output is out: input not consumed then is
    // past the file's end.
    StreamStep decompress(ByteView input, MutableByteView output) noexcept {
        std::size_t used = 0;
        std::size_t written = 0;
        const int rc = korvex_dstream_decompress(stream_.get(), input.data(), input.size(), &used,
                                                 output.data(), output.size(), &written);
        return detail::step_of(rc, used, written);
    }

    // Says the input ended: call again while the step says more_output; the
    // last step carries the findings.
    StreamStep end(MutableByteView output) noexcept {
        std::size_t written = 0;
        unsigned findings = 0;
        const int rc = korvex_dstream_end(stream_.get(), output.data(), output.size(), &written, &findings);
        StreamStep step = detail::step_of(rc, 0, written);
        step.findings = rc == KORVEX_OK ? findings : 0;
        return step;
    }

    korvex_dstream* get() const noexcept { return stream_.get(); }

private:
    struct Free {
        void operator()(korvex_dstream* s) const noexcept { korvex_dstream_free(s); }
    };
    std::unique_ptr<korvex_dstream, Free> stream_;
    Error error_ = Error::ok;
};

}  // namespace korvex
