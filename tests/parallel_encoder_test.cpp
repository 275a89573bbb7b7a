#include <gtest/gtest.h>

#include <algorithm>
#include <memory>

#include "codec/parallel_encoder.h"
#include "codec/workspace.h"
#include "lib/parallel.h"
#include "lib/stream.h"
#include "tests/adversarial.h"
#include "tests/reference_encoder.h"
#include "tests/test_util.h"

namespace korvex::test {
namespace {

Bytes encode_threads(CompressionType type, const Bytes& input, unsigned threads, std::size_t piece) {
    Bytes out(stream_bound(input.size()));
    const std::optional<std::size_t> n = encode_stream_parallel(type, input, out, threads, piece);
    EXPECT_TRUE(n.has_value());
    out.resize(n.value_or(0));
    return out;
}

// The pieces parsed last to first, each joined only once all are parsed,
// on one thread: the join may depend on nothing but the pieces' tokens.
// Also counts the positions the joins parsed themselves.
struct InPieces {
    Bytes stream;
    std::size_t join_parsed = 0;
};

InPieces encode_in_pieces(CompressionType type, const Bytes& input, std::size_t piece) {
    const std::size_t count = std::max<std::size_t>(1, (input.size() + piece - 1) / piece);
    Bytes scratch(piece_bound(piece));
    std::vector<Bytes> tokens(count);
    std::vector<Piece> pieces(count);
    const auto workspace = std::make_unique<EncoderWorkspace>();
    const auto join_workspace = std::make_unique<EncoderWorkspace>();
    for (std::size_t k = count; k-- > 0;) {
        const std::size_t begin = k * piece;
        pieces[k] = encode_piece(type, input, true, {begin, begin}, std::min(input.size(), begin + piece),
                                 scratch, *workspace);
        tokens[k].assign(scratch.begin(), scratch.begin() + static_cast<long>(pieces[k].size));
    }
    PieceJoin join(type, input, true, {}, *join_workspace);
    InPieces result;
    result.stream.resize(stream_bound(input.size()));
    std::size_t n = 0;
    for (std::size_t k = 0; k < count; ++k) {
        n += join.add(pieces[k], tokens[k], std::span(result.stream).subspan(n), scratch);
        result.join_parsed += join.last_parsed();
    }
    EXPECT_EQ(join.point().pos, input.size());
    EXPECT_EQ(join.point().literal_start, input.size());
    result.stream.resize(n);
    return result;
}

std::vector<std::pair<std::string, Bytes>> all_inputs(std::size_t size) {
    std::vector<std::pair<std::string, Bytes>> inputs = meeting_inputs(size);
    for (auto& named : adversarial_inputs(size)) {
        inputs.push_back(std::move(named));
    }
    for (auto& named : window_edge_inputs()) {
        inputs.push_back(std::move(named));
    }
    inputs.emplace_back("empty", Bytes{});
    inputs.emplace_back("one_byte", bytes({7}));
    return inputs;
}

// Pieces from a byte up, joined in the codec alone.
TEST(ParallelEncoder, PiecesOfEverySizeJoinToTheSameBytes) {
    const auto inputs = all_inputs(std::size_t{24} << 10);
    for (const auto& [name, input] : inputs) {
        for (CompressionType type : {type1, type2}) {
            const Bytes expected = encode(type, input);
            for (std::size_t piece : {1u, 2u, 3u, 7u, 18u, 125u, 1000u, 4096u, 10007u}) {
                if (input.size() / piece > 2000) {
                    continue;  // each piece warms the search over a window: keep the run short
                }
                ASSERT_EQ(encode_in_pieces(type, input, piece).stream, expected)
                    << name << " type " << int(type) << " piece " << piece;
            }
        }
    }
}

// A join may go a few positions at a time (add with `until`), stopping
// short of meeting, and be taken up again with the same piece: the bytes
// of the whole piece at once, whatever the steps.
TEST(ParallelEncoder, JoinsInStepsWriteTheSameBytes) {
    const auto inputs = all_inputs(std::size_t{24} << 10);
    for (const auto& [name, input] : inputs) {
        for (CompressionType type : {type1, type2}) {
            const Bytes expected = encode(type, input);
            for (std::size_t piece : {125u, 4096u, 10007u}) {
                const std::size_t count = std::max<std::size_t>(1, (input.size() + piece - 1) / piece);
                Bytes scratch(piece_bound(piece));
                std::vector<Bytes> tokens(count);
                std::vector<Piece> pieces(count);
                for (std::size_t k = 0; k < count; ++k) {
                    const std::size_t begin = k * piece;
                    pieces[k] = encode_piece(type, input, true, {begin, begin},
                                             std::min(input.size(), begin + piece), scratch,
                                             shared_workspace());
                    tokens[k].assign(scratch.begin(), scratch.begin() + static_cast<long>(pieces[k].size));
                }
                for (std::size_t step : {1u, 7u, 300u}) {
                    const auto join_workspace = std::make_unique<EncoderWorkspace>();
                    PieceJoin join(type, input, true, {}, *join_workspace);
                    Bytes out(stream_bound(input.size()));
                    std::size_t n = 0;
                    std::size_t stopped_short = 0;
                    for (std::size_t k = 0; k < count; ++k) {
                        while (join.point().pos < pieces[k].stop) {
                            const std::size_t before = join.point().pos;
                            n += join.add(pieces[k], tokens[k], std::span(out).subspan(n), scratch,
                                          before + step);
                            ASSERT_GT(join.point().pos, before) << name << " piece " << k;
                            stopped_short += join.point().pos < pieces[k].stop;
                        }
                    }
                    out.resize(n);
                    ASSERT_EQ(out, expected)
                        << name << " type " << int(type) << " piece " << piece << " step " << step;
                    EXPECT_EQ(join.point().pos, input.size());
                    if (name == "periodic" && step < piece) {
                        EXPECT_GT(stopped_short, 0u) << "the steps were never cut short";
                    }
                }
            }
        }
    }
}

// On real data the join meets each piece within a few tokens (a few dozen
// positions), which is
// what lets the pieces run at once; where the parses never meet, it parses
// the pieces itself, as the one-thread parse would.
TEST(ParallelEncoder, JoinsMeetSoonOnRealDataAndNeverOnPeriodicData) {
    const auto files = corpus_files();
    constexpr std::size_t piece = std::size_t{64} << 10;
    for (const auto& file : files) {
        const Bytes data = *read_file(file);
        for (CompressionType type : {type1, type2}) {
            const InPieces result = encode_in_pieces(type, data, piece);
            EXPECT_LT(result.join_parsed, data.size() / 100) << file.filename() << " type " << int(type);
        }
    }
    const Bytes periodic = meeting_inputs(20 * piece)[0].second;
    const InPieces result = encode_in_pieces(type1, periodic, piece);
    EXPECT_GT(result.join_parsed, periodic.size() / 2);
}

// Every thread count from 1 to 16, through the layer that runs the threads,
// with piece sizes that differ from one count to the next.
TEST(ParallelEncoder, EveryThreadCountWritesTheSameBytes) {
    const auto inputs = all_inputs(std::size_t{256} << 10);
    for (const auto& [name, input] : inputs) {
        for (CompressionType type : {type1, type2}) {
            const Bytes expected = encode(type, input);
            for (unsigned threads = 1; threads <= 16; ++threads) {
                const std::size_t piece = 1000 + 3001 * (threads % 7) + 17 * threads;
                ASSERT_EQ(encode_threads(type, input, threads, piece), expected)
                    << name << " type " << int(type) << " threads " << threads << " piece " << piece;
            }
        }
    }
}

TEST(ParallelEncoder, CorpusOnEveryThreadCount) {
    const auto files = corpus_files();
    for (const auto& file : files) {
        const Bytes data = *read_file(file);
        for (CompressionType type : {type1, type2}) {
            const Bytes expected = encode(type, data);
            for (unsigned threads : {2u, 3u, 8u, 16u}) {
                for (std::size_t piece : {std::size_t{0}, std::size_t{65536 + 11 * threads}}) {
                    ASSERT_EQ(encode_threads(type, data, threads, piece), expected)
                        << file.filename() << " type " << int(type) << " threads " << threads;
                }
            }
        }
    }
}

// A range of a window, with history before it, pending literals at its
// start and look-ahead after it: where the streaming encoder hands a block.
TEST(ParallelEncoder, RangeOfAWindowMatchesOneThread) {
    const Bytes input = concat({random_bytes(300000, 16, 51), meeting_inputs(100000)[1].second});
    for (CompressionType type : {type1, type2}) {
        for (bool final : {false, true}) {
            const std::size_t first = 5000;
            const std::size_t stop = final ? input.size() : input.size() - range_lookahead - 7;
            const std::span<const std::uint8_t> window(input.data() + first, input.size() - first);
            // Where a one-thread parse from the input's start stands near
            // position 9000: literals may be pending there.
            ParsePoint start;
            Bytes head(range_bound(9000));
            encode_range(type, input, false, 9000, start, head, shared_workspace());
            start = {start.pos - first, start.literal_start - first};

            ParsePoint one = start;
            Bytes expected(range_bound(stop - first - one.pos));
            expected.resize(
                encode_range(type, window, final, stop - first, one, expected, shared_workspace()));
            for (unsigned threads : {2u, 5u, 12u}) {
                ParsePoint many = start;
                Bytes out(range_bound(stop - first - many.pos));
                const std::optional<std::size_t> n = encode_range_parallel(
                    type, window, final, stop - first, many, out, threads, 20000 + threads);
                ASSERT_TRUE(n.has_value());
                out.resize(*n);
                ASSERT_EQ(out, expected)
                    << "type " << int(type) << " final " << final << " threads " << threads;
                EXPECT_EQ(many.pos, one.pos);
                EXPECT_EQ(many.literal_start, one.literal_start);
            }
        }
    }
}

// One object for many calls, as the command line holds it: windows of
// other sizes, types, piece sizes and kinds in a row, each on the threads
// and memory the calls before it left, with the bytes of one thread. It
// starts no more threads than a call wants.
TEST(ParallelEncoder, OneObjectEncodesWindowsInARowWithTheBytesOfOneThread) {
    struct Step {
        CompressionType type;
        std::size_t size;
        std::size_t piece;
        bool range;  // a range of a window with history, else a whole stream
        bool final;
    };
    // The first wants one worker; later ones more, fewer, none (one piece,
    // empty) and more again, with scratch that must grow and shrink.
    const std::vector<Step> steps = {
        {type1, 100000, 50000, false, true}, {type2, 600000, 0, true, false},
        {type1, 300000, 7001, true, true},   {type2, 0, 0, false, true},
        {type1, 40000, 0, false, true},      {type2, 1 << 20, 0, false, true},
        {type1, 900000, 30000, true, false}, {type2, 200000, 90001, true, true},
        {type1, 700000, 1000, false, true},
    };
    const auto inputs = meeting_inputs(std::size_t{1} << 20);
    constexpr std::size_t history = 20000;
    for (unsigned threads : {2u, 3u, 8u, 16u}) {
        ParallelEncoder parallel(threads);
        for (std::size_t i = 0; i < steps.size(); ++i) {
            const Step& step = steps[i];
            // Real-looking data with a periodic stretch: joins that meet and
            // joins that do not, in the same window.
            const Bytes& periodic = inputs[i % inputs.size()].second;
            Bytes input = concat(
                {random_bytes(step.size / 2, 12, 70 + i),
                 Bytes(periodic.begin(), periodic.begin() + static_cast<long>(step.size - step.size / 2))});
            const std::string what = "threads " + std::to_string(threads) + " step " + std::to_string(i);
            if (!step.range) {
                ASSERT_LE(parallel.started_threads(), threads - 1) << what;
                Bytes out(stream_bound(input.size()));
                const std::optional<std::size_t> n =
                    parallel.encode_stream(step.type, input, out, step.piece);
                ASSERT_TRUE(n.has_value()) << what;
                out.resize(*n);
                ASSERT_EQ(out, encode(step.type, input)) << what;
                if (i == 0) {
                    // Two pieces: one worker beside the caller.
                    EXPECT_EQ(parallel.started_threads(), 1u) << what;
                }
                continue;
            }
            input =
                concat({random_bytes(history, 40, 90 + i), input, random_bytes(range_lookahead + 3, 8, 1)});
            const std::size_t stop = step.final ? input.size() : input.size() - range_lookahead - 3;
            ParsePoint one{history, history - 5};
            Bytes expected(range_bound(stop - history));
            expected.resize(
                encode_range(step.type, input, step.final, stop, one, expected, shared_workspace()));
            ParsePoint many{history, history - 5};
            Bytes out(range_bound(stop - history));
            const std::optional<std::size_t> n =
                parallel.encode_range(step.type, input, step.final, stop, many, out, step.piece);
            ASSERT_TRUE(n.has_value()) << what;
            out.resize(*n);
            ASSERT_EQ(out, expected) << what;
            EXPECT_EQ(many.pos, one.pos) << what;
            EXPECT_EQ(many.literal_start, one.literal_start) << what;
        }
        EXPECT_LE(parallel.started_threads(), threads - 1);
        EXPECT_GE(parallel.started_threads(), 1u);
    }
}

// The policy's paths, each reached with sizes shrunk to fit small inputs,
// and in each the bytes of one thread. The counts say which path a run
// took; they follow from the bytes of the input alone, not from timing.
ParallelEncoder::Policy small_policy() {
    ParallelEncoder::Policy policy;
    policy.probe = 2000;
    policy.least_stretch = 20000;
    policy.most_stretch = 80000;
    policy.meet_reach = 3000;
    return policy;
}

Bytes encode_with_policy(ParallelEncoder& parallel, CompressionType type, const Bytes& input,
                         std::size_t piece) {
    Bytes out(stream_bound(input.size()));
    const std::optional<std::size_t> n = parallel.encode_stream(type, input, out, piece);
    EXPECT_TRUE(n.has_value());
    out.resize(n.value_or(0));
    return out;
}

// Where the parses never meet, no piece is parsed ahead: the join parses
// stretches that grow up to the longest, with a probe after each, and no
// thread starts beyond the one that parses the probes.
TEST(ParallelEncoder, NeverMeetingInputsGoApartWithGrowingStretches) {
    const std::vector<std::pair<std::string, Bytes>> inputs = {
        {"one_long_run", repeat(0x5A, 600000)},
        {"runs", concat({repeat(0, 70000), repeat(1, 65535 + 3), repeat(2, 400000)})},
    };
    for (const auto& [name, input] : inputs) {
        for (CompressionType type : {type1, type2}) {
            const Bytes expected = encode(type, input);
            for (unsigned threads : {2u, 5u, 16u}) {
                ParallelEncoder parallel(threads, small_policy());
                const std::string what =
                    name + " type " + std::to_string(int(type)) + " threads " + std::to_string(threads);
                ASSERT_EQ(encode_with_policy(parallel, type, input, 10000), expected) << what;
                const ParallelEncoder::Counts counts = parallel.last_counts();
                EXPECT_EQ(counts.pieces, 0u) << what;
                EXPECT_EQ(counts.met, 0u) << what;
                EXPECT_GE(counts.stretches, 5u) << what;
                EXPECT_EQ(counts.probes + 1, counts.stretches) << what;
                EXPECT_EQ(counts.longest_stretch, small_policy().most_stretch) << what;
                EXPECT_EQ(parallel.started_threads(), 1u) << what;
            }
        }
    }
}

// A run starts at full speed where the one before ended with the parses
// meeting, as the windows of one file do, and apart where it did not. A
// fresh encoder starts apart, and stays so on a run of one byte.
TEST(ParallelEncoder, NextRunStartsAsTheLastOneEnded) {
    const Bytes text = random_bytes(600000, 12, 83);
    const Bytes run = repeat(0x5A, 1200000);
    for (CompressionType type : {type1, type2}) {
        ParallelEncoder parallel(4, small_policy());
        const auto check = [&](const Bytes& input, const std::string& what) {
            EXPECT_EQ(encode_with_policy(parallel, type, input, 10000), encode(type, input))
                << what << " type " << int(type);
            return parallel.last_counts();
        };
        const ParallelEncoder::Counts first = check(run, "run");
        EXPECT_EQ(first.pieces, 0u) << "type " << int(type);
        EXPECT_GT(check(text, "text after the run").stretches, 0u) << "type " << int(type);
        const ParallelEncoder::Counts next = check(text, "text after text");
        EXPECT_EQ(next.stretches, 0u) << "type " << int(type);
        EXPECT_GT(next.pieces, 0u) << "type " << int(type);
    }
}

// An encoder made for one call lets its threads go as that call ends; a
// call after it still writes the bytes of one thread, whichever way the
// first one ended.
TEST(ParallelEncoder, EncoderForOneCallStillServesAnotherWithTheSameBytes) {
    const Bytes text = random_bytes(600000, 12, 85);
    const Bytes run = repeat(0x5A, 700000);
    for (CompressionType type : {type1, type2}) {
        for (const Bytes* first : {&text, &run}) {
            ParallelEncoder parallel(4, small_policy(), ParallelEncoder::Calls::one);
            EXPECT_EQ(encode_with_policy(parallel, type, *first, 10000), encode(type, *first))
                << "type " << int(type);
            for (const Bytes* next : {&text, &run}) {
                EXPECT_EQ(encode_with_policy(parallel, type, *next, 10000), encode(type, *next))
                    << "type " << int(type);
            }
        }
    }
}

// Where they meet, the first probe does and pieces go ahead; a periodic
// stretch in the middle, where parses step along side by side, may send
// the run apart and back (where the pieces fall depends on how fast the
// threads go, the bytes do not).
TEST(ParallelEncoder, MeetingStopsAndResumesAroundAStretchThatNeverMeets) {
    const Bytes text = random_bytes(200000, 12, 81);
    const Bytes input = concat({text, meeting_inputs(300000)[0].second, random_bytes(300000, 12, 82)});
    for (CompressionType type : {type1, type2}) {
        const Bytes expected = encode(type, input);
        for (unsigned threads : {2u, 4u, 8u}) {
            ParallelEncoder parallel(threads, small_policy());
            const std::string what =
                "type " + std::to_string(int(type)) + " threads " + std::to_string(threads);
            ASSERT_EQ(encode_with_policy(parallel, type, input, 10000), expected) << what;
            const ParallelEncoder::Counts counts = parallel.last_counts();
            EXPECT_GE(counts.met, 2u) << what;  // the first probe, and pieces of the text
            EXPECT_GT(counts.pieces, 0u) << what;
            EXPECT_GE(parallel.started_threads(), 1u) << what;
            EXPECT_LE(parallel.started_threads(), threads - 1) << what;
        }
    }
    // The same input with the default sizes, every count: the pauses and
    // stretches fall elsewhere, the bytes do not change.
    for (CompressionType type : {type1, type2}) {
        const Bytes expected = encode(type, input);
        for (unsigned threads = 2; threads <= 16; threads += 3) {
            ASSERT_EQ(encode_threads(type, input, threads, 0), expected) << threads;
        }
    }
}

// A join that goes meet_reach into a piece without meeting it stops the
// making of pieces until it has gone through. With a reach of one
// position, nearly every join of a piece parsed ahead pauses; but whether
// a piece is parsed ahead before the join reaches it is the threads' race,
// so only the bytes, those of one thread, are certain.
TEST(ParallelEncoder, JoinsUnsureOfMeetingPauseThePiecesWithTheSameBytes) {
    const Bytes input = random_bytes(400000, 12, 84);
    ParallelEncoder::Policy policy = small_policy();
    policy.meet_reach = 1;
    for (CompressionType type : {type1, type2}) {
        const Bytes expected = encode(type, input);
        for (unsigned threads : {2u, 3u, 8u}) {
            ParallelEncoder parallel(threads, policy);
            const std::string what =
                "type " + std::to_string(int(type)) + " threads " + std::to_string(threads);
            ASSERT_EQ(encode_with_policy(parallel, type, input, 5000), expected) << what;
        }
    }
}

// Sizes that break the policy's own rules (a probe longer than a piece,
// stretches shorter than one, the longest below the least, no reach at
// all) are put right, not followed: the bytes of one thread. Walk budgets
// that send every search to the per-length index, or send it there after
// one step, write them too.
TEST(ParallelEncoder, PolicySizesOutOfTheirRulesStillWriteTheSameBytes) {
    const Bytes input =
        concat({random_bytes(100000, 20, 83), repeat(3, 150000), meeting_inputs(100000)[0].second});
    const ParallelEncoder::Policy odd[] = {
        {1, 1, 1, 0, 0},
        {1 << 20, 0, 0, 1, 1},
        {3, 5000, 4000, 1 << 30, {}},
    };
    for (const ParallelEncoder::Policy& policy : odd) {
        for (CompressionType type : {type1, type2}) {
            const Bytes expected = encode(type, input);
            for (unsigned threads : {2u, 7u}) {
                ParallelEncoder parallel(threads, policy);
                ASSERT_EQ(encode_with_policy(parallel, type, input, 7000), expected)
                    << "probe " << policy.probe << " threads " << threads;
            }
        }
    }
}

// The quota of the process's own control group and of those above it, on
// trees laid out as the kernel mounts them.
TEST(ParallelEncoder, CpuQuotaOfTheProcesssOwnGroup) {
    const std::string root = KORVEX_CGROUP_FIXTURES;
    const struct {
        const char* tree;
        const char* self;
        unsigned threads;
    } cases[] = {
        // Version 1: the own group sets one CPU, the root none.
        {"v1", "12:cpuset:/\n4:cpu,cpuacct:/user.slice/job\n1:name=systemd:/user.slice/job\n", 1},
        // A group this mount does not show, as in a container: its root.
        {"v1", "4:cpu,cpuacct:/docker/abc\n", 0},
        {"v1-split", "4:cpu,cpuacct:/docker/abc\n", 2},
        // cpu mounted alone; half a CPU rounds up; the tighter one wins.
        {"v1-split", "3:cpu:/g\n", 1},
        // cpuset is not the cpu controller.
        {"v1", "5:cpuset:/user.slice/job\n", 0},
        // Version 2: the tightest of the own group and those above.
        {"v2", "0::/a/b\n", 2},
        {"v2", "0::/a\n", 3},
        {"v2", "0::/\n", 0},
        {"v2", "0::/elsewhere\n", 0},
        {"v2", "", 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cgroup_quota_threads(root + "/" + c.tree, c.self), c.threads) << c.tree << " " << c.self;
    }
}

TEST(ParallelEncoder, RefusesWhatOneThreadRefuses) {
    const Bytes input = random_bytes(200000, 4, 52);
    Bytes out(stream_bound(input.size()) - 1, 0xEE);
    EXPECT_EQ(encode_stream_parallel(type1, input, out, 4, 10000), std::optional<std::size_t>(0));
    EXPECT_EQ(out, Bytes(out.size(), 0xEE));
    // A stop short of the look-ahead a window that does not end the input needs.
    ParsePoint point;
    Bytes range_out(range_bound(input.size()));
    EXPECT_EQ(encode_range_parallel(type1, input, false, input.size() - 1, point, range_out, 4, 10000),
              std::optional<std::size_t>(0));
    EXPECT_EQ(point.pos, 0u);
}

// The engine of the tool, encoding each window on the threads while the
// caller reads the next and writes the one before: the stream is the one
// of the whole input on one thread, read in chunks of any size, whether
// the input ends on a window's edge or within one; and an engine left with
// a window on the threads joins it before its memory goes.
TEST(ParallelEncoder, WindowsEncodedWhileTheNextIsReadKeepTheBytes) {
    const std::size_t window = encode_block_for(3);
    const Bytes mixed = concat({random_bytes(window + 5000, 9, 71), meeting_inputs(1 << 20)[1].second,
                                repeat(4, 70000), random_bytes(window, 30, 72)});
    const std::vector<std::pair<std::string, Bytes>> inputs = {
        {"mixed", mixed},
        {"window_edge", Bytes(mixed.begin(), mixed.begin() + static_cast<long>(2 * window))},
        {"small", Bytes(mixed.begin(), mixed.begin() + 700000)},
    };
    for (const auto& [name, input] : inputs) {
        for (const CompressionType type : {type1, type2}) {
            const std::unique_ptr<StreamCompressor> engine = StreamCompressor::create(type, input.size(), 3);
            ASSERT_TRUE(engine);
            engine->set_header_size(static_cast<std::uint32_t>(input.size()));
            Bytes stream;
            std::size_t read = 0;
            for (std::uint64_t chunk = 1; read < input.size() || !engine->space().empty();
                 chunk = chunk * 7 + 3) {
                const std::span<std::uint8_t> space = engine->space();
                const std::size_t n = std::min(
                    {space.size(), input.size() - read, static_cast<std::size_t>(1 + chunk % 3000000)});
                std::copy_n(input.begin() + static_cast<long>(read), n, space.begin());
                engine->commit(n);
                read += n;
                const bool ended = read == input.size() && n < space.size();
                for (std::span<const std::uint8_t> tokens;
                     !(tokens = engine->encode_overlapped(ended)).empty();) {
                    stream.insert(stream.end(), tokens.begin(), tokens.end());
                }
                if (ended) {
                    break;
                }
            }
            const Bytes expected = concat(
                {bytes({static_cast<int>(type)}),
                 bytes({static_cast<int>(input.size() & 0xFF), static_cast<int>(input.size() >> 8 & 0xFF),
                        static_cast<int>(input.size() >> 16 & 0xFF), static_cast<int>(input.size() >> 24)}),
                 encode(type, input)});
            ASSERT_EQ(stream, expected)
                << name << " type " << int(type) << " on " << engine->threads() << " threads";
        }
    }
    const std::unique_ptr<StreamCompressor> left = StreamCompressor::create(type1, mixed.size(), 3);
    ASSERT_TRUE(left);
    std::copy_n(mixed.begin(), left->space().size(), left->space().begin());
    left->commit(left->space().size());
    EXPECT_TRUE(left->encode_overlapped(false).empty());  // the first window: nothing before it
    EXPECT_FALSE(left->space().empty());                  // the next one reads meanwhile
}

// The tool takes as many threads as its CPU affinity allows: on one CPU,
// on three and on all, an input large enough for threads compresses to the
// same file, the one-thread codec's.
TEST(ParallelEncoder, CommandLineWritesTheSameFileOnAnyCpus) {
    const std::vector<std::size_t> cpus = allowed_cpus();
    if (cpus.size() < 2) {
        GTEST_SKIP() << "this process may run on one CPU only: nothing to compare";
    }
    const std::vector<std::size_t> three(
        cpus.begin(), cpus.begin() + static_cast<long>(std::min<std::size_t>(3, cpus.size())));
    TempDir dir;
    // One window on any CPUs, and one that takes several windows, each on
    // the threads the one before left, where fewer CPUs make them smaller.
    const std::vector<Bytes> inputs = {
        concat({meeting_inputs(1 << 20)[2].second, random_bytes(2 << 20, 5, 61)}),
        concat(
            {random_bytes(9 << 20, 9, 62), meeting_inputs(1 << 20)[1].second, random_bytes(4 << 20, 30, 63)}),
    };
    for (const Bytes& input : inputs) {
        write_file(dir / "in", input);
        for (const char* option : {"-c", "-c2"}) {
            const CompressionType type = option[2] == '2' ? type2 : type1;
            const Bytes expected = concat(
                {bytes({static_cast<int>(type)}),
                 bytes({static_cast<int>(input.size() & 0xFF), static_cast<int>(input.size() >> 8 & 0xFF),
                        static_cast<int>(input.size() >> 16 & 0xFF), 0}),
                 encode(type, input)});
            for (const std::vector<std::size_t>& on :
                 {std::vector<std::size_t>{cpus[0]}, three, std::vector<std::size_t>{}}) {
                ASSERT_EQ(run_korvex({option, "in", "out"}, dir.path(), on).status, 1);
                ASSERT_EQ(read_file(dir / "out"), expected)
                    << option << " on " << on.size() << " CPUs (0: all), input of " << input.size();
            }
        }
    }
}

}  // namespace
}  // namespace korvex::test
