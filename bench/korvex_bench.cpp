// Measures korvex against zlib, lz4 and zstd in one run, in memory, on the
// corpus files and on generated stress inputs, and prints Markdown tables.
// Speeds drift between runs on a shared machine; the ratios against the
// peers, measured in the same run, are what to compare.
//
// Usage: korvex_bench [seconds per figure, default 0.04]

#include <lz4.h>
#include <lz4hc.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "codec/decoder.h"
#include "codec/encoder.h"
#include "tests/adversarial.h"
#include "tests/reference_encoder.h"
#include "tests/test_util.h"

namespace {

using korvex::CompressionType;
using korvex::test::Bytes;

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "korvex_bench: FAILED: %s\n", what.c_str());
    std::exit(2);
}

// Compresses `in` into `out` (already sized to the codec's bound) and returns
// the compressed size; decompresses `packed` into `out`, which has the
// original size.
struct Codec {
    std::string name;
    std::function<std::size_t(std::size_t)> bound;
    std::function<std::size_t(const Bytes& in, Bytes& out)> compress;
    std::function<void(const Bytes& packed, Bytes& out)> decompress;
};

std::vector<Codec> make_codecs() {
    static const auto workspace = std::make_unique<korvex::EncoderWorkspace>();
    static ZSTD_CCtx* const cctx = ZSTD_createCCtx();
    static ZSTD_DCtx* const dctx = ZSTD_createDCtx();
    std::vector<Codec> codecs;
    for (CompressionType type : {CompressionType::type1, CompressionType::type2}) {
        codecs.push_back(
            {type == CompressionType::type1 ? "korvex-1" : "korvex-2",
             [](std::size_t n) { return korvex::stream_bound(n); },
             [type](const Bytes& in, Bytes& out) { return korvex::encode_stream(type, in, out, *workspace); },
             [type](const Bytes& packed, Bytes& out) { korvex::decode_stream(type, packed, out); }});
    }
    for (int level : {1, 6}) {
        codecs.push_back(
            {"zlib-" + std::to_string(level),
             [](std::size_t n) { return std::size_t{compressBound(static_cast<uLong>(n))}; },
             [level](const Bytes& in, Bytes& out) {
                 uLongf size = static_cast<uLongf>(out.size());
                 if (compress2(out.data(), &size, in.data(), static_cast<uLong>(in.size()), level) != Z_OK) {
                     fail("zlib compress");
                 }
                 return std::size_t{size};
             },
             [](const Bytes& packed, Bytes& out) {
                 uLongf size = static_cast<uLongf>(out.size());
                 if (uncompress(out.data(), &size, packed.data(), static_cast<uLong>(packed.size())) !=
                     Z_OK) {
                     fail("zlib uncompress");
                 }
             }});
    }
    auto lz4_decompress = [](const Bytes& packed, Bytes& out) {
        if (LZ4_decompress_safe(reinterpret_cast<const char*>(packed.data()),
                                reinterpret_cast<char*>(out.data()), static_cast<int>(packed.size()),
                                static_cast<int>(out.size())) < 0) {
            fail("lz4 decompress");
        }
    };
    auto lz4_bound = [](std::size_t n) {
        return static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(n)));
    };
    codecs.push_back({"lz4", lz4_bound,
                      [](const Bytes& in, Bytes& out) {
                          return static_cast<std::size_t>(LZ4_compress_default(
                              reinterpret_cast<const char*>(in.data()), reinterpret_cast<char*>(out.data()),
                              static_cast<int>(in.size()), static_cast<int>(out.size())));
                      },
                      lz4_decompress});
    codecs.push_back({"lz4hc-9", lz4_bound,
                      [](const Bytes& in, Bytes& out) {
                          return static_cast<std::size_t>(LZ4_compress_HC(
                              reinterpret_cast<const char*>(in.data()), reinterpret_cast<char*>(out.data()),
                              static_cast<int>(in.size()), static_cast<int>(out.size()), 9));
                      },
                      lz4_decompress});
    for (int level : {1, 3}) {
        codecs.push_back(
            {"zstd-" + std::to_string(level), [](std::size_t n) { return ZSTD_compressBound(n); },
             [level](const Bytes& in, Bytes& out) {
                 const std::size_t n =
                     ZSTD_compressCCtx(cctx, out.data(), out.size(), in.data(), in.size(), level);
                 if (ZSTD_isError(n)) {
                     fail("zstd compress");
                 }
                 return n;
             },
             [](const Bytes& packed, Bytes& out) {
                 const std::size_t n =
                     ZSTD_decompressDCtx(dctx, out.data(), out.size(), packed.data(), packed.size());
                 if (ZSTD_isError(n) || n != out.size()) {
                     fail("zstd decompress");
                 }
             }});
    }
    return codecs;
}

