#include "lib/parallel.h"

#include <sched.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "codec/parallel_encoder.h"
#include "codec/workspace.h"

namespace korvex {

namespace {

// The CPUs a quota of `quota` microseconds in each `period` buys, rounded up.
unsigned quota_threads(long long quota, long long period) {
    if (quota <= 0 || period <= 0) {
        return 0;
    }
    return static_cast<unsigned>(std::max<long long>(1, (quota + period - 1) / period));
}

// The tightest CPU quota of the control groups above this process, in
// whole CPUs; 0 where none is set.
unsigned cgroup_threads() {
    unsigned least = 0;
    auto keep = [&least](unsigned n) {
        if (n != 0 && (least == 0 || n < least)) {
            least = n;
        }
    };
    std::ifstream groups("/proc/self/cgroup");
    for (std::string line; std::getline(groups, line);) {
        if (line.starts_with("0::")) {
            // Version 2: cpu.max holds "quota period" or "max period", in
            // this group and each one above it.
            std::string path = line.substr(3);
            for (;;) {
                std::ifstream max("/sys/fs/cgroup" + path + "/cpu.max");
                std::string quota;
                long long period = 0;
                if (max >> quota >> period && quota != "max") {
                    keep(quota_threads(std::atoll(quota.c_str()), period));
                }
                if (path.empty() || path == "/") {
                    break;
                }
                path = path.substr(0, path.find_last_of('/'));
            }
        } else if (line.find(":cpu") != std::string::npos) {
            // Version 1, as the process's own mount shows it.
            long long quota = 0;
            long long period = 0;
            std::ifstream("/sys/fs/cgroup/cpu/cpu.cfs_quota_us") >> quota;
            std::ifstream("/sys/fs/cgroup/cpu/cpu.cfs_period_us") >> period;
            keep(quota_threads(quota, period));
        }
    }
    return least;
}

// What one thread owns: a workspace for the search, allocated only when the
// thread is about to run.
struct Worker {
    std::unique_ptr<EncoderWorkspace> workspace;
    std::thread thread;
};

// One call's pieces and the state they share. Pieces are parsed in order of
// their index by whichever thread is free, each into a slot of scratch that
// frees again once it is joined; the join goes in order, on whichever thread
// finds the next piece done and no join running. At most `slots` pieces are
// parsed ahead of the join, which bounds the memory, and which is all the
// speculative work there can be where the parses never meet.
class Run {
public:
    Run(CompressionType type, std::span<const std::uint8_t> window, bool final, std::size_t stop,
        ParsePoint point, std::span<std::uint8_t> output, std::size_t piece_size, std::size_t slots)
        : type_(type),
          window_(window),
          final_(final),
          stop_(stop),
          first_(point),
          output_(output),
          piece_size_(piece_size),
          count_((stop - point.pos + piece_size - 1) / piece_size),
          join_(type, window, final, point),
          pieces_(count_),
          done_(count_, 0),
          slots_(std::min(slots, count_)),
          // Left unwritten: pages are only touched as tokens fill them.
          scratch_(std::make_unique_for_overwrite<std::uint8_t[]>(slots_ * piece_bound(piece_size))),
          join_scratch_(std::make_unique_for_overwrite<std::uint8_t[]>(piece_bound(piece_size))) {}

    std::size_t count() const { return count_; }

    // Parses and joins until every piece is joined.
    void work(EncoderWorkspace& workspace) {
        std::unique_lock lock(mutex_);
        while (joined_ < count_) {
            if (!joining_ && done_[joined_] != 0) {
                joining_ = true;
                while (joined_ < count_ && done_[joined_] != 0) {
                    const std::size_t k = joined_;
                    lock.unlock();
                    written_ += join_.add(pieces_[k], slot(k), output_.subspan(written_),
                                          {join_scratch_.get(), piece_bound(piece_size_)}, workspace);
                    lock.lock();
                    ++joined_;
                    changed_.notify_all();  // a slot is free, and the end may have come
                }
                joining_ = false;
                continue;
            }
            if (next_ < count_ && next_ < joined_ + slots_) {
                const std::size_t k = next_++;
                lock.unlock();
                const ParsePoint start = k == 0 ? first_ : ParsePoint{begin(k), begin(k)};
                const std::size_t stop = std::min(stop_, begin(k) + piece_size_);
                pieces_[k] = encode_piece(type_, window_, final_, start, stop, slot(k), workspace);
                lock.lock();
                done_[k] = 1;
                if (k == joined_) {
                    changed_.notify_all();
                }
                continue;
            }
            changed_.wait(lock);
        }
    }

    std::size_t written() const { return written_; }
    ParsePoint point() const { return join_.point(); }

private:
    std::size_t begin(std::size_t k) const { return first_.pos + k * piece_size_; }
    std::span<std::uint8_t> slot(std::size_t k) {
        const std::size_t size = piece_bound(piece_size_);
        return {scratch_.get() + (k % slots_) * size, size};
    }

