// The encoder on every thread count the process may run: its speed on a
// large input against lz4 and zstd on one thread, and its worst slowdown
// against one thread on the adversarial inputs, checking that every count
// writes the bytes of one.
#pragma once

#include <cstddef>
#include <vector>

namespace korvex::bench {

// 1, 2, 3, 4, 8, 16, ... up to the threads the process may run, and that
// number itself.
std::vector<unsigned> thread_counts();

// Prints the tables, timing every figure in each of `rounds` rounds.
void print_thread_tables(std::size_t rounds);

}  // namespace korvex::bench
