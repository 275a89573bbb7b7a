// korvex for C++20: the C interface of <korvex/korvex.h> with spans,
// vectors and owned workspaces. Installed as <korvex/korvex.hpp>; every
// function is inline over the C calls, so it links like the C interface.
//
//   korvex::Compressed c = korvex::compress(korvex::CompressionType::type1, bytes);
//   if (!c) { ... korvex::error_name(c.error) ... }
//   korvex::Decompressed d = korvex::decompress(c.file);
//   if (d && d.findings == 0) { ... d.data ... }
//
// Nothing here throws: failures, running out of memory included, come back
// in the result. Threads: as in the C header.
#pragma once

#if __cplusplus < 202002L
#error "<korvex/korvex.hpp> needs C++20; C and older C++ can use <korvex/korvex.h>"
#endif

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <new>
#include <optional>
#include <span>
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
};

// Bits of a decompress result's `findings`.
enum Finding : unsigned {
    ended_early = KORVEX_FOUND_ENDED_EARLY,
    trailing_bytes = KORVEX_FOUND_TRAILING_BYTES,
    cut_token = KORVEX_FOUND_CUT_TOKEN,
};

inline constexpr std::size_t header_size = KORVEX_HEADER_SIZE;

inline const char* error_name(Error error) noexcept { return korvex_error_name(static_cast<int>(error)); }

// The largest file that compressing `size` bytes can give; 0 above 4 GiB - 1.
inline std::size_t compress_bound(std::size_t size) noexcept { return korvex_compress_bound(size); }

// The uncompressed size in the header of `file`; empty for no korvex file.
inline std::optional<std::uint32_t> uncompressed_size(std::span<const std::uint8_t> file) noexcept {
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
inline Written compress(CompressionType type, std::span<const std::uint8_t> input,
                        std::span<std::uint8_t> file, Workspace& workspace) noexcept {
    Written result;
    result.error = static_cast<Error>(korvex_compress_with_workspace(
        static_cast<korvex_type>(type), input.data(), input.size(), file.data(), file.size(), &result.size,
        workspace.data(), workspace.size()));
    return result;
}

// Compresses `input` into a new file image.
inline Compressed compress(CompressionType type, std::span<const std::uint8_t> input) noexcept {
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
        static_cast<Error>(korvex_compress(static_cast<korvex_type>(type), input.data(), input.size(),
                                           result.file.data(), result.file.size(), &size));
    result.file.resize(size);
    return result;
}

// Decompresses `file` into `output`, which needs the header's uncompressed
// size and whose contents need not be set.
inline Written decompress(std::span<const std::uint8_t> file, std::span<std::uint8_t> output) noexcept {
    Written result;
    result.error = static_cast<Error>(korvex_decompress(file.data(), file.size(), output.data(),
                                                        output.size(), &result.size, &result.findings));
    return result;
}

// Decompresses `file` into a new buffer of the header's uncompressed size,
// which a damaged header can set to anything up to 4 GiB: check
// uncompressed_size() first where that matters.
inline Decompressed decompress(std::span<const std::uint8_t> file) noexcept {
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
    const Written written = decompress(file, result.data);
    result.error = written.error;
    result.findings = written.findings;
    return result;
}

}  // namespace korvex
