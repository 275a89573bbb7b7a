// Reading INFILE and writing OUTFILE. Each file keeps the first failure of
// the calls on it as a Result naming it, so that callers only pass it on.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "lib/buffer.h"
#include "lib/files/result.h"

namespace korvex::files {

// Which file a descriptor is, so that OUTFILE can be recognised as INFILE.
struct FileIdentity {
    dev_t device = 0;
    ino_t inode = 0;
    bool operator==(const FileIdentity&) const = default;
};

// INFILE, read in blocks until it ends, whatever size it claims.
class InputFile {
public:
    InputFile() = default;
    InputFile(const InputFile&) = delete;
    InputFile& operator=(const InputFile&) = delete;
    ~InputFile();

    // Opens `path` for reading. A regular file is sized by seeking to its end
    // and back; one that cannot be rewound counts as unreadable, like a
    // directory. Returns false on failure, kept in failure().
    bool open(const char* path);

    // The size the file claimed when it was opened: a first guess for a
    // buffer, never a promise (files in /proc claim 0). Empty for pipes and
    // terminals.
    std::optional<std::uint64_t> size_hint() const { return size_hint_; }
    std::optional<FileIdentity> identity() const { return identity_; }
    const char* path() const { return path_; }

    // Fills `block` unless the file ends first; returns the bytes read, 0
    // only at the end. Empty on a read error, kept in failure().
    std::optional<std::size_t> read(std::span<std::uint8_t> block);

    void close();

    // The first failure on this file, of its own calls or of read_rest();
    // ok() while there is none.
    const Result& failure() const { return failure_; }
    // Keeps `result` unless a failure is kept already; returns false.
    bool fail(const Result& result);

private:
    int fd_ = -1;
    const char* path_ = "";
    std::optional<std::uint64_t> size_hint_;
    std::optional<FileIdentity> identity_;
    Result failure_;
};

// Whether `path` names the file `file` (however named: through links, or
// another hard link).
bool names_file(const char* path, const std::optional<FileIdentity>& file);

// Whether `path` names the file open as standard output.
bool names_standard_output(const char* path);

// Reads what is left of `file` after the bytes `head` already taken from it,
// and returns them all, `head` first. More than `max_size` bytes in all is
// refused, before anything is allocated where the file's size says so. A
// failure, too large and no memory among them, is kept as the file's.
std::optional<Buffer> read_rest(InputFile& file, std::uint64_t max_size, std::span<const std::uint8_t> head);

// Whether OutputFile objects handle the signals that end the process, to
// remove a named temporary file first: the tool does; the library's file
// calls leave the process's signals to the program they run in, which may
// handle them itself, and a temporary file named meanwhile may then stay
// behind.
enum class Signals { handled, left_alone };

// OUTFILE, written by any number of write() calls and made visible by
// commit(). Where OUTFILE is a regular file that can be replaced, the data
// goes to a new file beside it that takes its place only when complete, with
// the old file's attributes; an object destroyed without commit() leaves the
// old file as it was and no new file behind.
//
// OUTFILE may also name one of the process's open descriptors (/dev/stdout,
// /proc/self/fd/N): the data then goes through that descriptor at its current
// position. Devices and pipes are written directly. An existing file beside
// which no new file may be made is written in place, as a plain write would
// do, but only by commit(), once the whole result is held in memory.
class OutputFile {
public:
    explicit OutputFile(Signals signals) : signals_(signals) {}
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;
    ~OutputFile();

    // Decides how `path` is written and opens it. `input` is INFILE, which
    // is refused where it could only be overwritten in place. Every call
    // that returns false keeps its failure in failure(), the first only.
    bool open(const char* path, std::optional<FileIdentity> input);

    // False on failure; later calls then do nothing.
    bool write(std::span<const std::uint8_t> data);

    // write() in two halves, for a writer on another thread: put() writes
    // without keeping a failure and returns 0 or the errno of the failure;
    // it may run on any thread while the owner makes no other call.
    // keep_write_failure() then keeps that failure, on the owner's thread,
    // as a failed write() would, and returns false.
    int put(std::span<const std::uint8_t> data) const;
    bool keep_write_failure(int error);

    // Whether rewrite() can change bytes already written: true of the new
    // file that replaces OUTFILE and of the memory that holds an in-place
    // result, false of a descriptor, pipe or device, which may have passed
    // them on.
    bool rewritable() const { return mode_ == Mode::replace || mode_ == Mode::in_place; }

    // Writes `data` at `offset` over bytes written before; false on
    // failure, like write().
    bool rewrite(std::uint64_t offset, std::span<const std::uint8_t> data);

    // Makes the written data OUTFILE's content, durably where it was written
    // to a new file. False on failure.
    bool commit();

    const Result& failure() const { return failure_; }

private:
    // in_place: an existing file beside which no new file may be made; the
    // data goes to an anonymous memory file, copied over it by commit().
    enum class Mode { closed, descriptor, direct, replace, in_place };

    bool fail(Outcome outcome, int error);
    bool fail_write(int error);
    bool fail_for_memory();
    bool copy_in_place();
    bool reserve_room(off_t size, off_t old_size) const;
    bool fail_after_truncation(int error);
    int make_temporary();  // 0 or the errno of the failure
    bool link_temporary();
    void discard();

    Signals signals_;
    Mode mode_ = Mode::closed;
    const char* path_ = "";
    int directory_ = -1;  // the folder that holds OUTFILE's name
    std::string name_;    // OUTFILE's name in that folder
    int fd_ = -1;         // where the data goes
    int existing_ = -1;   // the replaced file, open for writing
    struct stat existing_stat_ {};
    bool unnamed_ = false;  // fd_ is an O_TMPFILE file with no name yet
    std::string temp_name_;
    bool failed_ = false;
    Result failure_;
};

// Whether an OutputFile writes `path` as the data comes (a descriptor, a
// device or a pipe, which keep what they were sent before a failure) rather
// than making it OUTFILE's content only once complete; false also where the
// path cannot be followed, which open() then reports.
bool written_as_it_comes(const char* path);

}  // namespace korvex::files
