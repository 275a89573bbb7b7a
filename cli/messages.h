// Everything korvex prints: the usage text and one-line messages, on
// standard output unless that is OUTFILE itself.
#pragma once

#include <string_view>

#include "lib/files/result.h"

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

// Prints `text` and a line break; returns status_failure for `return report(...)`.
int report(std::string_view text);

// Prints the message for what an action ended with and returns its exit
// status: status_success for a done action, else status_failure.
int report(const files::Result& result);

}  // namespace korvex::cli
