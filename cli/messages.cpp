#include "cli/messages.h"

#include <cstdio>

namespace korvex::cli {

namespace {

void put(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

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

}  // namespace korvex::cli
