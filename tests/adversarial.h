// Inputs built to make a copy search slow or wrong: small alphabets, long
// shared prefixes that diverge just short of the longest copy, runs of every
// length around the fill boundaries, sorted records, and repeats at the
// window's edges and in the zero history before the input.
#pragma once

#include <cstddef>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "codec/format.h"
#include "tests/test_util.h"

namespace korvex::test {

// Each input is about `size` bytes long (at least a few KiB).
std::vector<std::pair<std::string, Bytes>> adversarial_inputs(std::size_t size);

// Short inputs whose best copy lies exactly at the window's edge, or one
// byte beyond it, for each type's window: a search that reaches a byte too
// far or stops a byte short chooses differently on them.
std::vector<std::pair<std::string, Bytes>> window_edge_inputs();

// Inputs on which parses started inside them meet the true parse late or
// never: every position of a long periodic stretch has a copy of the
// longest length, so parses started at different offsets step along side by
// side; a long run is taken in fills of the longest count; data without
// copies leaves every position a literal, grouped by where its run began.
// Each is one to two times `size` long.
std::vector<std::pair<std::string, Bytes>> meeting_inputs(std::size_t size);

// A token stream written by hand rather than by the encoder, and the number
// of bytes it decodes to.
struct CraftedStream {
    std::string name;
    Bytes stream;
    std::size_t produced;
};

// Streams the decoder finds slowest, each decoding to about `size` bytes
// after 4 KiB of literal history: copies of 3 whose distance is drawn at
// random below 8 or from 8 to 2048, literal runs of 1 byte, fills of 4, and
// tokens drawn uniformly from every kind, length and distance of `type`.
std::vector<CraftedStream> crafted_streams(CompressionType type, std::size_t size);

// Random but well-formed tokens of `type`, weighted towards the short copies
// and literals that the decoder's wide-step paths treat apart, with a rare end
// token. `produced` receives what the tokens before the first end token
// decode to.
Bytes token_soup(CompressionType type, std::size_t tokens, std::mt19937_64& rng, std::size_t& produced);

// Damages a stream the way a bad file would: flipped bytes, a cut, or both.
Bytes mutate(Bytes stream, std::mt19937_64& rng);

// Appends `count` each of token soups with the size they decode to, damaged
// soups and random bytes with random output sizes.
void add_random_streams(CompressionType type, int count, std::mt19937_64& rng,
                        std::vector<std::pair<Bytes, std::size_t>>& streams);

}  // namespace korvex::test
