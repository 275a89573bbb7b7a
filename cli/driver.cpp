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

    const bool compressing = arguments.action != Action::decompress;
    InputFile file;
    if (!file.open(infile)) {
        return status_failure;
    }
    // A file that is not compressed is told from its first bytes, before the
    // rest of it is read: INFILE may be endless (/dev/zero).
    std::array<std::uint8_t, header_size> head{};
    std::span<const std::uint8_t> taken;
    if (!compressing) {
        const std::optional<std::size_t> n = file.read(head);
        if (!n) {
            return status_failure;
        }
        taken = std::span<const std::uint8_t>(head).first(*n);
        if (!read_header(taken)) {
            return report(unknown_type_message);
        }
    }
    std::optional<Buffer> input =
        read_rest(file, compressing ? max_input_size : std::uint64_t{SIZE_MAX}, taken);
    const std::optional<FileIdentity> identity = file.identity();
    file.close();
    if (!input) {
        return status_failure;
    }
    if (compressing) {
        return compress_action(std::move(*input), compression_type(arguments.action), outfile, identity);
    }
    return decompress_action(std::move(*input), outfile, identity);
}

int decompress_action(Buffer input, const char* outfile, std::optional<FileIdentity> infile) {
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

    const std::array<std::span<const std::uint8_t>, 1> parts{output->span()};
    return save_file(outfile, parts, infile) ? status_success : status_failure;
}

}  // namespace korvex::cli
