#include "codec/parallel_encoder.h"

#include <algorithm>
#include <cstring>

#include "codec/piece_join.h"

namespace korvex {

namespace {

// memcpy, but for empty spans too, whose pointers may be null.
void copy_bytes(std::uint8_t* to, const std::uint8_t* from, std::size_t count) {
    if (count != 0) {
        std::memcpy(to, from, count);
    }
}

}  // namespace

Piece encode_piece(CompressionType type, std::span<const std::uint8_t> window, bool final, ParsePoint start,
                   std::size_t stop, std::span<std::uint8_t> scratch, EncoderWorkspace& workspace) {
    Piece piece{start, stop, start, 0};
    piece.size = encode_range(type, window, final, stop, piece.end, scratch, workspace);
    return piece;
}

std::size_t PieceJoin::add(const Piece& piece, std::span<const std::uint8_t> tokens,
                           std::span<std::uint8_t> output, std::span<std::uint8_t> scratch,
                           std::size_t until) {
    last_parsed_ = 0;
    // A piece that the true parse has passed, or that it starts exactly as
    // the piece did, needs no parse.
    if (point_.pos >= piece.stop) {
        return 0;
    }
    if (point_.pos == piece.start.pos && point_.literal_start == piece.start.literal_start) {
        if (output.size() < piece.size) {
            return 0;
        }
        copy_bytes(output.data(), tokens.data(), piece.size);
        point_ = piece.end;
        warm_ = false;
        return piece.size;
    }

    TokenWalk walk(type_, tokens.first(piece.size), piece.start.pos);
    ParsePoint point = point_;
    const std::size_t stop = std::min(until, piece.stop);
    const std::size_t parsed =
        encode_range_to_meet(type_, window_, final_, stop, walk, point, scratch, *workspace_, warm_);
    const bool met = point.pos < stop && walk.at(point.pos);
    if (point.pos < stop && !met) {
        return 0;  // the parse refused its terms: a scratch too small
    }
    if (!met) {
        // Not met by `stop`: the true parse went through the piece, or up
        // to `until`, itself.
        if (output.size() < parsed) {
            return 0;
        }
        copy_bytes(output.data(), scratch.data(), parsed);
        last_parsed_ = point.pos - point_.pos;
        point_ = point;
        warm_ = true;
        return parsed;
    }

    // Met at a copy or fill that both parses start at point.pos: the
    // literals pending before it go out as one token, as the parse would
    // write them, and the piece's tokens from that one on follow.
    const std::size_t literals = point.pos - point.literal_start;
    const std::size_t rest = piece.size - walk.offset();
    const std::size_t total = parsed + (literals != 0 ? 1 + literals : 0) + rest;
    if (output.size() < total) {
        return 0;
    }
    std::uint8_t* out = output.data();
    copy_bytes(out, scratch.data(), parsed);
    out += parsed;
    if (literals != 0) {
        *out++ = static_cast<std::uint8_t>(literals);
        copy_bytes(out, window_.data() + point.literal_start, literals);
        out += literals;
    }
    copy_bytes(out, tokens.data() + walk.offset(), rest);
    last_parsed_ = point.pos - point_.pos;
    point_ = piece.end;
    warm_ = false;  // the piece's tokens took the parse on, not the search
    return total;
}

std::size_t PieceJoin::parse_to(std::size_t stop, std::span<std::uint8_t> output,
                                std::span<std::uint8_t> scratch) {
    last_parsed_ = 0;
    if (point_.pos >= stop) {
        return 0;
    }
    ParsePoint point = point_;
    const std::size_t parsed =
        encode_range_on(type_, window_, final_, stop, point, scratch, *workspace_, warm_);
    if (point.pos == point_.pos || output.size() < parsed) {
        return 0;  // the parse refused its terms, or no room
    }
    copy_bytes(output.data(), scratch.data(), parsed);
    last_parsed_ = point.pos - point_.pos;
    point_ = point;
    warm_ = true;
    return parsed;
}

}  // namespace korvex
