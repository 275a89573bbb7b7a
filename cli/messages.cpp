#include "cli/messages.h"

#include <cstdio>
#include <cstring>

namespace korvex::cli {

namespace {

std::FILE* messages = stdout;

// A failed write of a message leaves nothing better to report it on.
void put(std::string_view text, std::FILE* to = messages) {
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

int report_unreadable(std::string_view path) {
    put("Error: Couldn't read file '");
    put(path);
    put("'!\n");
    return status_failure;
}

int report_file_error(std::string_view verb, std::string_view path, int error) {
    put("Error: Couldn't ");
    put(verb);
    put(" file '");
    put(path);
    put("' (");
    put(std::strerror(error));
    put(")!\n");
    return status_failure;
}

int report_too_large(std::string_view path) {
    put("Error: File '");
    put(path);
    put("' is too large: korvex handles files of less than 4 GiB!\n");
    return status_failure;
}

}  // namespace korvex::cli