    CompressionType type_;
    std::span<const std::uint8_t> window_;
    bool final_;
    std::size_t stop_;
    ParsePoint first_;
    std::span<std::uint8_t> output_;
    std::size_t piece_size_;
    std::size_t count_;
    PieceJoin join_;
    std::vector<Piece> pieces_;
    std::vector<char> done_;
    std::size_t slots_;
    std::unique_ptr<std::uint8_t[]> scratch_;
    std::unique_ptr<std::uint8_t[]> join_scratch_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t next_ = 0;    // the next piece to parse
    std::size_t joined_ = 0;  // pieces joined so far
    bool joining_ = false;
    std::size_t written_ = 0;
};

std::unique_ptr<EncoderWorkspace> new_workspace() {
    return std::unique_ptr<EncoderWorkspace>(new (std::nothrow) EncoderWorkspace);
}

}  // namespace

unsigned available_threads() {
    unsigned n = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        n = static_cast<unsigned>(CPU_COUNT(&set));
    }
    if (n == 0) {
        n = std::max(1u, std::thread::hardware_concurrency());
    }
    const unsigned quota = cgroup_threads();
    return quota != 0 ? std::min(n, quota) : n;
}

std::size_t default_piece_size(std::size_t length, unsigned threads) {
    constexpr std::size_t smallest = std::size_t{64} << 10;
    constexpr std::size_t largest = std::size_t{1} << 20;
    return std::clamp(length / (4 * std::max(1u, threads)), smallest, largest);
}

namespace {

// Both entry points once their terms hold: `one_thread` encodes the whole
// range where threads would not help or their memory cannot be had.
template <class OneThread>
std::optional<std::size_t> encode_parallel(CompressionType type, std::span<const std::uint8_t> window,
                                           bool final, std::size_t stop, ParsePoint& point,
                                           std::span<std::uint8_t> output, unsigned threads,
                                           std::size_t piece_size, OneThread&& one_thread) {
    const std::unique_ptr<EncoderWorkspace> own = new_workspace();
    if (!own) {
        return std::nullopt;
    }
    const std::size_t length = stop - std::min(stop, point.pos);
    threads = std::max(1u, threads);
    if (piece_size == 0) {
        piece_size = default_piece_size(length, threads);
    }
    if (threads == 1 || length <= piece_size) {
        return one_thread(*own);
    }
    std::optional<Run> run;
    try {
        run.emplace(type, window, final, stop, point, output, piece_size, 2 * std::size_t{threads});
    } catch (const std::bad_alloc&) {
        return one_thread(*own);
    }
    std::vector<Worker> workers(std::min<std::size_t>(threads - 1, run->count() - 1));
    for (Worker& worker : workers) {
        worker.workspace = new_workspace();
        if (!worker.workspace) {
            break;
        }
        try {
            worker.thread = std::thread([&run, &worker] { run->work(*worker.workspace); });
        } catch (const std::system_error&) {
            break;  // fewer threads, the same bytes
        }
    }
    run->work(*own);
    for (Worker& worker : workers) {
        if (worker.thread.joinable()) {
            worker.thread.join();
        }
    }
    point = run->point();
    return run->written();
}

}  // namespace

std::optional<std::size_t> encode_range_parallel(CompressionType type, std::span<const std::uint8_t> window,
                                                 bool final, std::size_t stop, ParsePoint& point,
                                                 std::span<std::uint8_t> output, unsigned threads,
                                                 std::size_t piece_size) {
    // encode_range's terms, checked once for the whole range as each piece
    // and join would meet them.
    const std::size_t n = window.size();
    const bool fits = final ? stop <= n : stop <= n && n - stop >= range_lookahead;
    if (!fits || point.pos > n || point.literal_start > point.pos ||
        point.pos - point.literal_start >= max_literal_run ||
        output.size() < range_bound(stop - std::min(stop, point.pos))) {
        return std::size_t{0};
    }
    return encode_parallel(type, window, final, stop, point, output, threads, piece_size,
                           [&](EncoderWorkspace& workspace) {
                               return encode_range(type, window, final, stop, point, output, workspace);
                           });
}

std::optional<std::size_t> encode_stream_parallel(CompressionType type, std::span<const std::uint8_t> input,
                                                  std::span<std::uint8_t> output, unsigned threads,
                                                  std::size_t piece_size) {
    if (output.size() < stream_bound(input.size())) {
        return std::size_t{0};
    }
    ParsePoint point;
    return encode_parallel(
        type, input, true, input.size(), point, output, threads, piece_size,
        [&](EncoderWorkspace& workspace) { return encode_stream(type, input, output, workspace); });
}

}  // namespace korvex
