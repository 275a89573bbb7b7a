#include <array>
#include <memory>
#include <new>

#include "cli/driver.h"
#include "cli/file_io.h"
#include "cli/messages.h"
#include "codec/workspace.h"

namespace korvex::cli {

int compress_action(Buffer input, CompressionType type, const char* outfile,
                    std::optional<FileIdentity> infile) {
    std::optional<Buffer> stream = Buffer::allocate(stream_bound(input.size()));
    const std::unique_ptr<EncoderWorkspace> workspace(new (std::nothrow) EncoderWorkspace);
    if (!stream || !workspace) {
        return report(no_memory_message);
    }
    const std::size_t stream_length = encode_stream(type, input.span(), stream->span(), *workspace);
    const FileHeader header{type, static_cast<std::uint32_t>(input.size())};
    input.reset();

    std::array<std::uint8_t, header_size> header_bytes{};
    write_header(header, header_bytes);
    const std::array<std::span<const std::uint8_t>, 2> parts{
        std::span<const std::uint8_t>(header_bytes),
        std::span<const std::uint8_t>(stream->data(), stream_length)};
    return save_file(outfile, parts, infile) ? status_success : status_failure;
}

}  // namespace korvex::cli
