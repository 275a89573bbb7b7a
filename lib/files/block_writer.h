// OUTFILE written on a thread of its own, so that -d decodes the next block
// while the kernel copies the last one into the file.
#pragma once

#include <pthread.h>

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

#include "lib/files/file_io.h"

namespace korvex::files {

// Writes the blocks it is handed to an OutputFile, in order, on its thread
// once start() has made one, else on the caller's as each comes: the same
// bytes and the same failures either way. A failure is kept on the
// caller's thread, once, as the OutputFile's own write() keeps it.
class BlockWriter {
public:
    // Blocks handed over but not yet written, past which write() waits.
    static constexpr std::size_t max_depth = 7;

    // `depth` (1 to max_depth): how many blocks may still wait for the thread
    // when write() returns. The caller must leave a block's bytes as they are
    // until `depth` more blocks have been handed over after it.
    BlockWriter(OutputFile& out, std::size_t depth);
    BlockWriter(const BlockWriter&) = delete;
    BlockWriter& operator=(const BlockWriter&) = delete;
    // Stops the thread; blocks it has not written yet are dropped, their failure unkept.
    ~BlockWriter();

    // Starts the thread; false where none can be had (a limit on threads or
    // memory), and then blocks are written on the caller's thread.
    bool start();

    // Hands `data` over to be written after the blocks before it. False once
    // a write has failed, which the OutputFile then keeps.
    bool write(std::span<const std::uint8_t> data);

    // Waits until every block is written and stops the thread. False when a
    // write failed, which the OutputFile then keeps.
    bool finish();

private:
    static void* run(void* self);
    void write_queued();
    void stop(bool drop);
    bool keep_failure();

    OutputFile& out_;
    std::size_t depth_;
    pthread_t thread_{};
    bool running_ = false;
    bool failure_kept_ = false;

    std::mutex mutex_;
    std::condition_variable wake_writer_;
    std::condition_variable wake_owner_;
    std::array<std::span<const std::uint8_t>, max_depth + 1> queue_{};
    std::size_t queued_ = 0;   // blocks handed over, ever
    std::size_t written_ = 0;  // blocks written, ever
    bool stopping_ = false;
    bool dropping_ = false;
    int error_ = 0;  // of the failed write, which ends the thread
};

}  // namespace korvex::files
