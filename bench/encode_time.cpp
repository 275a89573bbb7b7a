// The in-memory encoder on one file, for the command-line benchmark to
// compare the tool against: reads INFILE whole, times encode_stream alone on
// one thread, writes what the tool would write to OUTFILE and prints the
// seconds the encoding took.
//
// Usage: korvex_encode_time -c|-c2 INFILE OUTFILE

#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "codec/workspace.h"

int main(int argc, char** argv) {
    if (argc != 4 || (std::strcmp(argv[1], "-c") != 0 && std::strcmp(argv[1], "-c2") != 0)) {
        std::fprintf(stderr, "usage: korvex_encode_time -c|-c2 INFILE OUTFILE\n");
        return 2;
    }
    const korvex::CompressionType type = argv[1][2] == '2' ? korvex::CompressionType::type2
                                                           : korvex::CompressionType::type1;
    std::ifstream in(argv[2], std::ios::binary | std::ios::ate);
    std::vector<std::uint8_t> input(in ? static_cast<std::size_t>(in.tellg()) : 0);
    in.seekg(0);
    if (!in.read(reinterpret_cast<char*>(input.data()), static_cast<std::streamsize>(input.size())) ||
        input.size() > korvex::max_input_size) {
        std::fprintf(stderr, "korvex_encode_time: cannot read %s\n", argv[2]);
        return 2;
    }
    std::vector<std::uint8_t> file(korvex::header_size + korvex::stream_bound(input.size()));
    const auto workspace = std::make_unique<korvex::EncoderWorkspace>();
    const auto start = std::chrono::steady_clock::now();
    const std::size_t n =
        korvex::encode_stream(type, input, std::span(file).subspan(korvex::header_size), *workspace);
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    korvex::write_header({type, static_cast<std::uint32_t>(input.size())},
                         std::span(file).first<korvex::header_size>());
    std::ofstream out(argv[3], std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.data()),
              static_cast<std::streamsize>(korvex::header_size + n));
    if (!out.flush()) {
        std::fprintf(stderr, "korvex_encode_time: cannot write %s\n", argv[3]);
        return 2;
    }
    std::printf("%.6f\n", elapsed.count());
    return 0;
}
