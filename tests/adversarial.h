// Inputs built to make a copy search slow or wrong: small alphabets, long
// shared prefixes that diverge just short of the longest copy, runs of every
// length around the fill boundaries, sorted records, and repeats at the
// window's edges and in the zero history before the input.
#pragma once

#include <string>
#include <utility>
#include <vector>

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

}  // namespace korvex::test
