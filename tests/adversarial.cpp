#include "tests/adversarial.h"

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

}  // namespace korvex::test
