// The C interface's file calls: the command line's own actions, on its
// streaming engine and file handling, run under a record that keeps what the
// tool would print and turns it into an error code.
#include <sys/stat.h>

#include <cerrno>

#include "cli/driver.h"
#include "cli/file_io.h"
#include "cli/messages.h"
#include "lib/korvex.h"

namespace {

using korvex::cli::Failure;

// The code for what the tool would have printed.
int code_of(const Failure& failure, const char* src, int* os_error) {
    switch (failure.what) {
        case Failure::What::unreadable:
            *os_error = failure.error;
            return KORVEX_ERROR_READ;
        case Failure::What::too_large:
            return KORVEX_ERROR_INPUT_TOO_LARGE;
        case Failure::What::file_error:
            *os_error = failure.error;
            return failure.path.data() == src ? KORVEX_ERROR_READ : KORVEX_ERROR_WRITE;
        case Failure::What::content_lost:
            *os_error = failure.error;
            return KORVEX_ERROR_WRITE;
        case Failure::What::message:
            break;
    }
    if (failure.text == korvex::cli::unknown_type_message) {
        return KORVEX_ERROR_NOT_KORVEX;
    }
    // The actions print no other message than these two.
    return failure.text == korvex::cli::no_memory_message ? KORVEX_ERROR_NO_MEMORY : KORVEX_ERROR_WRITE;
}

// Runs `action` on `src` opened, as the tool's driver does, and returns its
// code. What it reports is kept, and the process's signals are left alone.
template <class Action>
int run(const char* src, int* os_error, Action&& action) {
    int ignored = 0;
    int* const error = os_error != nullptr ? os_error : &ignored;
    *error = 0;
    const korvex::cli::FailureRecord record;
    const korvex::cli::SignalsLeftAlone signals;
    korvex::cli::InputFile in;
    if (in.open(src) && action(in) == korvex::cli::status_success) {
        return KORVEX_OK;
    }
    // Every way to failure reports it; an action that failed silently would
    // be a fault of its own.
    return record.failure() ? code_of(*record.failure(), src, error) : KORVEX_ERROR_WRITE;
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
    return run(src, os_error, [&](korvex::cli::InputFile& in) {
        return korvex::cli::compress_file(in, static_cast<korvex::CompressionType>(type), dst, threads);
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
    korvex::cli::DecompressChecks checks{findings, strict != 0, false};
    // Where the output goes out as it comes (a pipe, a device, a descriptor
    // such as /dev/stdout, however it was redirected), a strict call checks
    // the whole file first, so that a damaged one writes nothing: `src` is
    // then read twice, which a pipe cannot be.
    if (checks.strict && dst != nullptr && korvex::cli::written_as_it_comes(dst)) {
        struct stat st {};
        if (::stat(src, &st) == 0 && !S_ISREG(st.st_mode)) {
            if (os_error != nullptr) {
                *os_error = ESPIPE;
            }
            return KORVEX_ERROR_READ;
        }
        const int rc = run(src, os_error, [&](korvex::cli::InputFile& in) {
            return korvex::cli::decompress_file(in, nullptr, &checks);
        });
        if (rc != KORVEX_OK || checks.damaged) {
            return checks.damaged ? KORVEX_ERROR_DAMAGED : rc;
        }
    }
    const int rc = run(src, os_error, [&](korvex::cli::InputFile& in) {
        return korvex::cli::decompress_file(in, dst, &checks);
    });
    return checks.damaged ? KORVEX_ERROR_DAMAGED : rc;
}

}  // extern "C"
