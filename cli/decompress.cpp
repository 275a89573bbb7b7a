#include <algorithm>
#include <array>
#include <functional>

#include "cli/block_writer.h"
#include "cli/driver.h"
#include "cli/file_io.h"
#include "cli/messages.h"
#include "codec/decoder.h"

namespace korvex::cli {

namespace {

// The stream's next bytes, up to a block: empty at its end, or after a
// reported failure (with `failed` set).
using ChunkReader = std::function<std::span<const std::uint8_t>(bool& failed)>;

// Decodes what `next` yields into the windows and writes the bytes the
// stream does not produce as zeros, so that OUTFILE has the header's size.
// No more of the stream is read once decoding has stopped. Each full block
// is handed to `out` and decoding goes on in the next window, while the
// writer may still hold the windows of the blocks before.
bool decode_blocks(const FileHeader& header, const ChunkReader& next,
                   std::span<const std::span<std::uint8_t>> windows, Buffer& zeros, BlockWriter& out) {
    StreamDecoder decoder = start_decode(header.type, header.uncompressed_size);
    std::size_t current = 0;
    std::span<std::uint8_t> window = windows[0];
    // A step ends with each chunk, but its output follows the last step's in
    // the window until the block is full: whole blocks are written.
    std::size_t pending = 0;
    for (DecodeStep step{}; !step.done;) {
        bool failed = false;
        std::span<const std::uint8_t> chunk = next(failed);
        if (failed) {
            return false;
        }
        const bool at_end = chunk.empty();
        // A step returns with each full block, so it is asked again while
        // output comes.
        do {
            step = at_end ? finish_decode(decoder, window) : decode_some(decoder, chunk, window);
            pending += step.output.size();
            const std::uint8_t* const produced_end = step.output.data() + step.output.size();
            const bool full = produced_end == window.data() + window.size();
            if (pending > 0 && (step.done || full)) {
                if (!out.write({produced_end - pending, pending})) {
                    return false;
                }
                pending = 0;
                if (full && windows.size() > 1) {
                    current = (current + 1) % windows.size();
                    move_window(decoder, window, windows[current]);
                    window = windows[current];
                }
            }
            chunk = chunk.subspan(step.consumed);
        } while (!step.done && (!chunk.empty() || !step.output.empty()));
    }
    std::fill_n(zeros.data(), zeros.size(), std::uint8_t{0});
    for (std::size_t left = header.uncompressed_size - decode_result(decoder).produced; left > 0;) {
        const std::size_t n = std::min(left, zeros.size());
        if (!out.write({zeros.data(), n})) {
            return false;
        }
        left -= n;
    }
    return true;
}
}  // namespace

int decompress_file(InputFile& in, const char* outfile) {
    // A file that is not compressed is told from its first bytes, before the
    // rest of it is read: INFILE may be endless (/dev/zero).
    std::array<std::uint8_t, header_size> head{};
    const std::optional<std::size_t> taken = in.read(head);
    if (!taken) {
        return status_failure;
    }
    const std::optional<FileHeader> header = read_header(std::span(head).first(*taken));
    if (!header) {
        return report(unknown_type_message);
    }
    const std::optional<FileIdentity> identity = in.identity();
    // OUTFILE that is INFILE itself is written only once INFILE is read whole.
    std::optional<Buffer> whole;
    if (names_file(outfile, identity)) {
        whole = read_rest(in, SIZE_MAX, {});
        if (!whole) {
            return status_failure;
        }
        in.close();
    }
    const std::size_t window_size = decode_window_size(decode_output_block);
    std::array<std::optional<Buffer>, decode_windows> windows;
    windows[0] = Buffer::allocate(window_size);
    std::optional<Buffer> chunk = Buffer::allocate(decode_block_size);
    if (!windows[0] || !chunk) {
        return report(no_memory_message);
    }
    OutputFile out;
    if (!out.open(outfile, identity)) {
        return status_failure;
    }
    // More than a window's output is written on a thread while the next
    // block is decoded, in windows of its own. Without the memory for a
    // second one or the thread, everything is done on this one thread in the
    // one window, as a smaller file is.
    std::array<std::span<std::uint8_t>, decode_windows> spans{windows[0]->span()};
    std::size_t window_count = 1;
    if (header->uncompressed_size > window_size) {
        for (; window_count < decode_windows; ++window_count) {
            windows[window_count] = Buffer::allocate(window_size);
            if (!windows[window_count]) {
                break;
            }
            spans[window_count] = windows[window_count]->span();
        }
    }
    // Declared after the buffers it writes from and the file it writes to,
    // so that its thread has stopped before they go.
    BlockWriter writer(out, window_count - 1);
    if (window_count < 2 || !writer.start()) {
        window_count = 1;
        std::for_each(windows.begin() + 1, windows.end(), [](std::optional<Buffer>& w) { w.reset(); });
    }
    std::span<const std::uint8_t> rest = whole ? whole->span() : std::span<const std::uint8_t>();
    const ChunkReader next = [&](bool& failed) -> std::span<const std::uint8_t> {
        if (whole) {
            const std::span<const std::uint8_t> piece = rest.first(std::min(rest.size(), decode_block_size));
            rest = rest.subspan(piece.size());
            return piece;
        }
        const std::optional<std::size_t> n = in.read(chunk->span());
        failed = !n;
        return {chunk->data(), n.value_or(0)};
    };
    // The chunk's buffer is free for the zeros once the stream is done with.
    const bool done = decode_blocks(*header, next, std::span(spans).first(window_count), *chunk, writer);
    return done && writer.finish() && out.commit() ? status_success : status_failure;
}

}  // namespace korvex::cli
