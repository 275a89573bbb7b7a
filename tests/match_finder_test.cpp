// The copy search's shortcuts, each against the inputs that would show it
// wrong, token for token against the exhaustive reference encoder: plain
// literals taken in a loop of their own, chain candidates measured by wide
// compares, and every read kept inside the input.
#include <sys/mman.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <memory>
#include <random>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "codec/workspace.h"
#include "tests/adversarial.h"
#include "tests/reference_encoder.h"
#include "tests/test_util.h"

namespace korvex::test {
namespace {

constexpr CompressionType types[] = {CompressionType::type1, CompressionType::type2};

Bytes encode(CompressionType type, std::span<const std::uint8_t> input) {
    Bytes out(stream_bound(input.size()));
    out.resize(encode_stream(type, input, out, shared_workspace()));
    return out;
}

// Bytes none of whose strings of three repeats, and none of them zero: a
// position among them has no copy, and the search takes it as a plain
// literal. One generator serves all the stretches of an input.
class PlainBytes {
public:
    explicit PlainBytes(std::uint64_t seed) : rng_(seed) {}

    Bytes operator()(std::size_t size) {
        Bytes out;
        while (out.size() < size) {
            const auto b = static_cast<std::uint8_t>(1 + rng_() % 255);
            const std::uint32_t key = last_two_ << 8 | b;
            if (count_ >= 2 && !seen_.insert(key).second) {
                continue;
            }
            out.push_back(b);
            last_two_ = (last_two_ << 8 | b) & 0xFFFF;
            ++count_;
        }
        return out;
    }

private:
    std::mt19937_64 rng_;
    std::unordered_set<std::uint32_t> seen_;
    std::uint32_t last_two_ = 0;
    std::size_t count_ = 0;
};

// Inputs for the type whose window is `window`: the plain literals are
// taken apart only once the zero history is out of reach.
std::vector<std::pair<std::string, Bytes>> crafted_inputs(std::size_t window) {
    std::vector<std::pair<std::string, Bytes>> inputs;
    PlainBytes plain(window);
    const Bytes source = random_bytes(40, 256, 5);
    for (std::size_t lead : {std::size_t{100}, window + 100}) {  // inside the zero history, and past it
        const std::string at = " after " + std::to_string(lead);
        // Copies of every length around the wide compares' 8 and 16 bytes and
        // the longest copies, from two sources that agree equally far: the
        // nearer must win, and a longer one only by its extra bytes.
        for (std::size_t k : {3u, 4u, 7u, 8u, 9u, 10u, 11u, 15u, 16u, 17u, 18u, 19u}) {
            const Bytes s(source.begin(), source.begin() + static_cast<long>(k));
            inputs.emplace_back("equal_sources_" + std::to_string(k) + at,
                                concat({plain(lead), s, bytes({0xFE}), plain(100), s, bytes({0xFD}),
                                        plain(60), s, bytes({0xFC}), plain(30)}));
            Bytes longer(source.begin(), source.begin() + static_cast<long>(k + 1));
            inputs.emplace_back(
                "nearer_shorter_" + std::to_string(k) + at,
                concat({plain(lead), longer, plain(100), s, bytes({0xFE}), plain(60), longer, plain(30)}));
        }
        // Runs after an earlier run long enough to copy from: at 27 bytes
        // (type 1) and 15 (type 2) the fill is worth the longest copy, and
        // the tie makes the byte a literal.
        for (std::size_t r : {4u, 5u, 14u, 15u, 16u, 26u, 27u, 28u, 40u}) {
            inputs.emplace_back("run_of_" + std::to_string(r) + at,
                                concat({plain(lead), repeat('a', 40), plain(60), repeat('a', r), plain(60),
                                        repeat('a', r), bytes({'a', 'a', 'b'})}));
        }
        // A run of four right after plain literals, with no earlier run to
        // copy from: a fill, not a literal.
        inputs.emplace_back("fresh_runs" + at,
                            concat({plain(lead), repeat('q', 4), plain(100), repeat('r', 5), plain(100),
                                    repeat('s', 6), plain(30)}));
        // Zeros after plain literals, whose only source is the zero history
        // while it is in reach.
        inputs.emplace_back("zeros" + at,
                            concat({plain(lead), repeat(0, 3), plain(30), repeat(0, 3), plain(30)}));
        // Plain literals around the longest literal token.
        for (std::size_t count : {124u, 125u, 126u, 250u}) {
            inputs.emplace_back("literals_" + std::to_string(count) + at,
                                concat({plain(lead), repeat(0x55, 30), plain(count), repeat(0x66, 30)}));
        }
    }
    // A string of three whose only earlier occurrence lies at exactly the
    // window's distance, or one byte beyond it, with plain literals between.
    for (std::size_t distance : {window - 1, window, window + 1}) {
        const Bytes key = bytes({0xF0, 0xF1, 0xF2});
        const Bytes gap = plain(distance - key.size());
        inputs.emplace_back("three_at_distance_" + std::to_string(distance),
                            concat({plain(window + 100), key, gap, key, plain(40)}));
        const Bytes eighteen = random_bytes(18, 240, distance);
        inputs.emplace_back(
            "longest_at_distance_" + std::to_string(distance),
            concat({plain(window + 100), eighteen, plain(distance - 18), eighteen, plain(40)}));
    }
    // Copies that reach the input's last byte, of every length up to and
    // past the longest, after plain literals: the last 24 bytes are
    // compared a byte at a time.
    for (std::size_t k : {1u, 2u, 3u, 4u, 8u, 9u, 10u, 11u, 16u, 17u, 18u, 19u, 24u, 25u}) {
        const Bytes tail(source.begin(), source.begin() + static_cast<long>(k));
        inputs.emplace_back("copy_to_end_" + std::to_string(k),
                            concat({plain(window + 100), source, plain(60), tail}));
    }
    return inputs;
}

// Memory with no access to the page before it and the page after it.
class GuardedPages {
public:
    explicit GuardedPages(std::size_t size) {
        page_ = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        inner_ = (size + page_ - 1) / page_ * page_;
        void* p = mmap(nullptr, inner_ + 2 * page_, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) {
            return;
        }
        base_ = static_cast<std::uint8_t*>(p);
        if (inner_ != 0 && mprotect(base_ + page_, inner_, PROT_READ | PROT_WRITE) != 0) {
            munmap(base_, inner_ + 2 * page_);
            base_ = nullptr;
        }
    }
    ~GuardedPages() {
        if (base_ != nullptr) {
            munmap(base_, inner_ + 2 * page_);
        }
    }
    GuardedPages(const GuardedPages&) = delete;
    GuardedPages& operator=(const GuardedPages&) = delete;

