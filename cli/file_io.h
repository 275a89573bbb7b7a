// INFILE read a block at a time, OUTFILE written a block at a time. Each
// failure is reported here with one message naming the file, and the
// function returns empty/false.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "cli/buffer.h"

namespace korvex::cli {

class InputFile {
public:
    // Opens `path` for reading. A directory counts as unreadable.
    static std::optional<InputFile> open(const char* path);
    InputFile(InputFile&& other) noexcept;
    InputFile& operator=(InputFile&&) = delete;
    ~InputFile();

    // The size a seek found at the start, for a regular file that can be
    // sized; nothing more is ever read. Empty for pipes, terminals and /proc
    // files, which are read to their end.
    std::optional<std::uint64_t> size() const { return size_; }

    // Whether `path` names this very file (device and inode), however named.
    bool is(const char* path) const;

    // Fills `buffer` as far as the file goes and returns the bytes read:
    // fewer than asked only at the end.
    std::optional<std::size_t> read(std::span<std::uint8_t> buffer);

    // The rest of the file in one buffer. A file larger than `max_size` is
    // refused: one of known size before anything is allocated, others once
    // max_size + 1 bytes have come.
    std::optional<Buffer> read_all(std::uint64_t max_size);

private:
    InputFile(const char* path, int fd) : path_(path), fd_(fd) {}

    const char* path_;
    int fd_;
    struct stat stat_ {};
    std::optional<std::uint64_t> size_;
    std::uint64_t left_ = UINT64_MAX;
};

// OUTFILE, written so that a failure at any step leaves an existing file
// untouched: the data goes to a new file beside it that is flushed and
// renamed over it by commit(), and is removed if the object goes before
// that. A new file gets permission bits 0600, an existing one keeps its own
// (and its owner and group where the process may set them); a symbolic link
// keeps pointing at the file it names, which is the one replaced; an
// existing file that is not a regular file (a pipe, a device) is written
// directly and receives the data as it comes. A replaced file loses its
// other hard links.
class OutputFile {
public:
    static std::optional<OutputFile> create(const char* path);
    // Whether `path` names a pipe, device or socket, which create() would
    // open to write directly, and so not rewritable().
    static bool writes_directly(const char* path);
    OutputFile(OutputFile&& other) noexcept;
    OutputFile& operator=(OutputFile&&) = delete;
    ~OutputFile();

    // Whether bytes already written can be written again (rewrite()): true
    // of the new file, not of a pipe or device written directly.
    bool rewritable() const { return !temp_.empty(); }

    bool write(std::span<const std::uint8_t> data);
    bool rewrite(std::uint64_t offset, std::span<const std::uint8_t> data);
    bool commit();

private:
    explicit OutputFile(const char* path) : path_(path) {}

    const char* path_;
    int fd_ = -1;
    std::string temp_;  // the new file until it is renamed; empty when written directly
    std::string target_;
    std::string directory_;
    bool exists_ = false;
    struct stat existing_ {};
};

}  // namespace korvex::cli
