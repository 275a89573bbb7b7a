// What a file action ended with. The library's C calls turn it into an
// error code and the tool into its message and exit status; neither reads
// anything else about a failure, so a new kind here is a compile error in
// both until each has a case for it.
#pragma once

namespace korvex::files {

enum class Outcome {
    done,
    not_korvex,  // INFILE is not a compressed file of a known type
    no_memory,
    too_large,  // the header cannot describe `path`
    read,       // `path` could not be opened or read as INFILE
    create,     // OUTFILE `path` could not be made
    write,      // OUTFILE `path` could not be written
    // OUTFILE `path`, written in place, failed once its old content was
    // given up: it is neither old nor new.
    content_lost,
    damaged,  // a strict decompression had findings (the library's check)
};

struct Result {
    Outcome outcome = Outcome::done;
    // The file concerned, for too_large, read, create and write: one of the
    // paths the action was given, so it lives as long as the caller's.
    const char* path = "";
    // The errno of the system call that failed; 0 where none did (a file
    // that changed size while it was read, memory that ran out).
    int error = 0;

    bool ok() const { return outcome == Outcome::done; }
};

}  // namespace korvex::files