    bool ok() const { return base_ != nullptr; }
    // `data` copied to the first accessible byte, or to end at the last.
    std::span<const std::uint8_t> at_start(const Bytes& data) {
        std::copy(data.begin(), data.end(), base_ + page_);
        return {base_ + page_, data.size()};
    }
    std::span<const std::uint8_t> at_end(const Bytes& data) {
        std::uint8_t* start = base_ + page_ + inner_ - data.size();
        std::copy(data.begin(), data.end(), start);
        return {start, data.size()};
    }

private:
    std::size_t page_ = 0;
    std::size_t inner_ = 0;
    std::uint8_t* base_ = nullptr;
};

// Each input starts just after an inaccessible page and, copied again, ends
// just before one: a read before its first byte (the zero history is not
// memory) or past its last would fault, with or without the sanitizer.
void expect_reference_within_pages(const std::vector<std::pair<std::string, Bytes>>& inputs,
                                   std::initializer_list<CompressionType> of_types) {
    for (const auto& [name, input] : inputs) {
        GuardedPages pages(input.size());
        ASSERT_TRUE(pages.ok());
        for (CompressionType type : of_types) {
            const std::string expected = hex(reference_encode(type, input));
            ASSERT_EQ(hex(encode(type, pages.at_start(input))), expected)
                << name << " type " << int(type) << " at a page's start";
            ASSERT_EQ(hex(encode(type, pages.at_end(input))), expected)
                << name << " type " << int(type) << " at a page's end";
        }
    }
}

TEST(CopySearch, MatchesReferenceOnCraftedInputs) {
    expect_reference_within_pages(crafted_inputs(2048), {CompressionType::type1});
    expect_reference_within_pages(crafted_inputs(4096), {CompressionType::type2});
}

TEST(CopySearch, ReadsNothingOutsideTheInput) {
    std::vector<std::pair<std::string, Bytes>> inputs;
    for (auto& named : adversarial_inputs(6 * 1024)) {
        inputs.push_back(std::move(named));
    }
    for (std::size_t size = 0; size <= 40; ++size) {
        inputs.emplace_back("random_" + std::to_string(size), random_bytes(size, 3, size));
        inputs.emplace_back("zeros_" + std::to_string(size), repeat(0, size));
    }
    expect_reference_within_pages(inputs, {CompressionType::type1, CompressionType::type2});
}

// Generated inputs of every kind, whole: the test that also runs in the
// build of the plain C++ paths.
TEST(CopySearch, MatchesReferenceOnAdversarialInputs) {
    std::vector<std::pair<std::string, Bytes>> inputs = adversarial_inputs(12 * 1024);
    for (auto& named : window_edge_inputs()) {
        inputs.push_back(std::move(named));
    }
    for (const auto& [name, input] : inputs) {
        for (CompressionType type : types) {
            ASSERT_EQ(encode(type, input), reference_encode(type, input)) << name << " type " << int(type);
        }
    }
}

}  // namespace
}  // namespace korvex::test
