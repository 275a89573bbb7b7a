// The encoder's workspace laid out: internal to the codec and the programs
// built with it, never installed, so that the search's tables can change
// without changing what library users compile against.
#pragma once

#include "encoder.h"
#include "match_finder.h"

namespace korvex {

// The tables the copy search needs, of fixed size. It may be reused for any
// number of calls and needs no initialisation; one workspace serves one call
// at a time.
struct EncoderWorkspace {
    MatchFinder finder;
};

// encode_range on the same terms, whose search, when `warm`, goes on from
// where the workspace's last call stopped, which must be at point.pos: in
// the same window, or in one the search was moved on to (move_search) with
// the bytes it held. The same tokens, without entering the history again.
std::size_t encode_range_warm(CompressionType type, std::span<const std::uint8_t> window, bool final,
                              std::size_t stop, ParsePoint& point, std::span<std::uint8_t> output,
                              EncoderWorkspace& workspace, bool warm);

// Moves the workspace's search on to `window`, which holds the last call's
// window from `shift` on (MatchFinder::move_on); false where it must start
// afresh instead.
inline bool move_search(EncoderWorkspace& workspace, std::span<const std::uint8_t> window,
                        std::size_t shift) {
    return workspace.finder.move_on(window, shift);
}

}  // namespace korvex
