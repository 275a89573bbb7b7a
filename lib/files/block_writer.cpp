#include "lib/files/block_writer.h"

#include <algorithm>

namespace korvex::files {

namespace {

// The thread only calls write(); a small stack keeps it within tight
// address-space limits, and leaves room for what an interposed write() needs.
constexpr std::size_t writer_stack_size = std::size_t{256} << 10;

}  // namespace

BlockWriter::BlockWriter(OutputFile& out, std::size_t depth)
    : out_(out), depth_(std::clamp<std::size_t>(depth, 1, max_depth)) {}

BlockWriter::~BlockWriter() {
    if (running_) {
        stop(true);
    }
}

bool BlockWriter::start() {
    if (running_) {
        return true;
    }
    pthread_attr_t attributes;
    if (::pthread_attr_init(&attributes) != 0) {
        return false;
    }
    // The thread keeps the signal mask it inherits, so that an ending signal
    // that lands on it still runs the handler that removes the temporary file.
    running_ = ::pthread_attr_setstacksize(&attributes, writer_stack_size) == 0 &&
               ::pthread_create(&thread_, &attributes, &BlockWriter::run, this) == 0;
    ::pthread_attr_destroy(&attributes);
    return running_;
}

void* BlockWriter::run(void* self) {
    static_cast<BlockWriter*>(self)->write_queued();
    return nullptr;
}

void BlockWriter::write_queued() {
    std::unique_lock lock(mutex_);
    for (;;) {
        wake_writer_.wait(lock, [this] { return written_ < queued_ || stopping_; });
        if (written_ == queued_ || dropping_) {
            return;
        }
        const std::span<const std::uint8_t> data = queue_[written_ % queue_.size()];
        lock.unlock();
        const int error = out_.put(data);
        lock.lock();
        if (error != 0) {
            // Told on the owner's thread, which alone keeps it and cleans up.
            error_ = error;
            wake_owner_.notify_one();
            return;
        }
        ++written_;
        wake_owner_.notify_one();
    }
}

bool BlockWriter::write(std::span<const std::uint8_t> data) {
    if (!running_) {
        return !failure_kept_ && out_.write(data);
    }
    {
        std::unique_lock lock(mutex_);
        if (error_ == 0) {
            queue_[queued_ % queue_.size()] = data;
            ++queued_;
            wake_writer_.notify_one();
            wake_owner_.wait(lock, [this] { return queued_ - written_ <= depth_ || error_ != 0; });
        }
        if (error_ == 0) {
            return true;
        }
    }
    stop(true);
    return keep_failure();
}

bool BlockWriter::finish() {
    if (!running_) {
        return !failure_kept_;
    }
    stop(false);
    return keep_failure();
}

void BlockWriter::stop(bool drop) {
    {
        const std::lock_guard lock(mutex_);
        stopping_ = true;
        dropping_ = drop;
        wake_writer_.notify_one();
    }
    // Joined before a failure is kept or anything removed, so that OUTFILE is in
    // one thread's hands again.
    ::pthread_join(thread_, nullptr);
    running_ = false;
}

bool BlockWriter::keep_failure() {
    if (error_ == 0) {
        return true;
    }
    failure_kept_ = true;
    return out_.keep_write_failure(error_);
}

}  // namespace korvex::files
