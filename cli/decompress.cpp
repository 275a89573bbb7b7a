#include <algorithm>
#include <array>
#include <functional>

#include "cli/driver.h"
#include "cli/file_io.h"
#include "cli/messages.h"
#include "codec/decoder.h"

namespace korvex::cli {

namespace {

// The stream's next bytes, up to a block: empty at its end, or after a
// reported failure (with `failed` set).
using ChunkReader = std::function<std::span<const std::uint8_t>(bool& failed)>;

// Decodes what `next` yields into `out` and writes the bytes the stream does
// not produce as zeros, so that OUTFILE has the header's size. No more of
// the stream is read once decoding has stopped.
bool decode_blocks(const FileHeader& header, const ChunkReader& next, Buffer& window, Buffer& zeros,
                   OutputFile& out) {
    StreamDecoder decoder = start_decode(header.type, header.uncompressed_size);
    // A step ends with each chunk, but its output follows the last step's in
    // the window until the block is full: whole blocks are written.
    const std::uint8_t* const window_end = window.data() + window.size();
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
            step = at_end ? finish_decode(decoder, window.span())
                          : decode_some(decoder, chunk, window.span());
            pending += step.output.size();
            const std::uint8_t* const produced_end = step.output.data() + step.output.size();
            if (pending > 0 && (step.done || produced_end == window_end)) {
                if (!out.write({produced_end - pending, pending})) {
                    return false;
                }
                pending = 0;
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
    std::optional<Buffer> window = Buffer::allocate(decode_window_size(decode_output_block));
    std::optional<Buffer> chunk = Buffer::allocate(decode_block_size);
    if (!window || !chunk) {
        return report(no_memory_message);
    }
    OutputFile out;
    if (!out.open(outfile, identity)) {
        return status_failure;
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
    const bool done = decode_blocks(*header, next, *window, *chunk, out);
    return done && out.commit() ? status_success : status_failure;
}

}  // namespace korvex::cli
