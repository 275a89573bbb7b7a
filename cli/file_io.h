// Reading INFILE whole and writing OUTFILE whole. Each function reports its
// own failure with one message naming the file and returns empty/false.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "cli/buffer.h"

namespace korvex::cli {

// Reads the whole file at `path`. A file larger than `max_size` bytes is
// refused: one that can be sized by seeking before anything is allocated,
// others (pipes, terminals) once max_size + 1 bytes have come. A directory
// counts as unreadable.
std::optional<Buffer> load_file(const char* path, std::uint64_t max_size);

// Writes the concatenation of `parts` to `path` so that a failure at any
// step leaves an existing file untouched: the data goes to a new file beside
// it that is flushed and renamed over it only when complete, and is removed
// on any failure. A new file gets permission bits 0600, an existing one keeps
// its own (and its owner and group where the process may set them); a
// symbolic link keeps pointing at the file it names, which is the one
// replaced; an existing file that is not a regular file (a pipe, a device)
// is written directly. A replaced file loses its other hard links.
bool save_file(const char* path, std::span<const std::span<const std::uint8_t>> parts);

}  // namespace korvex::cli
