// The program: korvex -c|-c2|-d|-h INFILE OUTFILE.
#pragma once

#include <cstddef>
#include <string_view>

#include "cli/buffer.h"
#include "cli/file_io.h"
#include "codec/format.h"

namespace korvex::cli {

// -c and -c2 on several threads take INFILE in blocks of this many bytes for
// each thread. Blocks of 64 KiB to 4 MiB ran at one speed; each block's
// start costs the entry of a history into the search, which a large block
// makes too small to see.
inline constexpr std::size_t encode_block_size = std::size_t{1} << 20;

// One thread alone takes blocks of this many bytes: between two reads its
// window, the block's tokens and the search tables then stay in the core's
// own cache, where the read copies into lines already there and the encoder
// finds its input. 256 KiB ran 2% to 4% faster than 1 MiB on one CPU, 64 and
// 128 KiB as fast, and the start of each block still cost nothing to see.
inline constexpr std::size_t one_thread_block_size = std::size_t{1} << 18;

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

// Compresses INFILE, opened as `in`, with `type` into the file `outfile`;
// returns the exit status.
int compress_file(InputFile& in, CompressionType type, const char* outfile);

// Restores the compressed file INFILE, opened as `in`, into the file
// `outfile`; returns the exit status.
int decompress_file(InputFile& in, const char* outfile);

}  // namespace korvex::cli
