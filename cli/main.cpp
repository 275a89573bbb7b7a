#include <csignal>
#include <new>

#include "cli/driver.h"
#include "cli/messages.h"

int main(int argc, char** argv) {
    // A reader that goes away is a write failure to report, not a reason to
    // die without a word.
    static_cast<void>(std::signal(SIGPIPE, SIG_IGN));
    // So is a file grown past `ulimit -f`: EFBIG, reported like ENOSPC.
    static_cast<void>(std::signal(SIGXFSZ, SIG_IGN));
    try {
        return korvex::cli::run_driver(argc, argv);
    } catch (const std::bad_alloc&) {
        // The buffers are allocated without exceptions; this is a path or a
        // name that could not be built. Anything half-written is gone by now.
        return korvex::cli::report(korvex::cli::no_memory_message);
    }
}
