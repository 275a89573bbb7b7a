/*
 * Turns the command line into either complete arguments or a reason to stop. The scan goes through
 * the arguments once and returns at the first unknown option, third operand or request for help;
 * only after it are a missing action, input and output looked for, in that order.
 */
#include "cli/args.h"

#include "cli/messages.h"

namespace korvex::cli {

namespace {

ScanResult stop_with(std::string_view message) {
    ScanResult result;
    result.stop = true;
    result.message = message;
    result.status = status_failure;
    return result;
}

ScanResult stop_with_usage() {
    ScanResult result;
    result.stop = true;
    result.show_usage = true;
    result.status = status_success;
    return result;
}

}  // namespace

ScanResult scan_arguments(std::span<const char* const> args) {
    if (args.empty()) {
        return stop_with(no_action_message);
    }
    Arguments parsed;
    for (const char* arg : args) {
        const std::string_view text(arg);
        if (text.starts_with('-')) {
            // A lone "-" yields '\0' and is rejected as an invalid operand.
            const char letter = text.size() > 1 ? text[1] : '\0';
            switch (letter) {
                case 'd':
                    parsed.action = Action::decompress;
                    break;
                case 'c':
                    // "-c2" selects type 2, while "-c" and "-c9" both select type 1.
                    parsed.action = text.size() > 2 && text[2] == '2' ? Action::compress_type2
                                                                      : Action::compress_type1;
                    break;
                case 'h':
                    return stop_with_usage();
                default:
                    return stop_with(invalid_operand_message);
            }
        } else if (!parsed.infile) {
            // This is a view into the argument itself, so the argument strings must outlive the
            // result.
            parsed.infile = text;
        } else if (!parsed.outfile) {
            parsed.outfile = text;
        } else {
            return stop_with(invalid_operand_message);
        }
    }
    if (parsed.action == Action::none) {
        return stop_with(no_action_message);
    }
    if (!parsed.infile) {
        return stop_with(no_input_message);
    }
    if (!parsed.outfile) {
        return stop_with(no_output_message);
    }
    ScanResult result;
    result.arguments = parsed;
    return result;
}

CompressionType compression_type(Action action) {
    // Any action other than compress_type2, even decompress, maps to type 1.
    return action == Action::compress_type2 ? CompressionType::type2 : CompressionType::type1;
}

}  // namespace korvex::cli
