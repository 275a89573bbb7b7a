// The C interface's file calls: the file layer's actions, the same the
// command line runs, with their results turned into error codes.
#include <sys/stat.h>

#include <cerrno>

#include <korvex/korvex.h>

#include "lib/files/actions.h"
#include "lib/files/file_io.h"

namespace {

using korvex::files::Outcome;
using korvex::files::Result;

int code_of(const Result& result) {
    switch (result.outcome) {
        case Outcome::done:
            return KORVEX_OK;
        case Outcome::not_korvex:
            return KORVEX_ERROR_NOT_KORVEX;
        case Outcome::no_memory:
            return KORVEX_ERROR_NO_MEMORY;
        case Outcome::too_large:
            return KORVEX_ERROR_INPUT_TOO_LARGE;
        case Outcome::read:
            return KORVEX_ERROR_READ;
        case Outcome::create:
        case Outcome::write:
        case Outcome::content_lost:
            return KORVEX_ERROR_WRITE;
        case Outcome::damaged:
            return KORVEX_ERROR_DAMAGED;
    }
    return KORVEX_ERROR_WRITE;  // not reached: the switch names every outcome
}

// Runs `action` on `src` opened, as the tool's driver does, and returns its
// code, with the errno of a failed system call in `os_error`. The actions
// leave the process's signals alone.
template <class Action>
int run(const char* src, int* os_error, Action&& action) {
    korvex::files::InputFile in;
    const Result result = in.open(src) ? action(in) : in.failure();
    if (os_error != nullptr) {
        *os_error = result.error;
    }
    return code_of(result);
}

}  // namespace

extern "C" {

int korvex_compress_file(const char* src, const char* dst, korvex_type type, unsigned threads,
                         int* os_error) {
    if (os_error != nullptr) {
        *os_error = 0;
    }
    if (src == nullptr || dst == nullptr || (type != KORVEX_TYPE1 && type != KORVEX_TYPE2)) {
        return KORVEX_ERROR_BAD_ARGUMENT;
    }
    return run(src, os_error, [&](korvex::files::InputFile& in) {
        return korvex::files::compress_file(in, static_cast<korvex::CompressionType>(type), dst, threads,
                                            korvex::files::Signals::left_alone);
    });
}

int korvex_decompress_file(const char* src, const char* dst, int strict, unsigned* findings, int* os_error) {
    if (os_error != nullptr) {
        *os_error = 0;
    }
    if (findings != nullptr) {
        *findings = 0;
    }
    if (src == nullptr || findings == nullptr) {
        return KORVEX_ERROR_BAD_ARGUMENT;
    }
    korvex::files::DecompressChecks checks{findings, strict != 0};
    // Where the output goes out as it comes (a pipe, a device, a descriptor
    // such as /dev/stdout, however it was redirected), a strict call checks
    // the whole file first, so that a damaged one writes nothing: `src` is
    // then read twice, which a pipe cannot be.
    if (checks.strict && dst != nullptr && korvex::files::written_as_it_comes(dst)) {
        struct stat st {};
        if (::stat(src, &st) == 0 && !S_ISREG(st.st_mode)) {
            if (os_error != nullptr) {
                *os_error = ESPIPE;
            }
            return KORVEX_ERROR_READ;
        }
        const int rc = run(src, os_error, [&](korvex::files::InputFile& in) {
            return korvex::files::decompress_file(in, nullptr, korvex::files::Signals::left_alone, &checks);
        });
        if (rc != KORVEX_OK) {
            return rc;
        }
    }
    return run(src, os_error, [&](korvex::files::InputFile& in) {
        return korvex::files::decompress_file(in, dst, korvex::files::Signals::left_alone, &checks);
    });
}

}  // extern "C"
