// The program: korvex -c|-c2|-d|-h INFILE OUTFILE.
#pragma once

namespace korvex::cli {

// Runs the command line `argv` (argv[0] being the program's path) and
// returns the exit status: 1 after a completed action or the usage text,
// 0 after any reported problem.
int run_driver(int argc, const char* const* argv);

}  // namespace korvex::cli
