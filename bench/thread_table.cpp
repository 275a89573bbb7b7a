/*
 * Times the korvex encoder on a range of thread counts and prints Markdown tables to standard
 * output, with progress and failures on standard error. Each table first checks that the output on
 * the counts it tries equals the one-thread output, and only then takes samples, so a mismatch
 * ends the run before its timings are printed. Speeds are compared through ratios of samples taken
 * close together, and the median is taken over those ratios. Both tables rely on the first count
 * in their list being one thread, which is the baseline at index 0.
 */
#include "bench/thread_table.h"

#include <lz4.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "lib/parallel.h"
#include "tests/adversarial.h"
#include "tests/test_util.h"

namespace korvex::bench {

namespace {

using korvex::test::Bytes;
using Clock = std::chrono::steady_clock;

// Ends the process with status 2 from wherever it is called, so callers need no error path; table
// rows already printed stay in the output.
[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "korvex_bench: FAILED: %s\n", what.c_str());
    std::exit(2);
}

// The steady clock keeps a change of the system time out of the result. The call through
// std::function is inside the timed span, so very short work has to be repeated within f.
double seconds(const std::function<void()>& f) {
    const auto start = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes a copy, because sorting the caller's samples would lose their round order, which the
// per-round ratios need. There must be at least one value: {3, 1, 2} gives 2, and {4, 1, 3, 2}
// gives (2 + 3) / 2 = 2.5.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t m = v.size() / 2;
    return v.size() % 2 != 0 ? v[m] : (v[m - 1] + v[m]) / 2;
}

// The corpus, then files of this machine in a fixed order, up to `size`
// bytes: real data of many kinds, large enough for every thread to get many
// pieces. The machine's part comes from a few folders in turns, so that it
// mixes programs, libraries and text.
Bytes large_input(std::size_t size) {
    Bytes data;
    for (const auto& file : korvex::test::real_corpus_files()) {
        // A corpus file that cannot be read throws here, while an unreadable file of the machine
        // is merely skipped further down.
        const Bytes part = korvex::test::read_file(file).value();
        data.insert(data.end(), part.begin(), part.end());
    }
    const char* folders[] = {"/usr/lib", "/usr/share", "/usr/bin", "/usr/include"};
    // An equal part of what the corpus leaves, with 1 added so that the division's remainder is
    // not lost. For size 100 and a corpus of 30 this is 70 / 4 + 1 = 18. The min keeps the
    // unsigned subtraction from wrapping when the corpus alone exceeds size.
    const std::size_t share = (size - std::min(size, data.size())) / std::size(folders) + 1;
    for (const char* folder : folders) {
        std::vector<std::filesystem::path> files;
        std::error_code ec;
        // With an error code instead of exceptions, a folder that is missing or fails midway just
        // ends the walk, and the files found so far are used.
        for (auto it = std::filesystem::recursive_directory_iterator(
                 folder, std::filesystem::directory_options::skip_permission_denied, ec);
             it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
            // Links are left out so that a file reached by several names is not taken again
            // through them.
            if (!ec && it->is_regular_file(ec) && !it->is_symlink(ec)) {
                files.push_back(it->path());
            }
        }
        // Directory order is unspecified; sorting makes an unchanged machine yield the same input
        // on each run.
        std::sort(files.begin(), files.end());
        std::size_t taken = 0;
        for (const auto& file : files) {
            if (taken >= share || data.size() >= size) {
                break;
            }
            const std::optional<Bytes> part = korvex::test::read_file(file);
            if (part) {
                // The smallest of the whole file, the rest of this folder's share and the room
                // left up to size. Neither subtraction can wrap, since the check above stops the
                // loop first.
                const std::size_t n = std::min({part->size(), share - taken, size - data.size()});
                data.insert(data.end(), part->begin(), part->begin() + static_cast<long>(n));
                taken += n;
            }
        }
    }
    return data;
}

std::string num(double v, int decimals) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// One korvex encode of `data` on `threads` threads into `out`.
std::size_t encode(CompressionType type, const Bytes& data, Bytes& out, unsigned threads) {
    // The caller sizes out for the worst case beforehand. Only the first n bytes belong to this
    // call; what follows may be left from an earlier one.
    const std::optional<std::size_t> n = encode_stream_parallel(type, data, out, threads);
    if (!n) {
        fail("out of memory");
    }
    return *n;
}

// The output on `threads` threads must be the one-thread output.
void check_same(CompressionType type, const Bytes& data, const std::string& name, unsigned threads,
                const Bytes& one, Bytes& out) {
    const std::size_t n = encode(type, data, out, threads);
    // The lengths are compared first, then just that many bytes, because out is larger than the
    // stream it holds.
    if (n != one.size() || !std::equal(one.begin(), one.end(), out.begin())) {
        fail(name + ": " + std::to_string(threads) + " threads differ from one");
    }
}

}  // namespace

