// Everything korvex prints: the usage text and one-line messages, on
// standard output unless that is OUTFILE itself.
#pragma once

#include <optional>
#include <string_view>

namespace korvex::cli {

inline constexpr std::string_view usage_text =
    "\nkorvex 0.3 by pelgrune\n\n"
    "Usage: korvex [OPTION] INFILE OUTFILE\n"
    "  -c       compress INFILE into OUTFILE\n"
    "  -c2      compress INFILE into OUTFILE using type2 compression\n"
    "  -d       decompress INFILE into OUTFILE\n"
    "  -h       display this help and exit";

inline constexpr std::string_view no_action_message = "korvex: no action specified\nTry `korvex -h' for help";
inline constexpr std::string_view invalid_operand_message =
    "korvex: invalid operand\nTry `korvex -h' for help";
inline constexpr std::string_view no_input_message =
    "korvex: no input file specified\nTry `korvex -h' for help";
inline constexpr std::string_view no_output_message =
    "korvex: no output file specified\nTry `korvex -h' for help";
inline constexpr std::string_view no_memory_message = "Error: Not enough memory!";
inline constexpr std::string_view unknown_type_message =
    "Error: File not compressed or unknown compression type!";

// Exit statuses: 1 means the action was carried out, 0 that a problem was reported.
inline constexpr int status_success = 1;
inline constexpr int status_failure = 0;

void print_usage();

// Sends the messages from here on to standard error: for a run whose
// OUTFILE is standard output, where a message would land among the data.
// The usage text stays on standard output.
void send_messages_to_standard_error();

// A reported problem as a record: which file, what, and the errno of the
// system call that failed (0 where none did). The tool prints each as its
// message; the library's file calls keep it and turn it into an error code.
struct Failure {
    enum class What {
        message,       // `text` alone
        unreadable,    // "Couldn't read file"
        too_large,     // the header cannot describe `path`
        file_error,    // "Couldn't `verb` file", with the errno's text
        content_lost,  // a failed write in place, after the old content was given up
    };
    What what = What::message;
    std::string_view text;
    std::string_view path;
    std::string_view verb;
    int error = 0;
};

// While one lives on a thread, what the calls below report on that thread
// is kept in it, the first failure only, instead of printed: the library's
// file calls run the tool's actions under one. They nest.
class FailureRecord {
public:
    FailureRecord();
    ~FailureRecord();
    FailureRecord(const FailureRecord&) = delete;
    FailureRecord& operator=(const FailureRecord&) = delete;

    const std::optional<Failure>& failure() const { return failure_; }

private:
    friend void submit(const Failure& failure);
    FailureRecord* outer_;
    std::optional<Failure> failure_;
};

// Prints `failure` as the tool's message, or keeps it in the thread's
// FailureRecord.
void submit(const Failure& failure);

// Prints `text` and a line break; returns status_failure for `return report(...)`.
int report(std::string_view text);

// "Error: Couldn't read file 'NAME'!" and its line break; `error` is the
// errno of the failure, kept in a record but not printed.
int report_unreadable(std::string_view path, int error = 0);

// "Error: Couldn't VERB file 'NAME' (CAUSE)!", the cause being strerror(error).
// Nothing here allocates, so it also works when memory has run out.
int report_file_error(std::string_view verb, std::string_view path, int error);

// "Error: Couldn't write file 'NAME' (CAUSE); its old content is lost!": a
// write in place that failed once the old content was given up.
int report_content_lost(std::string_view path, int error);

// The header's size field cannot describe the file at `path`.
int report_too_large(std::string_view path);

}  // namespace korvex::cli
