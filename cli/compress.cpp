#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <new>

#include "cli/driver.h"
#include "cli/file_io.h"
#include "cli/messages.h"
#include "codec/stream_encoder.h"
#include "codec/workspace.h"
#include "lib/parallel.h"

namespace korvex::cli {

namespace {

// Fills its span as far as INFILE goes, fewer bytes only at the end; empty
// after a reported failure.
using Reader = std::function<std::optional<std::size_t>(std::span<std::uint8_t>)>;

// The memory of one run, of fixed size: the window the encoder reads INFILE
// into, and the header and one block's tokens.
struct Encoding {
    Buffer window;
    Buffer output;
    std::unique_ptr<EncoderWorkspace> workspace;
};

// As many threads as the process may run at once, which is how a user
// limits them: `taskset -c 0 korvex ...` runs on one. An input of unknown
// size (a pipe) may be large; each block still decides by its own length.
unsigned threads_for(std::optional<std::uint64_t> size) {
    return threads_worth(size.value_or(UINT64_MAX), 0);
}

// Each thread gets a block's worth of positions in every window, so that a
// window's parse keeps them all busy and the memory grows with the threads;
// one thread alone takes smaller blocks (driver.h says why).
//
// The window starts on a cache line: the encoder moves it by multiples of
// one, so every read then lands at the same offset within a line as it
// stands in INFILE, where the kernel's copy runs at full speed (reads of
// 256 KiB from the RAM disk at random offsets took about twice as long
// alone; in the tool the copy's share of the time fell from about 1.7% to
// 1.4%).
std::optional<Encoding> allocate_encoding(unsigned threads) {
    const std::size_t block = threads > 1 ? encode_block_size * threads : one_thread_block_size;
    std::optional<Buffer> window = Buffer::allocate_aligned(stream_window_size(block), stream_move_unit);
    std::optional<Buffer> output =
        Buffer::allocate(header_size + stream_output_bound(window ? window->size() : 0));
    std::unique_ptr<EncoderWorkspace> workspace(new (std::nothrow) EncoderWorkspace);
    if (!window || !output || !workspace) {
        return std::nullopt;
    }
    return Encoding{std::move(*window), std::move(*output), std::move(workspace)};
}

// Encodes the block the window holds, the input's last when `input_ended`,
// on the threads of `parallel` where it can have them, else on this one:
// the same bytes either way.
std::size_t encode_block(CompressionType type, StreamEncoder& encoder, bool input_ended,
                         std::span<std::uint8_t> output, ParallelEncoder& parallel) {
    const std::optional<StreamBlock> block = parallel.threads() > 1 ? encoder.next_block(input_ended)
                                                                    : std::nullopt;
    if (block && block->stop - block->point.pos >= parallel_from) {
        ParsePoint end = block->point;
        const std::optional<std::size_t> written =
            parallel.encode_range(type, block->window, block->final, block->stop, end, output);
        if (written) {
            encoder.block_encoded(*block, end);
            return *written;
        }
    }
    return input_ended ? encoder.finish(output) : encoder.encode_ready(output);
}

// Encodes all that `read` yields into `out`, the header first, written with
// the first block's tokens. It says the count read where the first window
// already held the whole input, else `expected`, and is rewritten at the end
// where the count differs.
bool encode_blocks(CompressionType type, const Reader& read, std::uint64_t expected, Encoding& e,
                   unsigned threads, OutputFile& out, const char* infile) {
    StreamEncoder encoder(type, e.window.span(), *e.workspace);
    // One set of threads and their memory for every window; joined on
    // every way out of here.
    ParallelEncoder parallel(threads);
    std::uint64_t total = 0;
    std::optional<std::uint32_t> header_count;
    for (bool input_ended = false; !input_ended;) {
        const std::span<std::uint8_t> space = encoder.space();
        const std::optional<std::size_t> n = read(space);
        if (!n) {
            return false;
        }
        encoder.commit(*n);
        input_ended = *n < space.size();
        total += *n;
        if (total > max_input_size) {
            report_too_large(infile);
            return false;
        }
        std::span<std::uint8_t> output = e.output.span();
        std::size_t head = 0;
        if (!header_count) {
            header_count = static_cast<std::uint32_t>(input_ended ? total : expected);
            write_header({type, *header_count}, output.first<header_size>());
            head = header_size;
        }
        const std::size_t length = encode_block(type, encoder, input_ended, output.subspan(head), parallel);
        if (!out.write(output.first(head + length))) {
            return false;
        }
    }
    if (total == *header_count) {
        return true;
    }
    // A descriptor, pipe or device has passed the header on: INFILE changed
    // size while it was read.
    if (!out.rewritable()) {
        report_unreadable(infile);
        return false;
    }
    std::array<std::uint8_t, header_size> header{};
    write_header({type, static_cast<std::uint32_t>(total)}, header);
    return out.rewrite(0, header);
}
}  // namespace

int compress_file(InputFile& in, CompressionType type, const char* outfile) {
    const std::optional<std::uint64_t> hint = in.size_hint();
    if (hint && *hint > max_input_size) {
        return report_too_large(in.path());
    }
    // Where the memory for every thread's share cannot be had, one thread's
    // still does the work, with the same bytes.
    unsigned threads = threads_for(hint);
    std::optional<Encoding> encoding = allocate_encoding(threads);
    if (!encoding && threads > 1) {
        threads = 1;
        encoding = allocate_encoding(threads);
    }
    if (!encoding) {
        return report(no_memory_message);
    }
    const std::optional<FileIdentity> identity = in.identity();
    // INFILE is read whole first where OUTFILE is INFILE itself, and where a
    // header that cannot be rewritten would have to be written before
    // INFILE's size is known (a pipe; a /proc file claims 0 bytes).
    std::optional<Buffer> whole;
    if (names_file(outfile, identity)) {
        whole = read_rest(in, max_input_size, {});
        if (!whole) {
            return status_failure;
        }
        in.close();
    }
    OutputFile out;
    if (!out.open(outfile, identity)) {
        return status_failure;
    }
    if (!whole && !out.rewritable() && hint.value_or(0) == 0) {
        whole = read_rest(in, max_input_size, {});
        if (!whole) {
            return status_failure;
        }
        in.close();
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
        done = encode_blocks(type, from_memory, whole->size(), *encoding, threads, out, in.path());
    } else {
        // A header that cannot be rewritten says the size INFILE had when it
        // was opened, and no more of it is read, as a whole-file read of that
        // size would: a file that grows meanwhile gives that prefix.
        std::uint64_t left = out.rewritable() ? UINT64_MAX : hint.value_or(0);
        const Reader from_file = [&in, &left](std::span<std::uint8_t> to) {
            const std::optional<std::size_t> n =
                in.read(to.first(static_cast<std::size_t>(std::min<std::uint64_t>(to.size(), left))));
            left -= n.value_or(0);
            return n;
        };
        done = encode_blocks(type, from_file, hint.value_or(0), *encoding, threads, out, in.path());
    }
    return done && out.commit() ? status_success : status_failure;
}

}  // namespace korvex::cli