double seconds_per_figure = 0.04;

// Median time of one call of `f`, in seconds. A round repeats the call until
// it lasts a few milliseconds, so small files are timed above the clock's
// grain; the number of rounds adapts so that each figure costs about
// seconds_per_figure. A call slower than that is timed once.
double time_call(const std::function<void()>& f) {
    using clock = std::chrono::steady_clock;
    auto elapsed = [](clock::time_point start) {
        return std::chrono::duration<double>(clock::now() - start).count();
    };
    const auto start = clock::now();
    f();
    const double first = std::max(elapsed(start), 1e-9);
    if (first >= seconds_per_figure) {
        return first;
    }
    const std::size_t reps = static_cast<std::size_t>(std::ceil(0.002 / first));
    const std::size_t rounds =
        std::clamp<std::size_t>(static_cast<std::size_t>(seconds_per_figure / (first * double(reps))), 3, 15);
    std::vector<double> times;
    for (std::size_t r = 0; r < rounds; ++r) {
        const auto round_start = clock::now();
        for (std::size_t i = 0; i < reps; ++i) {
            f();
        }
        times.push_back(elapsed(round_start) / double(reps));
    }
    std::nth_element(times.begin(), times.begin() + static_cast<long>(times.size() / 2), times.end());
    return times[times.size() / 2];
}

struct Figure {
    std::size_t raw = 0;     // input bytes
    std::size_t packed = 0;  // compressed bytes, korvex's header included
    double compress_s = 0;
    double decompress_s = 0;

    double ratio() const { return double(raw) / double(packed); }
    double compress_mbs() const { return double(raw) / compress_s / 1e6; }
    double decompress_mbs() const { return double(raw) / decompress_s / 1e6; }
    Figure& operator+=(const Figure& o) {
        raw += o.raw;
        packed += o.packed;
        compress_s += o.compress_s;
        decompress_s += o.decompress_s;
        return *this;
    }
};

Figure measure(const Codec& codec, const std::string& input_name, const Bytes& input) {
    Bytes packed(codec.bound(input.size()));
    std::size_t size = 0;
    Figure fig;
    fig.raw = input.size();
    fig.compress_s = time_call([&] { size = codec.compress(input, packed); });
    packed.resize(size);
    const bool is_korvex = codec.name.starts_with("korvex");

    // The round trip must restore the input exactly, from a zero-filled
    // buffer as the tool provides it.
    Bytes restored(input.size(), 0);
    codec.decompress(packed, restored);
    if (restored != input) {
        fail(codec.name + " round trip differs on " + input_name);
    }
    // Later rounds decode over the previous result: a complete stream writes
    // every byte, so the zero fill would only add a memset to the timing.
    fig.decompress_s = time_call([&] { codec.decompress(packed, restored); });
    if (restored != input) {
        fail(codec.name + " repeated decode differs on " + input_name);
    }
    fig.packed = size + (is_korvex ? korvex::header_size : 0);
    return fig;
}

struct Row {
    std::string name;
    std::vector<Figure> figures;  // one per codec
};

std::string mb(double bytes) {
    char buf[32];
    if (bytes < 1e6) {
        std::snprintf(buf, sizeof buf, "%.1f kB", bytes / 1e3);
    } else {
        std::snprintf(buf, sizeof buf, "%.2f MB", bytes / 1e6);
    }
    return buf;
}

std::string num(double v, int decimals) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

void print_table(const char* title, const std::vector<Codec>& codecs, const std::vector<Row>& rows,
                 const std::function<std::string(const Figure&)>& cell) {
    std::printf("\n%s\n\n| input | size |", title);
    for (const Codec& c : codecs) {
        std::printf(" %s |", c.name.c_str());
    }
    std::printf("\n|---|---:|");
    for (std::size_t i = 0; i < codecs.size(); ++i) {
        std::printf("---:|");
    }
    std::printf("\n");
    for (const Row& row : rows) {
        std::printf("| %s | %s |", row.name.c_str(), mb(double(row.figures[0].raw)).c_str());
        for (const Figure& f : row.figures) {
            std::printf(" %s |", cell(f).c_str());
        }
        std::printf("\n");
    }
}

