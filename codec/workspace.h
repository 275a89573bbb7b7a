// The encoder's workspace laid out: internal to the codec and the programs
// built with it, never installed, so that the search's tables can change
// without changing what library users compile against.
#pragma once

#include "codec/encoder.h"
#include "codec/match_finder.h"

namespace korvex {

// The tables the copy search needs, of fixed size. It may be reused for any
// number of calls and needs no initialisation; one workspace serves one call
// at a time.
struct EncoderWorkspace {
    MatchFinder finder;
};

}  // namespace korvex
