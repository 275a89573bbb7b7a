// Encoding a range in pieces that can be parsed at once, with the bytes of
// one parse over all of it.
//
// Each piece is parsed from its own start, with the history before it, as
// if no literals were pending there (encode_piece). The pieces are then
// joined in order (PieceJoin): the true parse, standing where the last
// joined piece left it, goes on into the next piece until it reaches the
// start of one of that piece's copies or fills (codec/piece_join.h); from there
// on the piece's tokens are the true ones. On most data the parses meet
// within a few tokens, so the join costs little next to the parse of a
// piece; where they never meet, the join parses the piece itself.
//
// The codec neither allocates nor starts threads: the caller gives every
// piece and the join their scratch and workspaces, and runs the pieces
// where it likes.
//
//   pieces k = 0..K-1 over [point.pos, stop): piece 0 starts at `point`,
//   piece k at {begin_k, begin_k}; the last one ends at `stop`
//   any order, any thread:  piece[k] = encode_piece(..., scratch[k], workspace)
//   in order, one thread:   n += join.add(piece[k], scratch[k], output.subspan(n), join_scratch)
//   then join.point() is where encode_range would have left `point`.
// A stretch that no piece covers is parsed by the join itself (parse_to):
// where the parses do not meet, that spares parsing it twice.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "codec/encoder.h"
#include "codec/format.h"

namespace korvex {

// One piece's parse: from `start` to `end`, where it stopped (at or past
// `stop`), with `size` bytes of tokens.
struct Piece {
    ParsePoint start;
    std::size_t stop = 0;
    ParsePoint end;
    std::size_t size = 0;
};

// Scratch for the tokens of a piece of `length` positions, and for a join's
// parse of one.
constexpr std::size_t piece_bound(std::size_t length) { return range_bound(length); }

// Parses the positions of `window` from `start` to the first token start at
// or after `stop`, on the terms of encode_range, into `scratch` (at least
// piece_bound(stop - start.pos) bytes). The result's size is 0 with end at
// start when the terms are broken.
Piece encode_piece(CompressionType type, std::span<const std::uint8_t> window, bool final, ParsePoint start,
                   std::size_t stop, std::span<std::uint8_t> scratch, EncoderWorkspace& workspace);

// Joins pieces, in order, into the tokens of the one parse that starts at
// the first piece's start.
class PieceJoin {
public:
    // `workspace` is the join's own for its life: where joins do not meet
    // their pieces, each goes on with the search where the last one left it.
    PieceJoin(CompressionType type, std::span<const std::uint8_t> window, bool final, ParsePoint point,
              EncoderWorkspace& workspace)
        : type_(type), window_(window), final_(final), point_(point), workspace_(&workspace) {}

    // Adds the next piece, whose tokens are `tokens` (piece.size bytes),
    // writing the true tokens up to where it ended to `output` and
    // returning their count. `scratch` holds piece_bound of the piece's
    // length. `output` needs room for those tokens only; the rest of a
    // buffer that holds range_bound of the whole range always has it.
    // Writes nothing and returns 0 when it has too little.
    //
    // With `until` short of piece.stop, the true parse stops at the first
    // token start at or after it when it has not met the piece by then:
    // point() is then still short of piece.stop, and adding the same piece
    // again goes on from there. A caller that must know early whether the
    // parses meet need not wait for the join to go through a whole piece.
    std::size_t add(const Piece& piece, std::span<const std::uint8_t> tokens, std::span<std::uint8_t> output,
                    std::span<std::uint8_t> scratch, std::size_t until = SIZE_MAX);

    // Goes on with the true parse to the first token start at or after
    // `stop`, as over a piece that nobody parsed, writing its tokens to
    // `output` and returning their count. `scratch` holds piece_bound of
    // the positions up to stop; on too little room, as add().
    std::size_t parse_to(std::size_t stop, std::span<std::uint8_t> output, std::span<std::uint8_t> scratch);

    // Where the true parse stands: after the last piece, what encode_range
    // would have left in its point.
    ParsePoint point() const { return point_; }

    // Positions the last add() or parse_to() parsed itself: before it met
    // the piece, all of it when they never met.
    std::size_t last_parsed() const { return last_parsed_; }

private:
    CompressionType type_;
    std::span<const std::uint8_t> window_;
    bool final_;
    ParsePoint point_;
    EncoderWorkspace* workspace_;
    bool warm_ = false;  // the workspace's search stands at point_
    std::size_t last_parsed_ = 0;
};

}  // namespace korvex
