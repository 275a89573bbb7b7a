// The program: korvex -c|-c2|-d|-h INFILE OUTFILE.
#pragma once

#include <string_view>

#include "cli/buffer.h"
#include "cli/file_io.h"
#include "codec/format.h"

namespace korvex::cli {

// Runs the command line `argv` (argv[0] being the program's path) and
// returns the exit status: 1 after a completed action or the usage text,
// 0 after any reported problem.
int run_driver(int argc, const char* const* argv);

// Compresses `input` (which it consumes and frees before OUTFILE is written)
// with `type` into the file `outfile`; returns the exit status. `infile` is
// INFILE, which OUTFILE may name.
int compress_action(Buffer input, CompressionType type, const char* outfile,
                    std::optional<FileIdentity> infile = std::nullopt);

// Restores the compressed file `input` into the file `outfile`; returns the
// exit status.
int decompress_action(Buffer input, const char* outfile, std::optional<FileIdentity> infile = std::nullopt);

}  // namespace korvex::cli
