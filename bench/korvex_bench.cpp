// Measures korvex against zlib, lz4 and zstd in one run, in memory, on the
// corpus files and on generated stress inputs, and prints Markdown tables.
// A shared machine's speed drifts within seconds, so the timing goes in
// rounds: each round times every codec on every input once, the codecs of an
// input back to back, and a figure is its median over the rounds. A ratio of
// two codecs' speeds is taken within each round, where both met the machine
// at the same speed, and its median over the rounds is reported.
//
// Usage: korvex_bench [rounds, default 5]

#include <lz4.h>
#include <lz4hc.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <korvex/korvex.h>

#include "bench/thread_table.h"
#ifdef KORVEX_BENCH_BASELINE
#include "bench/baseline_encoder.h"
#endif
#include "codec/decoder.h"
#include "codec/stream_encoder.h"
#include "codec/workspace.h"
#include "tests/adversarial.h"
#include "tests/reference_encoder.h"
#include "tests/test_util.h"

namespace {

#ifdef KORVEX_BENCH_BASELINE
const std::string baseline_name = KORVEX_BENCH_BASELINE;
#else
const std::string baseline_name;
#endif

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
#ifdef KORVEX_BENCH_BASELINE
    // The same encoder as built from an earlier revision: the yardstick of a
    // change to its speed, which must not change its bytes.
    for (CompressionType type : {CompressionType::type1, CompressionType::type2}) {
        codecs.push_back(
            {type == CompressionType::type1 ? "korvex-1 base" : "korvex-2 base",
             [](std::size_t n) { return korvex::stream_bound(n); },
             [type](const Bytes& in, Bytes& out) {
                 return bench_baseline::encode(static_cast<int>(type), in, out);
             },
             [type](const Bytes& packed, Bytes& out) { korvex::decode_stream(type, packed, out); }});
    }
#endif
    // The stream encoder as the command line drives it: the input read in
    // 64 KiB pieces into the default window, the tokens written out as they
    // come. Its buffers, like the in-memory encoder's output, exist before
    // the clock starts.
    static Bytes window(korvex::default_stream_window);
    static Bytes piece(korvex::stream_output_bound(window.size()));
    for (CompressionType type : {CompressionType::type1, CompressionType::type2}) {
        codecs.push_back(
            {type == CompressionType::type1 ? "korvex-1 stream" : "korvex-2 stream",
             [](std::size_t n) { return korvex::stream_bound(n); },
             [type](const Bytes& in, Bytes& out) {
                 korvex::StreamEncoder encoder(type, window, *workspace);
                 std::size_t written = 0;
                 auto emit = [&](std::size_t n) {
                     std::memcpy(out.data() + written, piece.data(), n);
                     written += n;
                 };
                 for (std::size_t read = 0; read < in.size();) {
                     const std::size_t n =
                         std::min({std::size_t{1} << 16, encoder.space().size(), in.size() - read});
                     std::memcpy(encoder.space().data(), in.data() + read, n);
                     encoder.commit(n);
                     read += n;
                     emit(encoder.encode_ready(piece));
                 }
                 emit(encoder.finish(piece));
                 return written;
             },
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

using Clock = std::chrono::steady_clock;

// Seconds per call of `f`, over `reps` calls back to back.
double sample(std::size_t reps, const std::function<void()>& f) {
    const auto start = Clock::now();
    for (std::size_t i = 0; i < reps; ++i) {
        f();
    }
    return std::chrono::duration<double>(Clock::now() - start).count() / double(reps);
}

// Given the time of a first call of `f`, enough calls for a sample to last
// 2 ms, so that small inputs are timed well above the clock's grain. A quick
// first call is repeated, warm, as it paid for faulting its buffers in; a slow
// one is left alone, since a sample of it is one call anyway.
std::size_t reps_for(double first_s, const std::function<void()>& f) {
    const double call_s = first_s < 0.01 ? sample(1, f) : first_s;
    return std::max<std::size_t>(1, static_cast<std::size_t>(std::ceil(0.002 / std::max(call_s, 1e-9))));
}

double median(std::vector<double> v) {
    const auto mid = v.begin() + static_cast<long>(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    if (v.size() % 2 != 0) {
        return *mid;
    }
    return (*mid + *std::max_element(v.begin(), mid)) / 2;
}

// One codec on one input: its output, and its time per call in each round.
struct Cell {
    Bytes packed;
    std::size_t size = 0;  // compressed bytes, korvex's header included
    std::size_t compress_reps = 1;
    std::size_t decompress_reps = 1;
    std::vector<double> compress_s;
    std::vector<double> decompress_s;
};

// Selects the compress or the decompress times of a cell.
using Times = std::vector<double> Cell::*;

struct Input {
    std::string name;
    Bytes data;
    // What every codec decodes into once its round trip is checked: a
    // complete stream writes every byte, so a zero fill before each call would
    // only add a memset to the timing.
    Bytes restored;
    std::vector<Cell> cells;  // one per codec
};

// Compresses `input` once, checks the round trip and sets the repetitions.
// `scratch` receives compressed output.
Cell prepare(const Codec& codec, Input& input, Bytes& scratch) {
    Cell cell;
    scratch.resize(codec.bound(input.data.size()));
    std::size_t size = 0;
    const double compress_s = sample(1, [&] { size = codec.compress(input.data, scratch); });
    cell.packed.assign(scratch.begin(), scratch.begin() + static_cast<long>(size));
    cell.size = size + (codec.name.starts_with("korvex") ? korvex::header_size : 0);

    // The round trip must restore the input exactly, from a zero-filled
    // buffer as the tool provides it.
    Bytes restored(input.data.size(), 0);
    const double decompress_s = sample(1, [&] { codec.decompress(cell.packed, restored); });
    if (restored != input.data) {
        fail(codec.name + " round trip differs on " + input.name);
    }
    cell.compress_reps = reps_for(compress_s, [&] { codec.compress(input.data, scratch); });
    cell.decompress_reps = reps_for(decompress_s, [&] { codec.decompress(cell.packed, input.restored); });
    return cell;
}

// One compress and one decompress sample of every codec on `input`.
void time_round(const std::vector<Codec>& codecs, Input& input, Bytes& scratch) {
    for (std::size_t c = 0; c < codecs.size(); ++c) {
        const Codec& codec = codecs[c];
        Cell& cell = input.cells[c];
        scratch.resize(codec.bound(input.data.size()));
        cell.compress_s.push_back(sample(cell.compress_reps, [&] { codec.compress(input.data, scratch); }));
        cell.decompress_s.push_back(
            sample(cell.decompress_reps, [&] { codec.decompress(cell.packed, input.restored); }));
        if (input.restored != input.data) {
            fail(codec.name + " repeated decode differs on " + input.name);
        }
    }
}

// The start of a corpus file, encoded by the exhaustive reference encoder and
// by the product one, for each type; times per round.
struct Slice {
    Bytes data;
    std::size_t product_reps[2] = {1, 1};
    std::vector<double> reference_s[2];
    std::vector<double> product_s[2];
};

// Selects the reference encoder's or the product's times of a slice.
using SliceTimes = std::vector<double> (Slice::*)[2];

// A hand-written stream of the kinds the decoder finds slowest, for one type.
struct Crafted {
    korvex::test::CraftedStream stream;
    CompressionType type;
    Bytes out;
    std::size_t reps = 1;
    std::vector<double> decode_s;
};

void decode_crafted(Crafted& c) { korvex::decode_stream(c.type, c.stream.stream, c.out); }

// Block-wise decoding as the command line does it: the stream in chunks of
// `piece` bytes, each block of the same size copied out as a write would
// take it.
constexpr std::size_t piece = 64 * 1024;

void decode_piecewise(CompressionType type, const Bytes& stream, Bytes& out) {
    static Bytes window(korvex::decode_window_size(piece));
    korvex::StreamDecoder decoder = korvex::start_decode(type, out.size());
    std::size_t given = 0;
    std::size_t written = 0;
    for (korvex::DecodeStep step{}; !step.done;) {
        std::span<const std::uint8_t> chunk(stream.data() + given, std::min(piece, stream.size() - given));
        given += chunk.size();
        const bool at_end = chunk.empty();
        do {
            step = at_end ? korvex::finish_decode(decoder, window)
                          : korvex::decode_some(decoder, chunk, window);
            std::copy(step.output.begin(), step.output.end(), out.begin() + static_cast<long>(written));
            written += step.output.size();
            chunk = chunk.subspan(step.consumed);
        } while (!step.done && (!chunk.empty() || !step.output.empty()));
    }
}

// Piecewise decoding of one corpus file's korvex stream, for each type.
struct Piecewise {
    std::size_t reps[2] = {1, 1};
    std::vector<double> decode_s[2];
};

// The C interface's streaming calls against its whole-buffer calls, on the
// corpus: the input and the file in pieces of 64 KiB, the output into
// capacities of 64 KiB, straight into the buffer the whole-buffer call
// writes, so that only the streams' own work differs.
constexpr std::size_t c_piece = 64 * 1024;

void c_check(int rc, const char* what) {
    if (rc < 0) {
        fail(std::string(what) + ": " + korvex_error_name(rc));
    }
}

std::size_t c_compress_whole(korvex_type type, const Bytes& in, Bytes& file) {
    std::size_t n = 0;
    c_check(korvex_compress(type, in.data(), in.size(), file.data(), file.size(), &n), "korvex_compress");
    return n;
}

std::size_t c_compress_stream(korvex_type type, const Bytes& in, Bytes& file) {
    korvex_cstream* s = nullptr;
    c_check(korvex_cstream_create(&s, type, in.size(), 1), "korvex_cstream_create");
    std::size_t written = 0;
    auto room = [&] { return std::min(c_piece, file.size() - written); };
    for (std::size_t at = 0; at < in.size();) {
        const std::size_t n = std::min(c_piece, in.size() - at);
        std::size_t used = 0;
        std::size_t w = 0;
        const int rc =
            korvex_cstream_compress(s, in.data() + at, n, &used, file.data() + written, room(), &w);
        c_check(rc, "korvex_cstream_compress");
        at += used;
        written += w;
    }
    for (int rc = KORVEX_MORE_OUTPUT; rc == KORVEX_MORE_OUTPUT;) {
        std::size_t w = 0;
        rc = korvex_cstream_end(s, file.data() + written, room(), &w);
        c_check(rc, "korvex_cstream_end");
        written += w;
    }
    korvex_cstream_free(s);
    return written;
}

void c_decompress_whole(const Bytes& file, Bytes& out) {
    std::size_t n = 0;
    c_check(korvex_decompress(file.data(), file.size(), out.data(), out.size(), &n, nullptr),
            "korvex_decompress");
}

void c_decompress_stream(const Bytes& file, Bytes& out) {
    korvex_dstream* d = nullptr;
    c_check(korvex_dstream_create(&d, KORVEX_SIZE_UNKNOWN), "korvex_dstream_create");
    std::size_t written = 0;
    auto room = [&] { return std::min(c_piece, out.size() - written); };
    for (std::size_t at = 0; at < file.size();) {
        const std::size_t n = std::min(c_piece, file.size() - at);
        std::size_t used = 0;
        std::size_t w = 0;
        const int rc =
            korvex_dstream_decompress(d, file.data() + at, n, &used, out.data() + written, room(), &w);
        c_check(rc, "korvex_dstream_decompress");
        at += used;
        written += w;
    }
    unsigned findings = 0;
    for (int rc = KORVEX_MORE_OUTPUT; rc == KORVEX_MORE_OUTPUT;) {
        std::size_t w = 0;
        rc = korvex_dstream_end(d, out.data() + written, room(), &w, &findings);
        c_check(rc, "korvex_dstream_end");
        written += w;
    }
    korvex_dstream_free(d);
    if (written != out.size() || findings != 0) {
        fail("korvex_dstream gave " + std::to_string(written) + " bytes");
    }
}

// One corpus file through the four calls, for each type: the file, and the
// time per call in each round of whole compress, stream compress, whole
// decompress and stream decompress.
struct CStreams {
    Bytes file[2];
    std::size_t reps[2][4] = {};
    std::vector<double> s[2][4];
};

struct Figure {
    std::size_t raw = 0;     // input bytes
    std::size_t packed = 0;  // compressed bytes, korvex's header included
    double compress_s = 0;
    double decompress_s = 0;

    double ratio() const { return double(raw) / double(packed); }
    double compress_mbs() const { return double(raw) / compress_s / 1e6; }
    double decompress_mbs() const { return double(raw) / decompress_s / 1e6; }
};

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
    // --threads: the thread tables alone; --large: only the one of the large
    // input; --hard: only the one of the adversarial inputs, where no count
    // may be much slower than one thread.
    const char* const usage = "usage: korvex_bench [--threads | --large | --hard] [rounds]";
    std::size_t rounds = 5;
    int arg = 1;
    bool threads_only = false;
    bool hard_only = false;
    bool large_only = false;
    if (arg < argc && std::strcmp(argv[arg], "--threads") == 0) {
        threads_only = true;
        ++arg;
    } else if (arg < argc && std::strcmp(argv[arg], "--large") == 0) {
        large_only = true;
        ++arg;
    } else if (arg < argc && std::strcmp(argv[arg], "--hard") == 0) {
        hard_only = true;
        ++arg;
    }
    if (argc - arg > 1) {
        fail(usage);
    }
    if (arg < argc) {
        char* end = nullptr;
        const long n = std::strtol(argv[arg], &end, 10);
        if (end == argv[arg] || *end != '\0' || n < 1) {
            fail(usage);
        }
        rounds = static_cast<std::size_t>(n);
    }
    if (threads_only || hard_only || large_only) {
        korvex::bench::print_thread_tables(rounds, !hard_only, !large_only);
        return 0;
    }
    const std::vector<Codec> codecs = make_codecs();
    auto index_of = [&](const std::string& name) {
        const auto it =
            std::find_if(codecs.begin(), codecs.end(), [&](const Codec& c) { return c.name == name; });
        return static_cast<std::size_t>(it - codecs.begin());
    };
    const std::size_t k1 = index_of("korvex-1"), k2 = index_of("korvex-2"), s1 = index_of("korvex-1 stream"),
                      s2 = index_of("korvex-2 stream"), zlib6 = index_of("zlib-6"), lz4 = index_of("lz4"),
                      zstd1 = index_of("zstd-1"), zstd3 = index_of("zstd-3"), b1 = index_of("korvex-1 base"),
                      b2 = index_of("korvex-2 base");
    const bool baseline = b1 < codecs.size();

    std::vector<Input> corpus;
    for (const auto& path : korvex::test::corpus_files()) {
        corpus.push_back({path.filename().string(), korvex::test::read_file(path).value(), {}, {}});
    }
    if (corpus.empty()) {
        fail("no corpus files found (set KORVEX_CORPUS_DIR)");
    }
    std::vector<Input> adversarial;
    for (auto& [name, data] : korvex::test::adversarial_inputs(1 << 20)) {
        adversarial.push_back({name, std::move(data), {}, {}});
    }
    auto each_input = [&](const std::function<void(Input&)>& f) {
        std::for_each(corpus.begin(), corpus.end(), f);
        std::for_each(adversarial.begin(), adversarial.end(), f);
    };

    Bytes scratch;
    each_input([&](Input& input) {
        std::fprintf(stderr, "preparing %s\n", input.name.c_str());
        input.restored.assign(input.data.size(), 0);
        for (const Codec& codec : codecs) {
            input.cells.push_back(prepare(codec, input, scratch));
        }
        if (input.cells[s1].packed != input.cells[k1].packed ||
            input.cells[s2].packed != input.cells[k2].packed) {
            fail("the stream encoder differs from encode_stream on " + input.name);
        }
        if (baseline && (input.cells[b1].packed != input.cells[k1].packed ||
                         input.cells[b2].packed != input.cells[k2].packed)) {
            fail("the baseline's encoder differs from this one on " + input.name);
        }
    });

    // The exhaustive reference encoder, on the first 16 KiB of every file;
    // the product encoder must agree with it token for token.
    std::fprintf(stderr, "preparing the reference encoder\n");
    const CompressionType types[2] = {CompressionType::type1, CompressionType::type2};
    const auto workspace = std::make_unique<korvex::EncoderWorkspace>();
    Bytes product(korvex::stream_bound(16384));
    auto encode_product = [&](CompressionType type, const Bytes& data) {
        return korvex::encode_stream(type, data, product, *workspace);
    };
    std::vector<Slice> slices;
    std::size_t slice_bytes = 0;
    for (const Input& input : corpus) {
        Slice slice;
        const std::size_t size = std::min<std::size_t>(input.data.size(), 16384);
        slice.data.assign(input.data.begin(), input.data.begin() + static_cast<long>(size));
        slice_bytes += slice.data.size();
        for (std::size_t t = 0; t < 2; ++t) {
            const Bytes reference = korvex::test::reference_encode(types[t], slice.data);
            std::size_t n = 0;
            const double product_s = sample(1, [&] { n = encode_product(types[t], slice.data); });
            if (!std::equal(product.begin(), product.begin() + static_cast<long>(n), reference.begin(),
                            reference.end())) {
                fail("encode_stream differs from the reference encoder on " + input.name);
            }
            slice.product_reps[t] = reps_for(product_s, [&] { encode_product(types[t], slice.data); });
        }
        slices.push_back(std::move(slice));
    }

    // The crafted streams, and block-wise decoding of the corpus.
    std::fprintf(stderr, "preparing the crafted streams\n");
    std::vector<Crafted> crafted;
    for (CompressionType type : types) {
        for (korvex::test::CraftedStream& stream : korvex::test::crafted_streams(type, 1 << 20)) {
            Crafted c{std::move(stream), type, {}, 1, {}};
            c.out.assign(c.stream.produced, 0);
            const double s = sample(1, [&] { decode_crafted(c); });
            if (c.out != korvex::test::reference_decode(type, c.stream.stream, c.stream.produced)) {
                fail("decode_stream differs from the reference decoder on " + c.stream.name);
            }
            c.reps = reps_for(s, [&] { decode_crafted(c); });
            crafted.push_back(std::move(c));
        }
    }
    std::vector<Piecewise> piecewise(corpus.size());
    for (std::size_t i = 0; i < corpus.size(); ++i) {
        for (std::size_t t = 0; t < 2; ++t) {
            const Bytes& packed = corpus[i].cells[t == 0 ? k1 : k2].packed;
            Bytes out(corpus[i].data.size(), 0);
            const double s = sample(1, [&] { decode_piecewise(types[t], packed, out); });
            if (out != corpus[i].data) {
                fail("piecewise decoding differs on " + corpus[i].name);
            }
            piecewise[i].reps[t] =
                reps_for(s, [&] { decode_piecewise(types[t], packed, corpus[i].restored); });
        }
    }

    std::fprintf(stderr, "preparing the C streaming calls\n");
    std::vector<CStreams> c_streams(corpus.size());
    // Call k of the four on corpus file i with type t; `out` takes the file
    // or the restored bytes.
    auto c_call = [&](std::size_t i, std::size_t t, std::size_t k, Bytes& out) {
        const auto type = static_cast<korvex_type>(t + 1);
        switch (k) {
            case 0:
                c_compress_whole(type, corpus[i].data, out);
                break;
            case 1:
                c_compress_stream(type, corpus[i].data, out);
                break;
            case 2:
                c_decompress_whole(c_streams[i].file[t], out);
                break;
            default:
                c_decompress_stream(c_streams[i].file[t], out);
                break;
        }
    };
    Bytes c_scratch;
    for (std::size_t i = 0; i < corpus.size(); ++i) {
        for (std::size_t t = 0; t < 2; ++t) {
            const auto type = static_cast<korvex_type>(t + 1);
            Bytes& file = c_streams[i].file[t];
            file.resize(korvex_compress_bound(corpus[i].data.size()));
            file.resize(c_compress_whole(type, corpus[i].data, file));
            c_scratch.assign(korvex_compress_bound(corpus[i].data.size()), 0);
            if (c_compress_stream(type, corpus[i].data, c_scratch) != file.size() ||
                !std::equal(file.begin(), file.end(), c_scratch.begin())) {
                fail("korvex_cstream differs from korvex_compress on " + corpus[i].name);
            }
            for (std::size_t k = 0; k < 4; ++k) {
                Bytes& out = k < 2 ? c_scratch : corpus[i].restored;
                const double first = sample(1, [&] { c_call(i, t, k, out); });
                if (k >= 2 && out != corpus[i].data) {
                    fail("the C decompress calls differ on " + corpus[i].name);
                }
                c_streams[i].reps[t][k] = reps_for(first, [&] { c_call(i, t, k, out); });
            }
        }
    }

    // Every round times every cell once, the codecs of an input back to back,
    // so that figures compared in a ratio met the machine at the same speed.
    for (std::size_t r = 0; r < rounds; ++r) {
        std::fprintf(stderr, "round %zu of %zu\n", r + 1, rounds);
        each_input([&](Input& input) { time_round(codecs, input, scratch); });
        for (Slice& slice : slices) {
            for (std::size_t t = 0; t < 2; ++t) {
                slice.reference_s[t].push_back(
                    sample(1, [&] { korvex::test::reference_encode(types[t], slice.data); }));
                slice.product_s[t].push_back(
                    sample(slice.product_reps[t], [&] { encode_product(types[t], slice.data); }));
            }
        }
        for (Crafted& c : crafted) {
            c.decode_s.push_back(sample(c.reps, [&] { decode_crafted(c); }));
        }
        for (std::size_t i = 0; i < corpus.size(); ++i) {
            for (std::size_t t = 0; t < 2; ++t) {
                const Bytes& packed = corpus[i].cells[t == 0 ? k1 : k2].packed;
                piecewise[i].decode_s[t].push_back(sample(
                    piecewise[i].reps[t], [&] { decode_piecewise(types[t], packed, corpus[i].restored); }));
                c_scratch.resize(korvex_compress_bound(corpus[i].data.size()));
                for (std::size_t k = 0; k < 4; ++k) {
                    Bytes& out = k < 2 ? c_scratch : corpus[i].restored;
                    c_streams[i].s[t][k].push_back(
                        sample(c_streams[i].reps[t][k], [&] { c_call(i, t, k, out); }));
                }
            }
        }
    }

    auto over_rounds = [&](const std::function<double(std::size_t)>& f) {
        std::vector<double> v;
        for (std::size_t r = 0; r < rounds; ++r) {
            v.push_back(f(r));
        }
        return median(v);
    };
    // The time of codec `c` on the whole corpus in round `r`.
    auto corpus_s = [&](std::size_t c, Times times, std::size_t r) {
        double s = 0;
        for (const Input& input : corpus) {
            s += (input.cells[c].*times)[r];
        }
        return s;
    };
    // The time of all slices, for the reference encoder or the product, in round `r`.
    auto slices_s = [&](SliceTimes times, std::size_t t, std::size_t r) {
        double s = 0;
        for (const Slice& slice : slices) {
            s += (slice.*times)[t][r];
        }
        return s;
    };

    // The whole corpus: total bytes over the median of the rounds' total times.
    std::vector<Figure> total(codecs.size());
    for (std::size_t c = 0; c < codecs.size(); ++c) {
        for (const Input& input : corpus) {
            total[c].raw += input.data.size();
            total[c].packed += input.cells[c].size;
        }
        total[c].compress_s = over_rounds([&](std::size_t r) { return corpus_s(c, &Cell::compress_s, r); });
        total[c].decompress_s =
            over_rounds([&](std::size_t r) { return corpus_s(c, &Cell::decompress_s, r); });
    }
    // How many times faster codec `x` ran than codec `y` on the whole corpus.
    auto speedup = [&](std::size_t x, std::size_t y, Times times) {
        return over_rounds([&](std::size_t r) { return corpus_s(y, times, r) / corpus_s(x, times, r); });
    };
    // The slowest adversarial input's speed over the whole corpus's, for codec `k`.
    auto worst_adversarial = [&](std::size_t k, Times times) {
        return over_rounds([&](std::size_t r) {
            const double corpus_speed = double(total[k].raw) / corpus_s(k, times, r);
            double worst = std::numeric_limits<double>::infinity();
            for (const Input& input : adversarial) {
                worst =
                    std::min(worst, double(input.data.size()) / (input.cells[k].*times)[r] / corpus_speed);
            }
            return worst;
        });
    };
    auto rows_of = [](const std::vector<Input>& inputs) {
        std::vector<Row> rows;
        for (const Input& input : inputs) {
            Row row{input.name, {}};
            for (const Cell& cell : input.cells) {
                row.figures.push_back(
                    {input.data.size(), cell.size, median(cell.compress_s), median(cell.decompress_s)});
            }
            rows.push_back(row);
        }
        return rows;
    };

    std::printf("### Machine\n\n");
    std::printf("- CPU: %s, %u hardware threads\n", cpu_model().c_str(), std::thread::hardware_concurrency());
#if defined(__clang__)
    const char* compiler = "clang " __clang_version__;
#else
    const char* compiler = "gcc " __VERSION__;
#endif
    std::printf("- Compiler: %s; zlib %s, lz4 %s, zstd %s\n", compiler, zlibVersion(), LZ4_versionString(),
                ZSTD_versionString());
    std::printf("- MB/s counts 10^6 uncompressed bytes per second, both ways; median of %zu rounds,", rounds);
    std::printf(" every codec timed in each round.\n");
    std::printf("  A ratio of speeds is the median of its ratios within each round.\n");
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
            if (p == k1 || p == k2 || p == s1 || p == s2 || p == b1 || p == b2) {
                continue;
            }
            line(t + " / " + codecs[p].name + " compress", speedup(k, p, &Cell::compress_s));
        }
    }
    if (baseline) {
        for (std::size_t k : {k1, k2}) {
            const std::string t = k == k1 ? "type1" : "type2";
            const std::size_t b = k == k1 ? b1 : b2;
            line(t + " / " + t + " of " + baseline_name + " compress (target 1.5x)",
                 speedup(k, b, &Cell::compress_s));
            line("worst adversarial / corpus, " + t + " of " + baseline_name + " compress",
                 worst_adversarial(b, &Cell::compress_s));
        }
    }
    line("type1 stream / type1 in memory compress (target 0.95x)", speedup(s1, k1, &Cell::compress_s));
    line("type2 stream / type2 in memory compress (target 0.95x)", speedup(s2, k2, &Cell::compress_s));
    for (std::size_t k : {k1, k2}) {
        const std::string t = k == k1 ? "decode type1" : "decode type2";
        line(t + " / lz4 (target 0.45x)", speedup(k, lz4, &Cell::decompress_s));
        line(t + " / zstd-3 (target 1.2x)", speedup(k, zstd3, &Cell::decompress_s));
        line(t + " / zstd-1", speedup(k, zstd1, &Cell::decompress_s));
        line(t + " / zlib-6", speedup(k, zlib6, &Cell::decompress_s));
    }
    line("type1 ratio / zlib-6 ratio", total[k1].ratio() / total[zlib6].ratio());
    line("type1 ratio / lz4 ratio", total[k1].ratio() / total[lz4].ratio());
    line("type2 ratio / lz4 ratio", total[k2].ratio() / total[lz4].ratio());
    for (std::size_t t = 0; t < 2; ++t) {
        line("type" + std::to_string(t + 1) + " / reference encoder (16 KiB of each file)",
             over_rounds([&](std::size_t r) {
                 return slices_s(&Slice::reference_s, t, r) / slices_s(&Slice::product_s, t, r);
             }));
    }
    for (std::size_t k : {k1, k2}) {
        const std::string t = k == k1 ? "type1" : "type2";
        line("worst adversarial / corpus, " + t + " compress", worst_adversarial(k, &Cell::compress_s));
        line("worst adversarial / corpus, decode " + t, worst_adversarial(k, &Cell::decompress_s));
    }
    // The slowest crafted stream's decoding speed over the corpus's, and
    // block-wise decoding of the corpus over whole-buffer decoding.
    for (std::size_t t = 0; t < 2; ++t) {
        const std::size_t k = t == 0 ? k1 : k2;
        const std::string name = "type" + std::to_string(t + 1);
        line("worst crafted stream / corpus, decode " + name + " (target 0.2x)",
             over_rounds([&](std::size_t r) {
                 const double corpus_speed = double(total[k].raw) / corpus_s(k, &Cell::decompress_s, r);
                 double worst = std::numeric_limits<double>::infinity();
                 for (const Crafted& c : crafted) {
                     if (c.type == types[t]) {
                         worst = std::min(worst, double(c.out.size()) / c.decode_s[r] / corpus_speed);
                     }
                 }
                 return worst;
             }));
        line("piecewise (64 KiB blocks) / whole-buffer, decode " + name, over_rounds([&](std::size_t r) {
                 double piecewise_s = 0;
                 for (const Piecewise& p : piecewise) {
                     piecewise_s += p.decode_s[t][r];
                 }
                 return corpus_s(k, &Cell::decompress_s, r) / piecewise_s;
             }));
    }
    // The C streams in 64 KiB pieces over the whole-buffer calls, both ways.
    for (std::size_t t = 0; t < 2; ++t) {
        for (std::size_t k : {std::size_t{0}, std::size_t{2}}) {
            line("C stream (64 KiB pieces) / whole-buffer call, " +
                     std::string(k == 0 ? "compress" : "decompress") + " type" + std::to_string(t + 1) +
                     " (target 0.95x)",
                 over_rounds([&](std::size_t r) {
                     double whole = 0;
                     double stream = 0;
                     for (const CStreams& c : c_streams) {
                         whole += c.s[t][k][r];
                         stream += c.s[t][k + 1][r];
                     }
                     return whole / stream;
                 }));
        }
    }
    auto reference_mbs = [&](std::size_t t) {
        const double s = over_rounds([&](std::size_t r) { return slices_s(&Slice::reference_s, t, r); });
        return num(double(slice_bytes) / s / 1e6, 3);
    };
    std::printf("\nReference encoder: %s MB/s (type 1), %s MB/s (type 2) on %s.\n", reference_mbs(0).c_str(),
                reference_mbs(1).c_str(), mb(double(slice_bytes)).c_str());

    std::printf("\n### Per file\n");
    print_tables("Corpus", codecs, rows_of(corpus));
    std::printf("\n### Adversarial inputs (about 1 MiB each)\n");
    print_tables("Adversarial", codecs, rows_of(adversarial));

    std::printf("\n### Crafted streams (about 1 MiB of output each): korvex decode MB/s\n\n");
    std::printf("| stream | korvex-1 | korvex-2 |\n|---|---:|---:|\n");
    for (const Crafted& c : crafted) {
        if (c.type != CompressionType::type1) {
            continue;
        }
        std::printf("| %s |", c.stream.name.c_str());
        for (const Crafted& d : crafted) {
            if (d.stream.name == c.stream.name) {
                std::printf(" %s |", num(double(d.out.size()) / median(d.decode_s) / 1e6, 1).c_str());
            }
        }
        std::printf("\n");
    }

    korvex::bench::print_thread_tables(rounds);
    return 0;
}
