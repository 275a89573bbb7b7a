#include <algorithm>
#include <array>
#include <functional>
#include <memory>

#include "lib/files/actions.h"
#include "lib/files/file_io.h"
#include "lib/stream.h"

namespace korvex::files {

namespace {

// Fills its span as far as INFILE goes, fewer bytes only at the end; empty
// after a failure, kept by INFILE.
using Reader = std::function<std::optional<std::size_t>(std::span<std::uint8_t>)>;

// Encodes all that `read` yields into `out`, the header first, written with
// the first block's tokens. It says the count read where the first window
// already held the whole input, else the size the engine was told to put
// there (a placeholder no reader accepts where the size is not known), and
// is rewritten at the end where it differs from what was read.
Result encode_blocks(const Reader& read, StreamCompressor& engine, InputFile& in, OutputFile& out) {
    for (bool input_ended = false; !input_ended;) {
        const std::span<std::uint8_t> space = engine.space();
        const std::optional<std::size_t> n = read(space);
        if (!n) {
            return in.failure();
        }
        engine.commit(*n);
        input_ended = *n < space.size();
        if (engine.total() > max_input_size) {
            return Result{Outcome::too_large, in.path()};
        }
        // The threads encode the window just read while this one writes
        // the tokens before it and reads the next.
        for (std::span<const std::uint8_t> tokens;
             !(tokens = engine.encode_overlapped(input_ended)).empty();) {
            if (!out.write(tokens)) {
                return out.failure();
            }
        }
    }
    if (!engine.header_outdated()) {
        return {};
    }
    // A descriptor, pipe or device has passed the header on: INFILE changed
    // size while it was read.
    if (!out.rewritable()) {
        return Result{Outcome::read, in.path()};
    }
    std::array<std::uint8_t, header_size> header{};
    write_header(engine.final_header(), header);
    return out.rewrite(0, header) ? Result{} : out.failure();
}
}  // namespace

Result compress_file(InputFile& in, CompressionType type, const char* outfile, unsigned threads,
                     Signals signals) {
    const std::optional<std::uint64_t> hint = in.size_hint();
    if (hint && *hint > max_input_size) {
        return Result{Outcome::too_large, in.path()};
    }
    // The tool runs as many threads as the process may run at once, which
    // is how a user limits them: `taskset -c 0 korvex ...` runs on one.
    const std::unique_ptr<StreamCompressor> engine = StreamCompressor::create(type, hint, threads);
    if (!engine) {
        return Result{Outcome::no_memory};
    }
    const std::optional<FileIdentity> identity = in.identity();
    // INFILE is read whole first where OUTFILE is INFILE itself, and where a
    // header that cannot be rewritten would have to be written before
    // INFILE's size is known (a pipe; a /proc file claims 0 bytes).
    std::optional<Buffer> whole;
    if (names_file(outfile, identity)) {
        whole = read_rest(in, max_input_size, {});
        if (!whole) {
            return in.failure();
        }
        in.close();
    }
    OutputFile out(signals);
    if (!out.open(outfile, identity)) {
        return out.failure();
    }
    if (!whole && !out.rewritable() && hint.value_or(0) == 0) {
        whole = read_rest(in, max_input_size, {});
        if (!whole) {
            return in.failure();
        }
        in.close();
    }
    Result done;
    if (whole) {
        std::span<const std::uint8_t> rest = whole->span();
        const Reader from_memory = [&rest](std::span<std::uint8_t> to) {
            const std::size_t n = std::min(to.size(), rest.size());
            std::copy_n(rest.begin(), n, to.begin());
            rest = rest.subspan(n);
            return std::optional<std::size_t>(n);
        };
        engine->set_header_size(static_cast<std::uint32_t>(whole->size()));
        done = encode_blocks(from_memory, *engine, in, out);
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
        // A pipe, or a file that claims no size (as /proc files do), has a
        // size only once it has ended.
        engine->set_header_size(hint.value_or(0) > 0 ? std::optional(static_cast<std::uint32_t>(*hint))
                                                     : std::nullopt);
        done = encode_blocks(from_file, *engine, in, out);
    }
    if (!done.ok()) {
        return done;
    }
    return out.commit() ? Result{} : out.failure();
}

}  // namespace korvex::files
