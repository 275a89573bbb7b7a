#include <algorithm>
#include <array>
#include <optional>

#include "cli/driver.h"
#include "cli/file_io.h"
#include "cli/messages.h"
#include "lib/parallel.h"

namespace korvex::cli {

namespace {

// Below this size more threads do not pay for starting them and for the
// joins of their pieces: through the command line, all threads took 0.96x
// the time of one at 256 KiB and 0.79x at 512 KiB.
constexpr std::size_t threads_from = std::size_t{512} << 10;

// The most threads a run uses: speed still grew up to this many on the
// machine where it was measured.
constexpr unsigned most_threads = 16;

// As many threads as the process may run at once, which is how a user
// limits them: `taskset -c 0 korvex ...` runs on one.
unsigned threads_for(std::size_t size) {
    return size < threads_from ? 1 : std::min(available_threads(), most_threads);
}

}  // namespace

int compress_action(Buffer input, CompressionType type, const char* outfile,
                    std::optional<FileIdentity> infile) {
    std::optional<Buffer> stream = Buffer::allocate(stream_bound(input.size()));
    if (!stream) {
        return report(no_memory_message);
    }
    const std::optional<std::size_t> stream_length =
        encode_stream_parallel(type, input.span(), stream->span(), threads_for(input.size()));
    if (!stream_length) {
        return report(no_memory_message);
    }
    const FileHeader header{type, static_cast<std::uint32_t>(input.size())};
    input.reset();

    std::array<std::uint8_t, header_size> header_bytes{};
    write_header(header, header_bytes);
    const std::array<std::span<const std::uint8_t>, 2> parts{
        std::span<const std::uint8_t>(header_bytes),
        std::span<const std::uint8_t>(stream->data(), *stream_length)};
    return save_file(outfile, parts, infile) ? status_success : status_failure;
}

}  // namespace korvex::cli