void print_tables(const char* group, const std::vector<Codec>& codecs, const std::vector<Row>& rows) {
    const std::string g = group;
    print_table(("#### " + g + ": compression ratio (input / output)").c_str(), codecs, rows,
                [](const Figure& f) { return num(f.ratio(), 3); });
    print_table(("#### " + g + ": compression MB/s").c_str(), codecs, rows,
                [](const Figure& f) { return num(f.compress_mbs(), 1); });
    print_table(("#### " + g + ": decompression MB/s").c_str(), codecs, rows,
                [](const Figure& f) { return num(f.decompress_mbs(), 1); });
}

std::string cpu_model() {
    std::ifstream in("/proc/cpuinfo");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with("model name")) {
            return line.substr(line.find(':') + 2);
        }
    }
    return "unknown";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) {
        seconds_per_figure = std::atof(argv[1]);
        if (!(seconds_per_figure > 0)) {
            fail("usage: korvex_bench [seconds per figure]");
        }
    }
    const std::vector<Codec> codecs = make_codecs();
    auto index_of = [&](const std::string& name) {
        const auto it =
            std::find_if(codecs.begin(), codecs.end(), [&](const Codec& c) { return c.name == name; });
        return static_cast<std::size_t>(it - codecs.begin());
    };
    const std::size_t k1 = index_of("korvex-1"), k2 = index_of("korvex-2"), zlib6 = index_of("zlib-6"),
                      lz4 = index_of("lz4"), zstd1 = index_of("zstd-1"), zstd3 = index_of("zstd-3");

    std::vector<std::pair<std::string, Bytes>> corpus;
    for (const auto& path : korvex::test::corpus_files()) {
        corpus.emplace_back(path.filename().string(), korvex::test::read_file(path).value());
    }
    if (corpus.empty()) {
        fail("no corpus files found (set KORVEX_CORPUS_DIR)");
    }

    auto measure_all = [&](const std::vector<std::pair<std::string, Bytes>>& inputs) {
        std::vector<Row> rows;
        for (const auto& [name, data] : inputs) {
            std::fprintf(stderr, "measuring %s\n", name.c_str());
            Row row{name, {}};
            for (const Codec& c : codecs) {
                row.figures.push_back(measure(c, name, data));
            }
            rows.push_back(row);
        }
        return rows;
    };
    const std::vector<Row> corpus_rows = measure_all(corpus);
    const std::vector<Row> adversarial_rows = measure_all(korvex::test::adversarial_inputs(1 << 20));

    // The whole corpus: total bytes over total time.
    std::vector<Figure> total(codecs.size());
    for (const Row& row : corpus_rows) {
        for (std::size_t i = 0; i < codecs.size(); ++i) {
            total[i] += row.figures[i];
        }
    }

    // The exhaustive reference encoder, on the first 16 KiB of every file;
    // the product encoder must agree with it token for token.
    std::fprintf(stderr, "measuring the reference encoder\n");
    const auto workspace = std::make_unique<korvex::EncoderWorkspace>();
    double reference_s[2] = {0, 0};
    double product_s[2] = {0, 0};
    std::size_t slice_bytes = 0;
    for (const auto& [name, data] : corpus) {
        const Bytes slice(data.begin(),
                          data.begin() + static_cast<long>(std::min<std::size_t>(data.size(), 16384)));
        slice_bytes += slice.size();
        for (CompressionType type : {CompressionType::type1, CompressionType::type2}) {
            const int t = type == CompressionType::type1 ? 0 : 1;
            Bytes reference;
            reference_s[t] += time_call([&] { reference = korvex::test::reference_encode(type, slice); });
            Bytes product(korvex::stream_bound(slice.size()));
            std::size_t n = 0;
            product_s[t] += time_call([&] { n = korvex::encode_stream(type, slice, product, *workspace); });
            product.resize(n);
            if (product != reference) {
                fail("encode_stream differs from the reference encoder on " + name);
            }
        }
    }

    std::printf("### Machine\n\n");
    std::printf("- CPU: %s, %u hardware threads\n", cpu_model().c_str(), std::thread::hardware_concurrency());
