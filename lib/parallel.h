// The encoder on several threads, with the bytes of one. Unlike the codec,
// this layer owns memory and threads: it allocates the workspaces and the
// pieces' scratch, starts the threads and joins them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "codec/encoder.h"
#include "codec/format.h"
#include "lib/cpu_count.h"

namespace korvex {

// Inputs below this many bytes compress faster on one thread than on more,
// which do not pay for their start and their joins: through the command
// line all threads took 0.96x the time of one at 256 KiB and 0.79x at
// 512 KiB; in memory four took 1.4x at 128 KiB and 0.65x at 512 KiB.
inline constexpr std::size_t parallel_from = std::size_t{512} << 10;

// The most threads a call uses when the caller leaves the count to it:
// speed still grew up to this many on the machine where it was measured.
inline constexpr unsigned default_thread_cap = 16;

// The threads worth running for an input of `length` bytes when the caller
// asks for `requested` (0: as many as the process may run, at most
// default_thread_cap): one below parallel_from, and never more than
// available_threads(), beyond which threads only wait for each other.
unsigned threads_worth(std::uint64_t length, unsigned requested);

// Positions each piece parses when the caller names no size: long enough
// that a piece's start (warming the search, meeting the true parse) costs
// nothing to speak of, short enough that every thread gets several.
std::size_t default_piece_size(std::size_t length, unsigned threads);

// encode_range on up to `threads` threads, the caller's among them, in
// pieces of `piece_size` positions (0: default_piece_size): the same tokens
// and the same `point` after it, for every thread count and piece size.
// Where memory for a thread's workspace and scratch or a thread itself
// cannot be had, it goes on with fewer. Returns the count of bytes written,
// or nothing when not even one thread's memory could be had; 0 with `point`
// unchanged when the terms of encode_range are broken.
std::optional<std::size_t> encode_range_parallel(CompressionType type, std::span<const std::uint8_t> window,
                                                 bool final, std::size_t stop, ParsePoint& point,
                                                 std::span<std::uint8_t> output, unsigned threads,
                                                 std::size_t piece_size = 0);

// The threads, workspaces and scratch of the encoder on several threads,
// kept from one call to the next: a caller that encodes many ranges (the
// command line, a window at a time) starts its threads and allocates their
// memory once. Threads start with the first call that wants them and are
// joined when the object goes. One caller at a time.
class ParallelEncoder {
public:
    // Sizes that steer how the pieces go where parses do not meet
    // (lib/parallel.cpp says how); the bytes are the same for any. The
    // defaults suit large inputs; tests shrink them to reach every path on
    // small ones.
    struct Policy {
        std::size_t probe = std::size_t{64} << 10;           // a probe piece, at most a piece
        std::size_t least_stretch = std::size_t{256} << 10;  // after the first, at least a piece
        std::size_t most_stretch = std::size_t{2} << 20;     // stretches grow up to this
        std::size_t meet_reach = std::size_t{64} << 10;      // a join this far into a piece unmet pauses
        // The copy search's walk budget in every workspace (empty: the
        // search's own). It picks which of the search's indexes answers,
        // never the answer: tests lower it to reach both on small inputs.
        std::optional<std::uint32_t> walk_budget;
    };

    // What the last call on several threads did, for tests.
    struct Counts {
        std::size_t pieces = 0;     // pieces parsed ahead at full speed
        std::size_t probes = 0;     // probes, one after each stretch but the last
        std::size_t stretches = 0;  // stretches the join parsed itself
        std::size_t longest_stretch = 0;
        std::size_t pauses = 0;  // joins that stopped making pieces, unsure of meeting
        std::size_t met = 0;     // joins that met their piece early
    };

    // How many calls the encoder is for. The threads of one made for one
    // call leave once that call needs them no more, so that destroying it
    // waits for no thread to wake; a further call still writes the same
    // bytes, on the caller's thread and any that never started.
    enum class Calls { many, one };

    // Up to `threads` threads, the caller's among them (0 counts as 1).
    explicit ParallelEncoder(unsigned threads) : ParallelEncoder(threads, Policy{}) {}
    ParallelEncoder(unsigned threads, const Policy& policy, Calls calls = Calls::many);
    ~ParallelEncoder();
    ParallelEncoder(const ParallelEncoder&) = delete;
    ParallelEncoder& operator=(const ParallelEncoder&) = delete;

    // As encode_range_parallel above and encode_stream_parallel below, on this
    // object's threads and memory.
    std::optional<std::size_t> encode_range(CompressionType type, std::span<const std::uint8_t> window,
                                            bool final, std::size_t stop, ParsePoint& point,
                                            std::span<std::uint8_t> output, std::size_t piece_size = 0);
    std::optional<std::size_t> encode_stream(CompressionType type, std::span<const std::uint8_t> input,
                                             std::span<std::uint8_t> output, std::size_t piece_size = 0);

    // encode_range in two halves, so that the caller's thread can do other
    // work (read the next input, write the last output) while the others
    // encode: begin_range() sets the range going on the other threads and
    // returns; end_range() joins in with the caller's thread and returns
    // what encode_range would, with the point where the parse stopped.
    // Between the two, the window and output stay as they are and no other
    // call is made. Where the range needs no threads, begin_range() encodes
    // it itself.
    void begin_range(CompressionType type, std::span<const std::uint8_t> window, bool final, std::size_t stop,
                     ParsePoint point, std::span<std::uint8_t> output, std::size_t piece_size = 0);
    std::optional<std::size_t> end_range(ParsePoint& point);
    // Whether a range is begun and not ended.
    bool range_begun() const;

    unsigned threads() const { return threads_; }

    Counts last_counts() const;

    // Threads started so far, beside the caller's: for tests.
    std::size_t started_threads() const;

    struct Pool;

private:
    unsigned threads_;
    Policy policy_;
    std::unique_ptr<Pool> pool_;
};

// encode_stream on up to `threads` threads: the same bytes. `output` must
// hold stream_bound(input.size()) bytes; a smaller one yields 0 and is not
// written. Nothing when not even one thread's memory could be had.
std::optional<std::size_t> encode_stream_parallel(CompressionType type, std::span<const std::uint8_t> input,
                                                  std::span<std::uint8_t> output, unsigned threads,
                                                  std::size_t piece_size = 0);

}  // namespace korvex
