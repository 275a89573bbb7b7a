#include "cli/messages.h"

#include <cstdio>
#include <cstring>

namespace korvex::cli {

namespace {

// A failed write to standard output leaves nothing better to report it on.
void put(std::string_view text) { static_cast<void>(std::fwrite(text.data(), 1, text.size(), stdout)); }

}  // namespace

void print_usage() {
    put(usage_text);
    put("\n");
}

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
