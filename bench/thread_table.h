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

// The counts the adversarial table tries: each up to 8, then all the
// process may run, and twice that, where threads outnumber the CPUs.
std::vector<unsigned> hard_thread_counts();

// Prints the tables, timing every figure in each of `rounds` rounds: the
// large input's, the adversarial inputs', or both.
void print_thread_tables(std::size_t rounds, bool large = true, bool hard = true);

}  // namespace korvex::bench
