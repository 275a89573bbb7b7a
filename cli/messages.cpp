#include "cli/messages.h"

#include <cstdio>
#include <cstring>

namespace korvex::cli {

namespace {

std::FILE* messages = stdout;

// A failed write of a message leaves nothing better to report it on.
void put(std::string_view text, std::FILE* to = messages) {
    // The default stream is looked up at each call, so a switch to standard error affects later
    // messages.
    static_cast<void>(std::fwrite(text.data(), 1, text.size(), to));
}

}  // namespace

void print_usage() {
    put(usage_text, stdout);
    put("\n", stdout);
}

void send_messages_to_standard_error() { messages = stderr; }

int report(std::string_view text) {
    put(text);
    put("\n");
    return status_failure;
}

namespace {

// "Error: Couldn't VERB file 'NAME' (CAUSE)!", the cause being
// strerror(error). Nothing here allocates, so it also works when memory has
// run out.
int report_file_error(std::string_view verb, const files::Result& result) {
    put("Error: Couldn't ");
    put(verb);
    put(" file '");
    put(result.path);
    put("' (");
    put(std::strerror(result.error));
    put(")!\n");
    return status_failure;
}

}  // namespace

int report(const files::Result& result) {
    using files::Outcome;
    switch (result.outcome) {
        case Outcome::done:
            return status_success;
        case Outcome::not_korvex:
            return report(unknown_type_message);
        case Outcome::no_memory:
            return report(no_memory_message);
        case Outcome::too_large:
            put("Error: File '");
            put(result.path);
            put("' is too large: korvex handles files of less than 4 GiB!\n");
            return status_failure;
        case Outcome::read:
            // The cause is kept for the library's callers, not printed.
            put("Error: Couldn't read file '");
            put(result.path);
            put("'!\n");
            return status_failure;
        case Outcome::create:
            return report_file_error("create", result);
        case Outcome::write:
            return report_file_error("write", result);
        case Outcome::content_lost:
            put("Error: Couldn't write file '");
            put(result.path);
            put("' (");
            put(std::strerror(result.error));
            put("); its old content is lost!\n");
            return status_failure;
        case Outcome::damaged:
            break;  // only the library's strict check finds it
    }
    return status_failure;
}

}  // namespace korvex::cli
