#include "cli/driver.h"

#include <span>

#include "cli/args.h"
#include "cli/messages.h"
#include "lib/files/actions.h"
#include "lib/files/file_io.h"

namespace korvex::cli {

int run_driver(int argc, const char* const* argv) {
    const std::span<const char* const> args(argv, static_cast<std::size_t>(argc));
    const ScanResult scan = scan_arguments(args.subspan(args.empty() ? 0 : 1));
    if (scan.stop) {
        if (scan.show_usage) {
            print_usage();
        } else {
            report(scan.message);
        }
        return scan.status;
    }
    const Arguments& arguments = scan.arguments;
    // The operands are views of argv's own strings, so they end in a NUL.
    const char* infile = arguments.infile->data();
    const char* outfile = arguments.outfile->data();
    // The reader of OUTFILE's data must not find a message among it.
    if (files::names_standard_output(outfile)) {
        send_messages_to_standard_error();
    }

    const bool compressing = arguments.action != Action::decompress;
    files::InputFile file;
    if (!file.open(infile)) {
        return report(file.failure());
    }
    if (compressing) {
        return report(files::compress_file(file, compression_type(arguments.action), outfile, 0,
                                           files::Signals::handled));
    }
    return report(files::decompress_file(file, outfile, files::Signals::handled));
}

}  // namespace korvex::cli
