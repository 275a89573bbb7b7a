// Where two parses of one input meet. The choice at a position depends on
// the input alone, so a parse started elsewhere makes the same choices as
// the true one from the first position both stand on. Literal runs are
// grouped by where they start, but every copy or fill ends the run before
// it: from a copy or fill token that both parses start, their tokens are
// the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "codec/encoder.h"
#include "codec/format.h"

namespace korvex {

// Walks the tokens a parse wrote from position `begin` of a window, a
// token at a time by their control bytes, to tell where its copies and
// fills start. The tokens must be ones the encoder wrote.
class TokenWalk {
public:
    TokenWalk(CompressionType type, std::span<const std::uint8_t> tokens, std::size_t begin)
        : tokens_(tokens), pos_(begin), length_shift_(codec_params(type).length_shift) {}

    // True when one of the tokens is a copy or fill that starts at `pos`.
    // Positions asked must not decrease.
    bool at(std::size_t pos) {
        while (pos_ < pos && offset_ < tokens_.size()) {
            step();
        }
        return pos_ == pos && offset_ < tokens_.size() && tokens_[offset_] >= short_fill_token;
    }

    // The token the walk stands at: its offset in the tokens, and the
    // position it starts (past the last token: where the tokens end).
    std::size_t offset() const { return offset_; }
    std::size_t pos() const { return pos_; }

private:
    void step() {
        const std::uint8_t* t = tokens_.data() + offset_;
        if (t[0] <= max_literal_run) {
            pos_ += t[0];
            offset_ += 1u + t[0];
        } else if (t[0] == short_fill_token) {
            pos_ += short_fill_min + t[1];
            offset_ += 3;
        } else if (t[0] == long_fill_token) {
            pos_ += std::size_t{t[1]} | std::size_t{t[2]} << 8;
            offset_ += 4;
        } else {
            pos_ += type1_params.min_copy + (static_cast<unsigned>(t[0] - copy_token_min) >> length_shift_);
            offset_ += 2;
        }
    }

    std::span<const std::uint8_t> tokens_;
    std::size_t offset_ = 0;
    std::size_t pos_;
    unsigned length_shift_;
};

// encode_range, on the same terms, that also stops before `stop` at the
// first position where `other` starts a copy or fill: there the parse
// meets the other one, whose tokens from that one on are its own. The
// pending literals are then left for the caller to write. With `warm`, the
// search goes on from where the workspace's last call of this window
// stopped, which must be at point.pos, rather than warming up afresh: the
// same tokens, without the cost of entering the window before. Defined
// beside the parse in encoder.cpp.
std::size_t encode_range_to_meet(CompressionType type, std::span<const std::uint8_t> window, bool final,
                                 std::size_t stop, TokenWalk& other, ParsePoint& point,
                                 std::span<std::uint8_t> output, EncoderWorkspace& workspace,
                                 bool warm = false);

// encode_range_to_meet with no other parse: encode_range, which with `warm`
// goes on with the search where the workspace's last call stopped. It runs
// the very code of encode_range, whose speed the join's own stretches then
// have.
std::size_t encode_range_on(CompressionType type, std::span<const std::uint8_t> window, bool final,
                            std::size_t stop, ParsePoint& point, std::span<std::uint8_t> output,
                            EncoderWorkspace& workspace, bool warm);

}  // namespace korvex
