// Compresses a buffer into a korvex file image in memory and restores it.
// Exits with 0 when the restored bytes equal the original.
#include <korvex/korvex.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace {

std::vector<std::uint8_t> compress(korvex::CompressionType type, std::span<const std::uint8_t> input) {
    std::vector<std::uint8_t> file(korvex::header_size + korvex::stream_bound(input.size()));
    korvex::write_header({type, static_cast<std::uint32_t>(input.size())},
                         std::span(file).first<korvex::header_size>());
    // The workspace holds the match tables: too large for some stacks.
    const auto workspace = std::make_unique<korvex::EncoderWorkspace>();
    const std::size_t n =
        korvex::encode_stream(type, input, std::span(file).subspan(korvex::header_size), *workspace);
    file.resize(korvex::header_size + n);
    return file;
}

// Empty when `file` is not a korvex file.
std::vector<std::uint8_t> decompress(std::span<const std::uint8_t> file) {
    const std::optional<korvex::FileHeader> header = korvex::read_header(file);
    if (!header) {
        return {};
    }
    std::vector<std::uint8_t> output(header->uncompressed_size);  // zero-filled, as decoding requires
    korvex::decode_stream(header->type, file.subspan(korvex::header_size), output);
    return output;
}

}  // namespace

int main() {
    std::vector<std::uint8_t> input;
    const std::string_view line = "korvex keeps the bytes it has seen and copies them again.\n";
    for (int i = 0; i < 100; ++i) {
        input.insert(input.end(), line.begin(), line.end());
    }
    input.resize(input.size() + 1000, 0x20);  // a run, written as fill tokens

    for (const auto type : {korvex::CompressionType::type1, korvex::CompressionType::type2}) {
        const std::vector<std::uint8_t> file = compress(type, input);
        if (decompress(file) != input) {
            std::printf("type %d: restored bytes differ\n", static_cast<int>(type));
            return 1;
        }
        std::printf("type %d: %zu bytes -> %zu bytes, restored\n", static_cast<int>(type), input.size(),
                    file.size());
    }
    return 0;
}