// With 12 threads the loop gives 1, 2, 3, 4, 8 and stops at 16, then 12 is appended; with 8 the
// last count is already 8 and is not repeated. The result is ascending and starts with 1.
std::vector<unsigned> thread_counts() {
    const unsigned most = available_threads();
    std::vector<unsigned> counts;
    for (unsigned t = 1; t <= most; t = t < 4 ? t + 1 : 2 * t) {
        counts.push_back(t);
    }
    if (counts.back() != most) {
        counts.push_back(most);
    }
    return counts;
}

// With 12 threads this gives 1 to 8, 12 and 24; with one thread it gives 1 and 2, so there is a
// count to compare with the baseline even then.
std::vector<unsigned> hard_thread_counts() {
    const unsigned most = available_threads();
    std::vector<unsigned> counts;
    for (unsigned t = 1; t <= std::min(most, 8u); ++t) {
        counts.push_back(t);
    }
    if (counts.back() != most) {
        counts.push_back(most);
    }
    counts.push_back(2 * most);
    return counts;
}

namespace {

void print_large_table(std::size_t rounds) {
    const std::vector<unsigned> counts = thread_counts();
    const CompressionType types[2] = {CompressionType::type1, CompressionType::type2};
    std::fprintf(stderr, "preparing the large input\n");
    const Bytes data = large_input(std::size_t{128} << 20);

    // Allocated once at the largest size a stream can need, so that no sample includes allocating
    // the output.
    Bytes out(stream_bound(data.size()));
    Bytes one[2];
    for (std::size_t t = 0; t < 2; ++t) {
        // A copy is kept because the checks below overwrite out.
        one[t].assign(out.begin(), out.begin() + static_cast<long>(encode(types[t], data, out, 1)));
        for (unsigned threads : counts) {
            check_same(types[t], data, "large input", threads, one[t], out);
        }
    }
    // Shared by both peers, hence the larger of their two bounds. LZ4 takes its sizes as int, so
    // the input must stay within that range.
    Bytes peer(
        std::max<std::size_t>(static_cast<std::size_t>(LZ4_compressBound(static_cast<int>(data.size()))),
                              ZSTD_compressBound(data.size())));
    // One context serves all the zstd samples, which keeps its creation out of the timings.
    ZSTD_CCtx* const cctx = ZSTD_createCCtx();
    auto lz4 = [&] {
        LZ4_compress_default(reinterpret_cast<const char*>(data.data()), reinterpret_cast<char*>(peer.data()),
                             static_cast<int>(data.size()), static_cast<int>(peer.size()));
    };
    auto zstd1 = [&] { ZSTD_compressCCtx(cctx, peer.data(), peer.size(), data.data(), data.size(), 1); };

    // Per round: lz4, zstd-1, then each type on each count, back to back,
    // each after a sample of lz4 of its own: the machine's speed drifts
    // within a round, and a ratio to lz4 takes the one timed beside it.
    std::vector<double> lz4_s, zstd_s;
    // Indexed by type, count and round; entry r of lz4_beside is the sample taken just before
    // entry r of korvex_s.
    std::vector<std::vector<double>> korvex_s[2], lz4_beside[2];
    for (std::size_t t = 0; t < 2; ++t) {
        korvex_s[t].resize(counts.size());
        lz4_beside[t].resize(counts.size());
    }
    for (std::size_t r = 0; r < rounds; ++r) {
        std::fprintf(stderr, "threads: round %zu of %zu\n", r + 1, rounds);
        lz4_s.push_back(seconds(lz4));
        zstd_s.push_back(seconds(zstd1));
        for (std::size_t t = 0; t < 2; ++t) {
            for (std::size_t c = 0; c < counts.size(); ++c) {
                lz4_beside[t][c].push_back(seconds(lz4));
                korvex_s[t][c].push_back(seconds([&] { encode(types[t], data, out, counts[c]); }));
            }
        }
    }
    ZSTD_freeCCtx(cctx);
    // The median of per-round values, not a ratio of medians: a round in which both sides run
    // three times slower leaves its ratio unchanged.
    auto over_rounds = [&](const std::function<double(std::size_t)>& f) {
        std::vector<double> v;
        for (std::size_t r = 0; r < rounds; ++r) {
            v.push_back(f(r));
        }
        return median(v);
    };
    // Decimal megabytes, so a full input of 128 MiB shows as 134.2 MB.
    const double mb = double(data.size()) / 1e6;

    std::printf("\n### Threads, in memory (%s MB: the corpus, then files of this machine)\n\n",
                num(mb, 1).c_str());
    std::printf(
        "The process may run %u threads at once. lz4 (-1) and zstd-1 on one thread: %s and %s MB/s.\n",
        available_threads(), num(mb / median(lz4_s), 1).c_str(), num(mb / median(zstd_s), 1).c_str());
    std::printf(
        "Every count writes the bytes of one thread. Ratios are medians of per-round ratios; each count's "
        "ratio to lz4 takes an lz4 sample timed just before it.\n\n");
    std::printf(
        "| threads | type1 MB/s | type1 / lz4 | type1 speed-up | type2 MB/s | type2 / lz4 | type2 speed-up "
        "|\n");
    std::printf("|---:|---:|---:|---:|---:|---:|---:|\n");
    for (std::size_t c = 0; c < counts.size(); ++c) {
        std::printf("| %u |", counts[c]);
        for (std::size_t t = 0; t < 2; ++t) {
            const auto& s = korvex_s[t];
            // The ratios divide the other time by this count's time, so 2.00x means twice as fast.
            // The speed-up is against s[0], the one-thread samples, and is therefore 1.00x in the
            // first row.
            std::printf(
                " %s | %sx | %sx |", num(mb / median(s[c]), 1).c_str(),
                num(over_rounds([&](std::size_t r) { return lz4_beside[t][c][r] / s[c][r]; }), 2).c_str(),
                num(over_rounds([&](std::size_t r) { return s[0][r] / s[c][r]; }), 2).c_str());
        }
        std::printf("\n");
    }
    auto ratio_to_lz4 = [&](std::size_t t, unsigned threads) {
        // The count asked for must be in the list, or the index would be past its end. 4 and 8 are
        // there whenever 8 or more threads are available.
        const auto c =
            static_cast<std::size_t>(std::find(counts.begin(), counts.end(), threads) - counts.begin());
        return over_rounds([&](std::size_t r) { return lz4_beside[t][c][r] / korvex_s[t][c][r]; });
    };
    std::printf("\n| target | value |\n|---|---:|\n");
    if (available_threads() >= 8) {
        std::printf("| type1 on 4 threads / lz4 (target 0.5x) | %sx |\n", num(ratio_to_lz4(0, 4), 2).c_str());
        std::printf("| type1 on 8 threads / lz4 (target 1.0x) | %sx |\n", num(ratio_to_lz4(0, 8), 2).c_str());
        std::printf("| type2 on 8 threads / lz4 (target 0.8x) | %sx |\n", num(ratio_to_lz4(1, 8), 2).c_str());
    }
    // Fewer than 8 threads: the speed-up of each count N, which must reach 0.75 N.
    for (std::size_t c = 1; c < counts.size(); ++c) {
        for (std::size_t t = 0; t < 2; ++t) {
            const auto& k = korvex_s[t];
            const double speedup = over_rounds([&](std::size_t r) { return k[0][r] / k[c][r]; });
            // Speed-up per thread: 3.2x on 4 threads prints 0.80, which meets the target.
            std::printf("| type%zu speed-up on %u threads / %u (target 0.75) | %s |\n", t + 1, counts[c],
                        counts[c], num(speedup / counts[c], 2).c_str());
        }
    }
}

// The adversarial inputs, and those on which the parses meet late or never:
// no count may be much slower than one thread.
void print_hard_table(std::size_t rounds) {
    const std::vector<unsigned> counts = hard_thread_counts();
    const CompressionType types[2] = {CompressionType::type1, CompressionType::type2};
    std::vector<std::pair<std::string, Bytes>> hard = korvex::test::adversarial_inputs(1 << 20);
    for (auto& named : korvex::test::meeting_inputs(std::size_t{16} << 20)) {
        hard.push_back(std::move(named));
    }
    std::printf("\n#### Adversarial inputs: time on N threads over time on one (target at most 1.10)\n\n");
    std::printf("Counts tried:");
    for (unsigned c : counts) {
        std::printf(" %u", c);
    }
    std::printf(".\n\n");
    std::printf(
        "| input | size | type1 worst | at threads | type2 worst | at threads "
        "|\n|---|---:|---:|---:|---:|---:|\n");
    double worst_all = 0;
    for (const auto& named : hard) {
        const std::string& name = named.first;
        const Bytes& input = named.second;
        std::fprintf(stderr, "threads: %s\n", name.c_str());
        Bytes hard_out(stream_bound(input.size()));
        std::printf("| %s | %s MB |", name.c_str(), num(double(input.size()) / 1e6, 2).c_str());
        for (std::size_t t = 0; t < 2; ++t) {
            Bytes first(hard_out.begin(),
                        hard_out.begin() + static_cast<long>(encode(types[t], input, hard_out, 1)));
            for (unsigned threads : counts) {
                check_same(types[t], input, name, threads, first, hard_out);
            }
            // The machine's speed drifts by half within a second, so each
            // count's samples sit between two of one thread, and its ratio
            // is to their mean: both sides see the same moment. A sample is
            // 10 ms or more of whole calls, each a one-off call that starts
            // its threads, as a caller pays for them.
            const double once = seconds([&] { encode(types[t], input, hard_out, 1); });
            // A call of 2 ms is repeated 5 times and one of 50 ms runs once. The floor of one
            // microsecond avoids dividing by zero and limits the repeats to 10,000.
            const auto reps = static_cast<std::size_t>(std::max(1.0, 0.01 / std::max(once, 1e-6)));
            auto sample = [&](unsigned threads) {
                return seconds([&] {
                    for (std::size_t i = 0; i < reps; ++i) {
                        encode(types[t], input, hard_out, threads);
                    }
                });
            };
            // Inputs that take a few milliseconds a call get three times
            // the rounds: a sample that short is one moment of the drift,
            // and more of them cost little.
            const std::size_t input_rounds = once < 0.02 ? 3 * rounds : rounds;
            // Entry 0 stays empty, since one thread is the baseline; the loops over counts start
            // at 1 so that median does not get an empty list.
            std::vector<std::vector<double>> ratios(counts.size());
            for (std::size_t r = 0; r < input_rounds; ++r) {
                double before = sample(1);
                for (std::size_t c = 1; c < counts.size(); ++c) {
                    const double on_c = sample(counts[c]);
                    const double after = sample(1);
                    // Samples of 10 ms and 12 ms on one thread around 11 ms on this count give 22
                    // / 22 = 1.00.
                    ratios[c].push_back(2 * on_c / (before + after));
                    // The closing sample of one count opens the next, which saves a one-thread
                    // sample per count and keeps neighbours adjacent in time.
                    before = after;
                }
            }
            // Starting from 0 rather than 1 lets an input on which all counts are faster show its
            // largest ratio, such as 0.40x. On a tie the smaller count is kept.
            double worst = 0;
            unsigned at = 1;
            for (std::size_t c = 1; c < counts.size(); ++c) {
                const double ratio = median(ratios[c]);
                if (ratio > worst) {
                    worst = ratio;
                    at = counts[c];
                }
            }
            worst_all = std::max(worst_all, worst);
            std::printf(" %sx | %u |", num(worst, 2).c_str(), at);
        }
        std::printf("\n");
    }
    std::printf("\nWorst over all adversarial inputs: %sx the one-thread time.\n", num(worst_all, 2).c_str());
}

}  // namespace

// rounds must be at least 1, as the medians need a sample. The tables share no data, so either can
// be printed alone.
void print_thread_tables(std::size_t rounds, bool large, bool hard) {
    if (large) {
        print_large_table(rounds);
    }
    if (hard) {
        print_hard_table(rounds);
    }
}

}  // namespace korvex::bench
