#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <new>

#include "cli/driver.h"
#include "cli/file_io.h"
#include "cli/messages.h"
#include "codec/workspace.h"

namespace korvex::cli {

namespace {

// What the encoder reads: the type's history before the range, the range of
// at least a block, and the look-ahead after it; a range that ends in a fill
// may leave up to one more look-ahead of positions for the next.
constexpr std::size_t window_capacity = block_size + max_window + max_literal_run + 2 * range_lookahead;

// Fills its span as far as INFILE goes, fewer bytes only at the end; empty
// after a reported failure.
using Reader = std::function<std::optional<std::size_t>(std::span<std::uint8_t>)>;

struct Encoding {
    Buffer window;
    Buffer stream;  // the header, then one range's tokens
    std::unique_ptr<EncoderWorkspace> workspace;
};

std::optional<Encoding> allocate_encoding() {
    std::optional<Buffer> window = Buffer::allocate(window_capacity);
    std::optional<Buffer> stream = Buffer::allocate(header_size + range_bound(window_capacity));
    std::unique_ptr<EncoderWorkspace> workspace(new (std::nothrow) EncoderWorkspace);
    if (!window || !stream || !workspace) {
        return std::nullopt;
    }
    return Encoding{std::move(*window), std::move(*stream), std::move(workspace)};
}

// Encodes one range of the window: the one step a parallel encoder replaces.
std::size_t encode_block(CompressionType type, std::span<const std::uint8_t> window, bool final,
                         std::size_t stop, ParsePoint& point, std::span<std::uint8_t> output,
                         EncoderWorkspace& workspace) {
    return encode_range(type, window, final, stop, point, output, workspace);
}

// Encodes all that `read` yields into `out`, header first. The header says
// `expected` bytes, or the count read when the first window already held
// everything, and is rewritten at the end where the count differs.
bool encode_blocks(CompressionType type, const Reader& read, std::optional<std::uint64_t> expected,
                   Encoding& e, OutputFile& out, const char* infile) {
    std::uint8_t* const window = e.window.data();
    std::size_t used = 0;
    std::uint64_t total = 0;
    ParsePoint point;
    std::optional<std::uint32_t> header_count;
    for (;;) {
        const std::optional<std::size_t> n = read({window + used, window_capacity - used});
        if (!n) {
            return false;
        }
        const bool final = used + *n < window_capacity;
        used += *n;
        total += *n;
        if (total > max_input_size) {
            report_too_large(infile);
            return false;
        }
        std::span<std::uint8_t> output = e.stream.span();
        std::size_t head = 0;
        if (!header_count) {
            header_count = static_cast<std::uint32_t>(final ? total : expected.value_or(0));
            write_header({type, *header_count}, output.first<header_size>());
            head = header_size;
        }
        const std::size_t stop = final ? used : used - range_lookahead;
        const std::size_t length =
            encode_block(type, {window, used}, final, stop, point, output.subspan(head), *e.workspace);
        if (!out.write(output.first(head + length))) {
            return false;
        }
        if (final) {
            break;
        }
        // Keep the history the next range's copies reach back into and the
        // pending literals; the window starts at INFILE's start until the
        // parse is a whole history past it.
        const std::size_t keep =
            std::min(point.literal_start, point.pos - std::min(point.pos, std::size_t{max_window}));
        std::memmove(window, window + keep, used - keep);
        used -= keep;
        point.pos -= keep;
        point.literal_start -= keep;
    }
    if (total == *header_count) {
        return true;
    }
    // A pipe or device has already passed the header on.
    if (!out.rewritable()) {
        report_unreadable(infile);
        return false;
    }
    std::array<std::uint8_t, header_size> header{};
    write_header({type, static_cast<std::uint32_t>(total)}, header);
    return out.rewrite(0, header);
}

}  // namespace

int compress_file(InputFile& in, CompressionType type, const char* infile, const char* outfile) {
    if (in.size() && *in.size() > max_input_size) {
        return report_too_large(infile);
    }
    // INFILE is read whole first when OUTFILE is INFILE itself, or when a
    // header that cannot be rewritten must be written before INFILE's size
    // is known.
    std::optional<Buffer> whole;
    if (in.is(outfile) || (!in.size() && OutputFile::writes_directly(outfile))) {
        whole = in.read_all(max_input_size);
        if (!whole) {
            return status_failure;
        }
    }
    std::optional<Encoding> encoding = allocate_encoding();
    if (!encoding) {
        return report(no_memory_message);
    }
    std::optional<OutputFile> out = OutputFile::create(outfile);
    if (!out) {
        return status_failure;
    }
    bool done = false;
    if (whole) {
        std::span<const std::uint8_t> rest = whole->span();
        const Reader from_memory = [&rest](std::span<std::uint8_t> to) {
            const std::size_t n = std::min(to.size(), rest.size());
            std::copy_n(rest.begin(), n, to.begin());
            rest = rest.subspan(n);
            return std::optional<std::size_t>(n);
        };
        done = encode_blocks(type, from_memory, whole->size(), *encoding, *out, infile);
    } else {
        const Reader from_file = [&in](std::span<std::uint8_t> to) { return in.read(to); };
        done = encode_blocks(type, from_file, in.size(), *encoding, *out, infile);
    }
    return done && out->commit() ? status_success : status_failure;
}

}  // namespace korvex::cli
