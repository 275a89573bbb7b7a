#include <algorithm>
#include <array>
#include <functional>

#include "lib/cpu_count.h"
#include "lib/files/actions.h"
#include "lib/files/block_writer.h"
#include "lib/files/file_io.h"
#include "lib/stream.h"

namespace korvex::files {

namespace {

// The stream's next bytes, up to a block: empty at its end, or after a
// failure (with `failed` set), kept by INFILE.
using ChunkReader = std::function<std::span<const std::uint8_t>(bool& failed)>;

// Decodes what `next` yields and writes the bytes the stream does not
// produce as zeros, so that OUTFILE has the header's size; with no `out`,
// writes nothing. False after a failure, kept by INFILE or by `out`'s
// OutputFile. No more of the stream is read once decoding has stopped,
// unless `see_trailing` asks for a chunk more to tell bytes past the end.
// The engine hands out whole blocks, each of which `out` may still hold
// while the next windows are decoded.
bool decode_blocks(StreamDecompressor& engine, const ChunkReader& next, const Buffer& zeros, BlockWriter* out,
                   bool see_trailing) {
    bool failed = false;
    while (!engine.done()) {
        std::span<const std::uint8_t> chunk = next(failed);
        if (failed) {
            return false;
        }
        const bool at_end = chunk.empty();
        for (std::span<const std::uint8_t> block; !(block = engine.next_output(chunk, at_end)).empty();) {
            if (out != nullptr && !out->write(block)) {
                return false;
            }
        }
        if (!chunk.empty()) {
            engine.saw_trailing_bytes();
        }
    }
    if (see_trailing && (engine.findings() & found_trailing_bytes) == 0) {
        if (!next(failed).empty()) {
            engine.saw_trailing_bytes();
        }
        if (failed) {
            return false;
        }
    }
    if (out == nullptr) {
        return true;
    }
    std::fill_n(zeros.data(), zeros.size(), std::uint8_t{0});
    while (engine.zeros_left() > 0) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(engine.zeros_left(), zeros.size()));
        if (!out->write({zeros.data(), n})) {
            return false;
        }
        engine.zeros_written(n);
    }
    return true;
}
}  // namespace

Result decompress_file(InputFile& in, const char* outfile, Signals signals, DecompressChecks* checks) {
    // A file that is not compressed is told from its first bytes, before the
    // rest of it is read: INFILE may be endless (/dev/zero).
    std::array<std::uint8_t, header_size> head{};
    const std::optional<std::size_t> taken = in.read(head);
    if (!taken) {
        return in.failure();
    }
    StreamDecompressor engine;
    std::span<const std::uint8_t> header_bytes = std::span(head).first(*taken);
    if (engine.read_header(header_bytes) != StreamDecompressor::Status::ok || !engine.header()) {
        return Result{Outcome::not_korvex};
    }
    const std::optional<FileIdentity> identity = in.identity();
    // OUTFILE that is INFILE itself is written only once INFILE is read whole.
    std::optional<Buffer> whole;
    if (outfile != nullptr && names_file(outfile, identity)) {
        whole = read_rest(in, SIZE_MAX, {});
        if (!whole) {
            return in.failure();
        }
        in.close();
    }
    // More than a window's output is written on a thread while the next
    // block is decoded, in windows of its own. Without the memory for a
    // second one or the thread, everything is done on this one thread in the
    // one window, as a smaller file is.
    const bool several = engine.header()->uncompressed_size > decode_window_size(decode_output_block);
    const Buffer chunk = Buffer::allocate(decode_block_size);
    // On one CPU the writer and the decoder share its caches, where the few
    // windows fit and stay warm.
    const std::size_t windows = !several ? 1 : affinity_cpus() > 1 ? decode_windows : decode_windows_one_cpu;
    if (!engine.allocate(decode_output_block, windows, true) || !chunk) {
        return Result{Outcome::no_memory};
    }
    OutputFile out(signals);
    if (outfile != nullptr && !out.open(outfile, identity)) {
        return out.failure();
    }
    // Declared after the buffers it writes from and the file it writes to,
    // so that its thread has stopped before they go.
    BlockWriter writer(out, engine.windows() - 1);
    if (outfile == nullptr || engine.windows() < 2 || !writer.start()) {
        engine.keep_windows(1);
    }
    std::span<const std::uint8_t> rest = whole ? whole->span() : std::span<const std::uint8_t>();
    const ChunkReader next = [&](bool& failed) -> std::span<const std::uint8_t> {
        if (whole) {
            const std::span<const std::uint8_t> piece = rest.first(std::min(rest.size(), decode_block_size));
            rest = rest.subspan(piece.size());
            return piece;
        }
        const std::optional<std::size_t> n = in.read(chunk.span());
        failed = !n;
        return {chunk.data(), n.value_or(0)};
    };
    // The chunk's buffer is free for the zeros once the stream is done with.
    if (!decode_blocks(engine, next, chunk, outfile != nullptr ? &writer : nullptr, checks != nullptr)) {
        return in.failure().ok() ? out.failure() : in.failure();
    }
    if (checks != nullptr) {
        *checks->findings = engine.findings();
        // Not committed, what would replace OUTFILE goes with `out`.
        if (checks->strict && *checks->findings != 0) {
            return Result{Outcome::damaged};
        }
    }
    if (outfile == nullptr) {
        return {};
    }
    return writer.finish() && out.commit() ? Result{} : out.failure();
}

}  // namespace korvex::files
