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

namespace {

// The innermost record of this thread, if any.
thread_local FailureRecord* current_record = nullptr;

void print(const Failure& failure) {
    switch (failure.what) {
        case Failure::What::message:
            put(failure.text);
            put("\n");
            break;
        case Failure::What::unreadable:
            put("Error: Couldn't read file '");
            put(failure.path);
            put("'!\n");
            break;
        case Failure::What::too_large:
            put("Error: File '");
            put(failure.path);
            put("' is too large: korvex handles files of less than 4 GiB!\n");
            break;
        case Failure::What::file_error:
            put("Error: Couldn't ");
            put(failure.verb);
            put(" file '");
            put(failure.path);
            put("' (");
            put(std::strerror(failure.error));
            put(")!\n");
            break;
        case Failure::What::content_lost:
            put("Error: Couldn't write file '");
            put(failure.path);
            put("' (");
            put(std::strerror(failure.error));
            put("); its old content is lost!\n");
            break;
    }
}

}  // namespace

FailureRecord::FailureRecord() : outer_(current_record) { current_record = this; }

FailureRecord::~FailureRecord() { current_record = outer_; }

void submit(const Failure& failure) {
    if (current_record == nullptr) {
        print(failure);
    } else if (!current_record->failure_) {
        current_record->failure_ = failure;
    }
}

int report(std::string_view text) {
    submit({Failure::What::message, text, {}, {}, 0});
    return status_failure;
}

int report_unreadable(std::string_view path, int error) {
    submit({Failure::What::unreadable, {}, path, {}, error});
    return status_failure;
}

int report_file_error(std::string_view verb, std::string_view path, int error) {
    submit({Failure::What::file_error, {}, path, verb, error});
    return status_failure;
}

int report_content_lost(std::string_view path, int error) {
    submit({Failure::What::content_lost, {}, path, "write", error});
    return status_failure;
}

int report_too_large(std::string_view path) {
    submit({Failure::What::too_large, {}, path, {}, 0});
    return status_failure;
}

}  // namespace korvex::cli
