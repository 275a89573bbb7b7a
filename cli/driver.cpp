#include "cli/driver.h"

#include <array>
#include <span>
#include <string>

#include "cli/args.h"
#include "cli/file_io.h"
#include "cli/messages.h"
#include "codec/decoder.h"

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

    std::optional<InputFile> in = InputFile::open(infile);
    if (!in) {
        return status_failure;
    }
    if (arguments.action != Action::decompress) {
        return compress_file(*in, compression_type(arguments.action), infile, outfile);
    }
    std::optional<Buffer> input = in->read_all(SIZE_MAX);
    if (!input) {
        return status_failure;
    }
    return decompress_action(std::move(*input), outfile);
}

int decompress_action(Buffer input, const char* outfile) {
    const std::optional<FileHeader> header = read_header(input.span());
    if (!header) {
        return report(unknown_type_message);
    }
    std::optional<Buffer> output = Buffer::allocate(header->uncompressed_size, /*zeroed=*/true);
    if (!output) {
        return report(no_memory_message);
    }
    decode_stream(header->type, input.span().subspan(header_size), output->span());
    input.reset();

    std::optional<OutputFile> out = OutputFile::create(outfile);
    return out && out->write(output->span()) && out->commit() ? status_success : status_failure;
}

}  // namespace korvex::cli
