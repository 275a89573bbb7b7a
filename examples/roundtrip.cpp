// Compresses a file in memory with the C++ interface, restores it with the
// checked decompress and compares. Exits with 0 when the bytes come back.
//   c++ roundtrip.cpp $(pkg-config --cflags --libs korvex-cpp) -o roundtrip_cpp
#include <korvex/korvex.hpp>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<std::uint8_t> input{std::istreambuf_iterator<char>(in), {}};

    for (const auto type : {korvex::CompressionType::type1, korvex::CompressionType::type2}) {
        const korvex::Compressed compressed = korvex::compress(type, input);
        if (!compressed) {
            std::fprintf(stderr, "compress: %s\n", korvex::error_name(compressed.error));
            return 1;
        }
        const korvex::Decompressed restored = korvex::decompress(compressed.file);
        if (!restored || restored.findings != 0 || restored.data != input) {
            std::fprintf(stderr, "decompress: %s, findings %u\n", korvex::error_name(restored.error),
                         restored.findings);
            return 1;
        }
        std::printf("type %d: %zu bytes -> %zu bytes, restored\n", static_cast<int>(type), input.size(),
                    compressed.file.size());
    }
    return 0;
}
