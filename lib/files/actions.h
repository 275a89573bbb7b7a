// The two actions on files: INFILE compressed into OUTFILE, and a
// compressed INFILE restored into OUTFILE. The tool runs them for -c, -c2
// and -d, and the C interface's file calls for korvex_compress_file and
// korvex_decompress_file; each turns the Result into its own terms.
#pragma once

#include <cstddef>

#include "codec/format.h"
#include "lib/files/file_io.h"
#include "lib/files/result.h"

namespace korvex::files {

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
// thread writes the blocks before. The writer's copy leaves each block in
// its CPU's caches; decoding over it again soon after costs the decoder a
// transfer back of every line, which doubled its time whenever the two
// threads ran on CPUs far apart (runs of 0.6 s and 1.2 s on 1 GB). With 17
// a window comes round only after some 30 MiB have passed through the
// writer, by when its caches have let it go: 17 MiB in all, against 3.
inline constexpr std::size_t decode_windows = 17;
inline constexpr std::size_t decode_windows_one_cpu = 3;

// Compresses INFILE, opened as `in`, with `type` into the file `outfile` on
// up to `threads` threads (0: as many as the process may run, as the tool
// does).
Result compress_file(InputFile& in, CompressionType type, const char* outfile, unsigned threads,
                     Signals signals);

// What a decompress run is asked beyond what the tool does, by the
// library's file call.
struct DecompressChecks {
    // Where the findings go (found_* bits of lib/stream.h); to see bytes
    // past the end, one more chunk of INFILE is then read once decoding
    // stops.
    unsigned* findings = nullptr;
    // A file with findings fails as `damaged`, and OUTFILE is not made:
    // what replaces a file is dropped.
    bool strict = false;
};

// Restores the compressed file INFILE, opened as `in`, into the file
// `outfile` (null: decodes and writes nothing).
Result decompress_file(InputFile& in, const char* outfile, Signals signals,
                       DecompressChecks* checks = nullptr);

}  // namespace korvex::files
