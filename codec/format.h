// The korvex file format: a five-byte header followed by a token stream.
// doc/format.md describes it in full, with the encoder's exact rule.
//
//   header   type (1 byte: 1 or 2), uncompressed size (4 bytes, little-endian)
//   tokens   00            end of stream
//            01..7D        literal: that many bytes follow verbatim
//            7E n v        short fill: n + 4 copies of v (4..259)
//            7F lo hi v    long fill: (hi << 8 | lo) copies of v (0..65535)
//            80..FF b      copy from earlier output; length and distance are
//                          split between the two bytes as CodecParams says
//
// Output positions before the start read as zero bytes, so a copy may reach
// back past the beginning. Everything else in the codec derives from the
// constants in this file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace korvex {

enum class CompressionType : std::uint8_t {
    type1 = 1,
    type2 = 2,
};

// Per-type constants. A copy token is 0x80 | (length - 3) << length_shift |
// (distance - 1) >> 8, followed by (distance - 1) & 0xFF.
struct CodecParams {
    std::uint8_t header_byte;
    std::uint32_t window;    // largest copy distance
    std::uint32_t min_copy;  // shortest copy length
    std::uint32_t max_copy;  // longest copy length
    unsigned length_shift;   // position of the length field in the control byte
    std::uint8_t distance_high_mask;
};

inline constexpr CodecParams type1_params{1, 2048, 3, 18, 3, 0x07};
inline constexpr CodecParams type2_params{2, 4096, 3, 10, 4, 0x0F};

// The constants of `type`; any value other than type2 reads as type1.
constexpr const CodecParams& codec_params(CompressionType type) {
    return type == CompressionType::type2 ? type2_params : type1_params;
}

// The largest window and copy of any type: sizes of fixed tables derive from these.
inline constexpr std::uint32_t max_window = 4096;
inline constexpr std::uint32_t max_copy_any = 18;

// Token control bytes.
inline constexpr std::uint8_t end_token = 0x00;
inline constexpr std::uint8_t max_literal_run = 0x7D;
inline constexpr std::uint8_t short_fill_token = 0x7E;
inline constexpr std::uint8_t long_fill_token = 0x7F;
inline constexpr std::uint8_t copy_token_min = 0x80;

inline constexpr std::uint32_t short_fill_min = 4;
inline constexpr std::uint32_t short_fill_max = short_fill_min + 0xFF;  // 259
inline constexpr std::uint32_t long_fill_max = 0xFFFF;

inline constexpr std::size_t header_size = 5;

// The type byte of a header written before the input's size is known, which
// names no type: a file whose real header never replaced it (its writer
// failed or was killed) is refused by every reader, not read as empty.
inline constexpr std::uint8_t unfinished_type_byte = 0;

// The header's size field is 32 bits: larger inputs cannot be described.
inline constexpr std::uint64_t max_input_size = 0xFFFFFFFFu;

struct FileHeader {
    CompressionType type;
    std::uint32_t uncompressed_size;
};

// Reads the header at the start of `file`; empty when the file is shorter
// than a header or its type byte names no known type.
constexpr std::optional<FileHeader> read_header(std::span<const std::uint8_t> file) {
    if (file.size() < header_size || (file[0] != 1 && file[0] != 2)) {
        return std::nullopt;
    }
    const std::uint32_t size = std::uint32_t{file[1]} | std::uint32_t{file[2]} << 8 |
                               std::uint32_t{file[3]} << 16 | std::uint32_t{file[4]} << 24;
    return FileHeader{static_cast<CompressionType>(file[0]), size};
}

// Writes the five header bytes to `out`, which must hold at least header_size bytes.
constexpr void write_header(const FileHeader& header, std::span<std::uint8_t, header_size> out) {
    out[0] = static_cast<std::uint8_t>(header.type);
    for (std::size_t i = 0; i < 4; ++i) {
        out[1 + i] = static_cast<std::uint8_t>(header.uncompressed_size >> (8 * i));
    }
}

// The most stream bytes encode_stream can write for an input of `input_length`
// bytes, as tight as the tokens allow: a copy or fill costs fewer bytes than
// it covers and pays for the control byte of the literal run before it, so
// only literal runs cost more than their bytes, one byte per 125.
constexpr std::size_t stream_bound(std::size_t input_length) {
    return input_length + (input_length + max_literal_run - 1) / max_literal_run;
}

}  // namespace korvex