#if defined(__clang__)
    const char* compiler = "clang " __clang_version__;
#else
    const char* compiler = "gcc " __VERSION__;
#endif
    std::printf("- Compiler: %s; zlib %s, lz4 %s, zstd %s\n", compiler, zlibVersion(), LZ4_versionString(),
                ZSTD_versionString());
    std::printf("- MB/s counts 10^6 uncompressed bytes per second, both ways; median of several rounds.\n");
    std::printf("  korvex sizes include the 5-byte header. korvex-1 and korvex-2 are types 1 and 2.\n");

    std::printf("\n### Whole corpus (%zu files, %s)\n\n", corpus.size(), mb(double(total[0].raw)).c_str());
    std::printf("| codec | ratio | compress MB/s | decompress MB/s |\n|---|---:|---:|---:|\n");
    for (std::size_t i = 0; i < codecs.size(); ++i) {
        std::printf("| %s | %s | %s | %s |\n", codecs[i].name.c_str(), num(total[i].ratio(), 3).c_str(),
                    num(total[i].compress_mbs(), 1).c_str(), num(total[i].decompress_mbs(), 1).c_str());
    }

    std::printf("\n### korvex against its peers (whole corpus, same run)\n\n");
    std::printf("| figure | value |\n|---|---:|\n");
    auto line = [](const std::string& what, double v) {
        std::printf("| %s | %sx |\n", what.c_str(), num(v, 2).c_str());
    };
    for (std::size_t k : {k1, k2}) {
        const std::string t = k == k1 ? "type1" : "type2";
        for (std::size_t p = 0; p < codecs.size(); ++p) {
            if (p == k1 || p == k2) {
                continue;
            }
            line(t + " / " + codecs[p].name + " compress", total[k].compress_mbs() / total[p].compress_mbs());
        }
    }
    for (std::size_t k : {k1, k2}) {
        const std::string t = k == k1 ? "decode type1" : "decode type2";
        line(t + " / lz4 (target 0.45x)", total[k].decompress_mbs() / total[lz4].decompress_mbs());
        line(t + " / zstd-3 (target 1.2x)", total[k].decompress_mbs() / total[zstd3].decompress_mbs());
        line(t + " / zstd-1", total[k].decompress_mbs() / total[zstd1].decompress_mbs());
        line(t + " / zlib-6", total[k].decompress_mbs() / total[zlib6].decompress_mbs());
    }
    line("type1 ratio / zlib-6 ratio", total[k1].ratio() / total[zlib6].ratio());
    line("type1 ratio / lz4 ratio", total[k1].ratio() / total[lz4].ratio());
    line("type2 ratio / lz4 ratio", total[k2].ratio() / total[lz4].ratio());
    line("type1 / reference encoder (16 KiB of each file)", reference_s[0] / product_s[0]);
    line("type2 / reference encoder (16 KiB of each file)", reference_s[1] / product_s[1]);
    for (std::size_t k : {k1, k2}) {
        const std::string t = k == k1 ? "type1" : "type2";
        double worst_c = 1e300, worst_d = 1e300;
        for (const Row& row : adversarial_rows) {
            worst_c = std::min(worst_c, row.figures[k].compress_mbs());
            worst_d = std::min(worst_d, row.figures[k].decompress_mbs());
        }
        line("worst adversarial / corpus, " + t + " compress", worst_c / total[k].compress_mbs());
        line("worst adversarial / corpus, decode " + t, worst_d / total[k].decompress_mbs());
    }
    std::printf("\nReference encoder: %s MB/s (type 1), %s MB/s (type 2) on %s.\n",
                num(double(slice_bytes) / reference_s[0] / 1e6, 3).c_str(),
                num(double(slice_bytes) / reference_s[1] / 1e6, 3).c_str(), mb(double(slice_bytes)).c_str());

    std::printf("\n### Per file\n");
    print_tables("Corpus", codecs, corpus_rows);
    std::printf("\n### Adversarial inputs (about 1 MiB each)\n");
    print_tables("Adversarial", codecs, adversarial_rows);
    return 0;
}
