// The program: korvex -c|-c2|-d|-h INFILE OUTFILE.
#pragma once

#include <cstddef>
#include <string_view>

#include "cli/buffer.h"
#include "cli/file_io.h"
#include "codec/format.h"

namespace korvex::cli {

// INFILE is read, and OUTFILE written, this many bytes at a time.
inline constexpr std::size_t block_size = std::size_t{1} << 20;

// Runs the command line `argv` (argv[0] being the program's path) and
// returns the exit status: 1 after a completed action or the usage text,
// 0 after any reported problem.
int run_driver(int argc, const char* const* argv);

// Compresses INFILE, opened as `in`, with `type` into the file `outfile`;
// returns the exit status.
int compress_file(InputFile& in, CompressionType type, const char* outfile);

// Restores the compressed file INFILE, opened as `in`, into the file
// `outfile`; returns the exit status.
int decompress_file(InputFile& in, const char* outfile);

}  // namespace korvex::cli
