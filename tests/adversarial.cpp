#include "tests/adversarial.h"

#include <functional>

namespace korvex::test {

std::vector<std::pair<std::string, Bytes>> adversarial_inputs(std::size_t size) {
    std::vector<std::pair<std::string, Bytes>> inputs;
    for (unsigned alphabet : {2u, 3u, 4u, 16u, 256u}) {
        inputs.emplace_back("random_" + std::to_string(alphabet), random_bytes(size, alphabet, alphabet));
    }
    for (std::size_t prefix : {9u, 10u, 16u, 17u, 18u, 19u}) {
        Bytes data;
        const Bytes common = random_bytes(prefix, 256, 7);
        for (unsigned i = 0; data.size() < size; ++i) {
            data.insert(data.end(), common.begin(), common.end());
            const Bytes tail = random_bytes(1 + i % 5, 256, i);
            data.insert(data.end(), tail.begin(), tail.end());
        }
        inputs.emplace_back("shared_prefix_" + std::to_string(prefix), data);
    }
    {
        // Stretches where chain walks run long (two symbols) between ones
        // where they end early (every byte value), of lengths around the
        // window: the search turns to the per-length index and back after
        // gaps of many sizes.
        Bytes data;
        for (unsigned i = 0; data.size() < size; ++i) {
            const Bytes stretch = random_bytes(64 + i * 797 % 3000, i % 2 == 0 ? 2 : 256, 1000 + i);
            data.insert(data.end(), stretch.begin(), stretch.end());
        }
        inputs.emplace_back("mixed_stretches", data);
    }
    {
        Bytes data;
        for (std::size_t run = 1; data.size() < size; run = run % 300 + 1) {
            const Bytes r = repeat(static_cast<std::uint8_t>(run % 3), run);
            data.insert(data.end(), r.begin(), r.end());
        }
        inputs.emplace_back("runs_of_every_length", data);
    }
    {
        Bytes data = repeat(0x55, 5000);
        for (unsigned i = 0; data.size() < size; ++i) {
            const Bytes r = repeat(0x55, 1 + i % 7);
            data.insert(data.end(), r.begin(), r.end());
            data.push_back(static_cast<std::uint8_t>(i % 3));
        }
        inputs.emplace_back("short_runs_after_long_run", data);
    }
    {
        // Many short runs of zeros, each followed by a few bytes of a small
        // alphabet, as in tables of small numbers: a string that starts with
        // a run has its best source at every place inside earlier runs.
        Bytes data;
        const Bytes lengths = random_bytes(size, 21, 31);
        const Bytes tails = random_bytes(size, 3, 32);
        for (std::size_t i = 0; data.size() < size; ++i) {
            const Bytes r = repeat(0, 4u + lengths[i]);
            data.insert(data.end(), r.begin(), r.end());
            for (std::size_t k = 0; k <= i % 3; ++k) {
                data.push_back(static_cast<std::uint8_t>(1 + tails[(3 * i + k) % size]));
            }
        }
        inputs.emplace_back("zero_runs_with_tails", data);
    }
    {
        // Short periods whose block repeats its own start: the nearest copy
        // of the longest length overlaps the string it copies, and nearer
        // sources share its start but stop early.
        Bytes data;
        for (unsigned i = 0; data.size() < size; ++i) {
            const unsigned period = 5 + i % 11;
            Bytes block;
            for (unsigned k = 0; k + 1 < period; ++k) {
                block.push_back(k % 2 == 0 ? 'a' : 'b');
            }
            block.push_back(static_cast<std::uint8_t>('0' + i % 10));
            for (int copies = 0; copies < 6; ++copies) {
                data.insert(data.end(), block.begin(), block.end());
            }
        }
        inputs.emplace_back("short_periods", data);
    }
    {
        Bytes data;
        for (unsigned i = 0; data.size() < size; ++i) {
            const std::string record = "key" + std::to_string(100000 + i * 7) + ";";
            data.insert(data.end(), record.begin(), record.end());
        }
        inputs.emplace_back("sorted_records", data);
    }
    {
        // Repeats at exactly the window sizes and just beyond them.
        const Bytes block = random_bytes(4097, 256, 99);
        Bytes data;
        while (data.size() < size) {
            data = concat({data, block, block, Bytes(block.begin(), block.begin() + 2048),
                           Bytes(block.begin(), block.begin() + 2049)});
        }
        inputs.emplace_back("window_edges", data);
    }
    {
        // Zeros near the start reach into the zero history at every distance.
        Bytes data = concat({bytes({0, 0, 1, 0, 0, 0, 2}), repeat(0, 30), random_bytes(3000, 2, 5),
                             repeat(0, 4200), bytes({0, 1})});
        inputs.emplace_back("zero_history", data);
    }
    return inputs;
}

std::vector<std::pair<std::string, Bytes>> window_edge_inputs() {
    // Lower-case letters between the interesting bytes: no zeros, no 'A'..'R'
    // and no runs to speak of, so that they offer no copy the edge would beat.
    auto filler = [](std::size_t size, std::uint64_t seed) {
        Bytes out = random_bytes(size, 26, seed);
        for (auto& b : out) {
            b = static_cast<std::uint8_t>('b' + b % 25);
        }
        return out;
    };
    const Bytes start = bytes("ABCDEFGHIJKLMNOPQR");  // as long as the longest copy of any type
    std::vector<std::pair<std::string, Bytes>> inputs;
    for (std::size_t window : {2048u, 4096u}) {
        const std::string w = std::to_string(window);
        auto input_with = [&](std::size_t pos, const Bytes& at_pos) {
            Bytes data = concat({start, filler(pos - start.size(), window + pos)});
            return concat({data, at_pos, filler(64, pos)});
        };
        // At window - 9, the farthest distance reaches 9 zeros before the
        // input; one byte farther, 10 zeros and then the input's start would
        // agree on the longest copy.
        inputs.emplace_back("zero_history_one_past_" + w,
                            input_with(window - 9, concat({repeat(0, 10), start})));
        // At window - 1, the farthest distance reaches one zero before the
        // input and then its start: the longest copy.
        inputs.emplace_back(
            "zero_history_at_edge_" + w,
            input_with(window - 1, concat({repeat(0, 1), Bytes(start.begin(), start.end() - 1)})));
        // A run of 'a' that begins before the window and ends 4 bytes inside
        // it, followed by "XYZWV"; later 5 bytes 'a' and the same tail. The
        // source with 5 bytes of the run left lies one byte past the window,
        // so the best copy is the 4 bytes at the window's edge.
        const Bytes tail = bytes("XYZWV");
        const std::size_t run_start = 100;
        const Bytes early = concat({repeat('a', 20), tail});
        Bytes data = concat({start, filler(run_start - start.size(), window), early});
        const std::size_t pos = run_start + window + 16;
        data = concat(
            {data, filler(pos - data.size(), window + 1), repeat('a', 5), tail, filler(64, window + 2)});
        inputs.emplace_back("run_one_past_" + w, data);
    }
    return inputs;
}

std::vector<std::pair<std::string, Bytes>> meeting_inputs(std::size_t size) {
    const Bytes block = random_bytes(100, 256, 41);
    Bytes periodic;
    while (periodic.size() < size) {
        periodic.insert(periodic.end(), block.begin(), block.end());
    }
    periodic.resize(size);
    return {
        {"periodic", periodic},
        {"periodic_then_text", concat({periodic, random_bytes(size / 2, 8, 42)})},
        {"text_periodic_text",
         concat({random_bytes(size / 3, 8, 43), periodic, random_bytes(size / 3, 8, 44)})},
        {"one_long_run", repeat(0x5A, size)},
        {"runs_then_periodic", concat({repeat(0, 70000), repeat(1, 65535 + 3), periodic})},
        {"no_copies", random_bytes(size, 256, 45)},
        {"rare_copies", concat({random_bytes(size / 2, 256, 46), random_bytes(size / 2, 64, 47)})},
    };
}

namespace {

void push_copy(Bytes& out, const CodecParams& p, std::size_t length, std::size_t distance) {
    out.push_back(static_cast<std::uint8_t>(0x80 + ((length - 3) << p.length_shift) + ((distance - 1) >> 8)));
    out.push_back(static_cast<std::uint8_t>((distance - 1) & 0xFF));
}

}  // namespace

std::vector<CraftedStream> crafted_streams(CompressionType type, std::size_t size) {
    const CodecParams& p = codec_params(type);
    std::mt19937_64 rng(size);
    auto pick = [&](std::size_t lo, std::size_t hi) {
        return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
    };
    // History for every copy to reach into, so that none reads the zero
    // history before the output.
    Bytes history;
    for (std::uint64_t i = 0; i < 33; ++i) {
        const Bytes literal = random_bytes(125, 256, 40 + i);
        history.push_back(125);
        history.insert(history.end(), literal.begin(), literal.end());
    }
    const std::size_t history_size = 33 * 125;
    std::vector<CraftedStream> streams;
    auto add = [&](const std::string& name, const std::function<std::size_t(Bytes&)>& token) {
        CraftedStream s{name, history, history_size};
        while (s.produced < history_size + size) {
            s.produced += token(s.stream);
        }
        streams.push_back(std::move(s));
    };
    add("copies_of_3_mixed_distances", [&](Bytes& out) {
        push_copy(out, p, 3, pick(0, 1) == 0 ? pick(1, 7) : pick(8, 2048));
        return std::size_t{3};
    });
    add("literals_of_1", [&](Bytes& out) {
        out.insert(out.end(), {1, static_cast<std::uint8_t>(pick(0, 255))});
        return std::size_t{1};
    });
    add("fills_of_4", [&](Bytes& out) {
        out.insert(out.end(), {0x7E, 0, static_cast<std::uint8_t>(pick(0, 255))});
        return std::size_t{4};
    });
    add("uniform_mix", [&](Bytes& out) -> std::size_t {
        switch (pick(0, 3)) {
            case 0: {
                const std::size_t n = pick(1, 125);
                out.push_back(static_cast<std::uint8_t>(n));
                for (std::size_t i = 0; i < n; ++i) {
                    out.push_back(static_cast<std::uint8_t>(pick(0, 255)));
                }
                return n;
            }
            case 1: {
                const std::size_t n = pick(0, 255);
                out.insert(out.end(),
                           {0x7E, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(pick(0, 255))});
                return n + 4;
            }
            case 2: {
                const std::size_t count = pick(0, 0xFFFF);
                out.insert(out.end(),
                           {0x7F, static_cast<std::uint8_t>(count & 0xFF),
                            static_cast<std::uint8_t>(count >> 8), static_cast<std::uint8_t>(pick(0, 255))});
                return count;
            }
            default: {
                const std::size_t length = pick(p.min_copy, p.max_copy);
                push_copy(out, p, length, pick(1, p.window));
                return length;
            }
        }
    });
    return streams;
}

Bytes token_soup(CompressionType type, std::size_t tokens, std::mt19937_64& rng, std::size_t& produced) {
    const CodecParams& p = codec_params(type);
    auto pick = [&](std::size_t lo, std::size_t hi) {
        return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
    };
    Bytes out;
    produced = 0;
    bool ended = false;
    auto produce = [&](std::size_t n) { produced += ended ? 0 : n; };
    auto copy = [&] {
        const std::size_t length = pick(p.min_copy, p.max_copy);
        const std::size_t distance = pick(0, 1) ? pick(1, 20) : pick(1, p.window);
        out.push_back(
            static_cast<std::uint8_t>(0x80 + ((length - 3) << p.length_shift) + ((distance - 1) >> 8)));
        out.push_back(static_cast<std::uint8_t>((distance - 1) & 0xFF));
        produce(length);
    };
    for (std::size_t t = 0; t < tokens; ++t) {
        const std::size_t kind = pick(0, 99);
        if (kind < 50) {
            copy();
        } else if (kind < 55) {
            // Many copies in a row, which the decoder takes in a loop of its own.
            for (std::size_t n = pick(8, 40); n > 0; --n) {
                copy();
            }
        } else if (kind < 85) {
            const std::size_t n = pick(0, 3) ? pick(1, 20) : pick(1, 125);
            out.push_back(static_cast<std::uint8_t>(n));
            for (std::size_t i = 0; i < n; ++i) {
                out.push_back(static_cast<std::uint8_t>(pick(0, 255)));
            }
            produce(n);
        } else if (kind < 95) {
            const std::size_t n = pick(0, 255);
            out.insert(out.end(),
                       {0x7E, static_cast<std::uint8_t>(n), static_cast<std::uint8_t>(pick(0, 255))});
            produce(n + 4);
        } else if (kind < 99) {
            const std::size_t count = pick(0, 1) ? pick(0, 300) : pick(0, 0xFFFF);
            out.insert(out.end(),
                       {0x7F, static_cast<std::uint8_t>(count & 0xFF), static_cast<std::uint8_t>(count >> 8),
                        static_cast<std::uint8_t>(pick(0, 255))});
            produce(count);
        } else {
            out.push_back(0x00);
            ended = true;
        }
    }
    return out;
}

Bytes mutate(Bytes stream, std::mt19937_64& rng) {
    if (stream.empty()) {
        return stream;
    }
    auto pick = [&](std::size_t lo, std::size_t hi) {
        return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
    };
    const std::size_t flips = pick(0, 4);
    for (std::size_t i = 0; i < flips; ++i) {
        stream[pick(0, stream.size() - 1)] ^= static_cast<std::uint8_t>(pick(1, 255));
    }
    if (flips == 0 || pick(0, 2) == 0) {
        stream.resize(pick(0, stream.size() - 1));
    }
    return stream;
}

void add_random_streams(CompressionType type, int count, std::mt19937_64& rng,
                        std::vector<std::pair<Bytes, std::size_t>>& streams) {
    auto pick = [&](std::size_t lo, std::size_t hi) {
        return std::uniform_int_distribution<std::size_t>(lo, hi)(rng);
    };
    for (int i = 0; i < count; ++i) {
        std::size_t produced = 0;
        const Bytes soup = token_soup(type, pick(1, 400), rng, produced);
        streams.emplace_back(soup, produced);
        streams.emplace_back(mutate(soup, rng), pick(0, 3000));
        streams.emplace_back(random_bytes(pick(0, 2000), 256, rng()), pick(0, 5000));
    }
}

}  // namespace korvex::test
