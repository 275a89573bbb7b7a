// The program: korvex -c|-c2|-d|-h INFILE OUTFILE.
#pragma once

#include <cstddef>
#include <string_view>

#include "cli/buffer.h"
#include "cli/file_io.h"
#include "codec/format.h"

namespace korvex::cli {

// -c and -c2 take INFILE in the blocks of the streaming engine
// (lib/stream.h), one size for one thread and one for each of several.

// -d reads INFILE this many bytes at a time. 64 KiB ran about 7% faster
// than 32 KiB and than 128 KiB to 4 MiB, when it was also the size of the
// writes.
inline constexpr std::size_t decode_block_size = std::size_t{1} << 16;

// -d writes OUTFILE in blocks of this many bytes, each the output of several
// chunks: 1 MiB ran about 2% faster than a write of each chunk's output
// (some 25 times the writes).
inline constexpr std::size_t decode_output_block = std::size_t{1} << 20;

// -d decodes into this many windows in turn, a block in each, while a
// thread writes the blocks before.
inline constexpr std::size_t decode_windows = 3;

// Runs the command line `argv` (argv[0] being the program's path) and
// returns the exit status: 1 after a completed action or the usage text,
// 0 after any reported problem.
int run_driver(int argc, const char* const* argv);

// Compresses INFILE, opened as `in`, with `type` into the file `outfile` on
// up to `threads` threads (0: as many as the process may run, as the tool
// does); returns the exit status.
int compress_file(InputFile& in, CompressionType type, const char* outfile, unsigned threads = 0);

// What a decompress run is asked beyond what the tool does, by the
// library's file call.
struct DecompressChecks {
    // Where the findings go (found_* bits of lib/stream.h); to see bytes
    // past the end, one more chunk of INFILE is then read once decoding
    // stops.
    unsigned* findings = nullptr;
    // A file with findings fails, with `damaged` set, and OUTFILE is not
    // made: what replaces a file is dropped.
    bool strict = false;
    bool damaged = false;
};

// Restores the compressed file INFILE, opened as `in`, into the file
// `outfile` (null: decodes and writes nothing); returns the exit status.
int decompress_file(InputFile& in, const char* outfile, DecompressChecks* checks = nullptr);

}  // namespace korvex::cli
