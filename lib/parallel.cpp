#include "lib/parallel.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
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
                    keep(quota_threads(std::strtoll(quota.c_str(), nullptr, 10), period));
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

// While the joins meet their pieces early, every thread parses pieces
// ahead of the join. Once one does not, the parses are likely to step along
// side by side (periodic data, long runs): the join then parses each piece
// itself, and the work ahead would be in vain and slow the join with the
// memory traffic and heat of busy cores. So the join goes on by itself over
// stretches that no piece covers, each followed by a short probe piece
// parsed ahead, and full speed resumes once the join meets a probe early.
constexpr std::size_t probe_size = std::size_t{8} << 10;
constexpr std::size_t least_stretch = std::size_t{256} << 10;

// The slots of a run on `threads` threads: two pieces a thread keep every
// thread busy while the join catches up.
std::size_t slots_for(unsigned threads) { return 2 * std::size_t{threads}; }

// A stretch the join parses alone is never shorter than a piece.
std::size_t stretch_for(std::size_t piece_size) { return std::max(piece_size, least_stretch); }

// One call's pieces and the state they share. Pieces are made in order of
// their positions and parsed by whichever thread is free, each into a slot
// of scratch that frees again once it is joined; the join goes in order, on
// whichever thread finds the next piece done and no join running. At most
// `slots` pieces wait for the join, which bounds the memory: `scratch` holds
// `slots` pieces' piece_bound, `join_scratch` that of a stretch.
class Run {
public:
    Run(CompressionType type, std::span<const std::uint8_t> window, bool final, std::size_t stop,
        ParsePoint point, std::span<std::uint8_t> output, std::size_t piece_size, std::size_t slots,
        std::span<std::uint8_t> scratch, std::span<std::uint8_t> join_scratch,
        EncoderWorkspace& join_workspace)
        : type_(type),
          window_(window),
          final_(final),
          stop_(stop),
          first_(point),
          output_(output),
          piece_size_(piece_size),
          stretch_(stretch_for(piece_size)),
          join_(type, window, final, point, join_workspace),
          slots_(slots),
          entries_(slots),
          scratch_(scratch),
          join_scratch_(join_scratch),
          next_begin_(point.pos) {}

    // Parses and joins. The caller's thread `stays` until every piece is
    // joined; the others leave once no piece is left to make, so that no
    // idle thread waits to be woken by every join.
    void work(EncoderWorkspace& workspace, bool stays) {
        std::unique_lock lock(mutex_);
        while (next_begin_ < stop_ || joined_ < made_) {
            if (!joining_ && joined_ < made_ && entry(joined_).done) {
                joining_ = true;
                while (joined_ < made_ && entry(joined_).done) {
                    const bool was_meeting = meeting_;
                    lock.unlock();
                    join_next();
                    lock.lock();
                    ++joined_;
                    if ((meeting_ && !was_meeting) || std::exchange(wake_all_, false)) {
                        changed_.notify_all();  // many pieces may be made again
                    } else if (can_make()) {
                        changed_.notify_one();  // a slot is free
                    }
                }
                joining_ = false;
                if (next_begin_ >= stop_ && joined_ == made_) {
                    changed_.notify_all();  // the end
                }
                continue;
            }
            if (can_make()) {
                const std::size_t k = made_++;
                Entry& e = make(k);
                if (e.parsed) {
                    lock.unlock();
                    e.piece =
                        encode_piece(type_, window_, final_, e.piece.start, e.piece.stop, slot(k), workspace);
                    lock.lock();
                    e.done = true;  // joined next by this thread, or by the one joining now
                }
                continue;
            }
            if (!stays && next_begin_ >= stop_) {
                break;
            }
            changed_.wait(lock);
        }
    }

    std::size_t written() const { return written_; }
    ParsePoint point() const { return join_.point(); }

private:
    struct Entry {
        Piece piece;
        bool parsed = true;  // false: a stretch the join parses itself
        bool done = false;
    };

    Entry& entry(std::size_t k) { return entries_[k % slots_]; }
    // Until a join has met its piece early, one piece a thread: on an input
    // where the parses never meet, a second round would only slow the join.
    bool can_make() const {
        const std::size_t ahead = !meeting_ ? 4 : met_ ? slots_ : slots_ / 2;
        return next_begin_ < stop_ && made_ - joined_ < ahead;
    }
    std::span<std::uint8_t> slot(std::size_t k) {
        const std::size_t size = piece_bound(piece_size_);
        return scratch_.subspan((k % slots_) * size, size);
    }

    // Makes piece k, where the last one ended; called under the lock.
    Entry& make(std::size_t k) {
        Entry& e = entry(k);
        std::size_t size = piece_size_;
        e.parsed = true;
        if (meeting_) {
            apart_stretch_made_ = false;
        } else {
            // A stretch first, then a probe, and so on.
            e.parsed = apart_stretch_made_;
            // A probe fits the slot of any piece.
            size = e.parsed ? std::min(probe_size, piece_size_) : stretch_;
            apart_stretch_made_ = !apart_stretch_made_;
        }
        const std::size_t begin = next_begin_;
        next_begin_ = std::min(stop_, begin + size);
        e.piece = Piece{k == 0 ? first_ : ParsePoint{begin, begin}, next_begin_, {}, 0};
        e.done = !e.parsed;
        return e;
    }

    // Joins piece `joined_`; only the thread that holds joining_ calls it.
    void join_next() {
        Entry& e = entry(joined_);
        const std::span<std::uint8_t> out = output_.subspan(written_);
        const std::span<std::uint8_t> scratch = join_scratch_.first(piece_bound(stretch_));
        if (!e.parsed) {
            written_ += join_.parse_to(e.piece.stop, out, scratch);
            return;
        }
        const bool passed = join_.point().pos >= e.piece.stop;
        written_ += join_.add(e.piece, slot(joined_), out, scratch);
        if (!passed) {
            // Read by the threads that make pieces, which only ever guess.
            const std::size_t length = e.piece.stop - e.piece.start.pos;
            const bool met = join_.last_parsed() < length / 2;
            meeting_.store(met, std::memory_order_relaxed);
            if (met && !met_) {
                met_.store(true, std::memory_order_relaxed);
                wake_all_ = true;
            }
        }
    }

    CompressionType type_;
    std::span<const std::uint8_t> window_;
    bool final_;
    std::size_t stop_;
    ParsePoint first_;
    std::span<std::uint8_t> output_;
    std::size_t piece_size_;
    std::size_t stretch_;
    PieceJoin join_;
    std::size_t slots_;
    std::vector<Entry> entries_;
    std::span<std::uint8_t> scratch_;
    std::span<std::uint8_t> join_scratch_;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t next_begin_;  // where the next piece begins
    std::size_t made_ = 0;    // pieces made so far
    std::size_t joined_ = 0;  // pieces joined so far
    bool joining_ = false;
    std::atomic<bool> meeting_ = true;  // the last join met its piece early
    std::atomic<bool> met_ = false;     // some join has
    bool wake_all_ = false;             // set by the join when met_ became true
    bool apart_stretch_made_ = false;   // while apart: the last piece made was a stretch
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

unsigned threads_worth(std::uint64_t length, unsigned requested) {
    if (length < parallel_from || requested == 1) {
        return 1;
    }
    const unsigned available = available_threads();
    return std::min(requested == 0 ? default_thread_cap : requested, available);
}

std::size_t default_piece_size(std::size_t length, unsigned threads) {
    constexpr std::size_t smallest = std::size_t{64} << 10;
    constexpr std::size_t largest = std::size_t{1} << 20;
    return std::clamp(length / (std::size_t{4} * std::max(1u, threads)), smallest, largest);
}

// The threads beside the caller's and what they share with it. Worker i
// starts worker i + 1 before it sets to work, since starting one takes long
// enough to matter next to the work on a small input; a call that wants
// more workers than have started goes on from the last one.
struct ParallelEncoder::Pool {
    struct Worker {
        std::unique_ptr<EncoderWorkspace> workspace;
        std::thread thread;
    };

    explicit Pool(unsigned threads) : workers(threads - 1), capacity(threads - 1) {}

    ~Pool() {
        {
            const std::lock_guard lock(mutex);
            stopping = true;
        }
        wake.notify_all();
        // In order: worker i + 1 was started by worker i, if by anyone.
        for (Worker& worker : workers) {
            if (worker.thread.joinable()) {
                worker.thread.join();
            }
        }
    }

    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    // Starts worker i, which goes on with i + 1; called by the thread that
    // starts the chain, or by worker i - 1.
    void start(std::size_t i) {
        {
            const std::lock_guard lock(mutex);
            if (stopping || i >= wanted || i >= capacity) {
                chain_running = false;
                return;
            }
        }
        Worker& worker = workers[i];
        if (!worker.workspace) {
            worker.workspace = new_workspace();
        }
        bool started = worker.workspace != nullptr;
        if (started) {
            try {
                worker.thread = std::thread([this, i] {
                    start(i + 1);
                    serve(i);
                });
            } catch (const std::system_error&) {
                started = false;
            }
        }
        const std::lock_guard lock(mutex);
        if (started) {
            running = std::max(running, i + 1);
        } else {
            // Fewer threads, the same bytes.
            capacity = i;
            chain_running = false;
        }
    }

    // Worker i: joins each run it is wanted for until the pool goes.
    void serve(std::size_t i) {
        std::unique_lock lock(mutex);
        std::uint64_t seen = 0;
        for (;;) {
            wake.wait(lock, [&] { return stopping || (run != nullptr && generation != seen && i < wanted); });
            if (stopping) {
                return;
            }
            seen = generation;
            Run* const current = run;
            ++busy;
            lock.unlock();
            current->work(*workers[i].workspace, false);
            lock.lock();
            if (--busy == 0) {
                left.notify_all();
            }
        }
    }

    // Runs `current` on the caller's thread and up to `helpers` workers,
    // and returns once no worker touches it any more.
    void run_on_all(Run& current, std::size_t helpers) {
        std::optional<std::size_t> chain_from;
        {
            const std::lock_guard lock(mutex);
            run = &current;
            ++generation;
            wanted = helpers;
            if (!chain_running && running < std::min(wanted, capacity)) {
                chain_running = true;
                chain_from = running;
            }
        }
        wake.notify_all();
        if (chain_from) {
            start(*chain_from);
        }
        current.work(*own, true);
        std::unique_lock lock(mutex);
        run = nullptr;
        left.wait(lock, [this] { return busy == 0; });
    }

    // The scratch of a run of `slots` pieces of `piece_size` positions, grown
    // as a call needs more; empty where the memory cannot be had.
    std::span<std::uint8_t> scratch_for(std::size_t bytes) {
        if (scratch_size < bytes) {
            scratch.reset();
            scratch_size = 0;
            // Left unwritten: pages are only touched as tokens fill them.
            scratch.reset(new (std::nothrow) std::uint8_t[bytes]);
            if (!scratch) {
                return {};
            }
            scratch_size = bytes;
        }
        return {scratch.get(), bytes};
    }

    std::unique_ptr<EncoderWorkspace> own;
    std::unique_ptr<EncoderWorkspace> join;
    std::unique_ptr<std::uint8_t[]> scratch;
    std::size_t scratch_size = 0;

    // Sized once: a worker's slot never moves while the chain fills it.
    std::vector<Worker> workers;

    std::mutex mutex;
    std::condition_variable wake;  // a run for the workers, or the end
    std::condition_variable left;  // the last worker left a run
    Run* run = nullptr;            // the run to join, while it is open to them
    std::uint64_t generation = 0;  // runs opened so far
    std::size_t wanted = 0;        // workers the open run wants: 0 to wanted - 1
    std::size_t busy = 0;          // workers inside a run
    std::size_t running = 0;       // workers started, from 0
    std::size_t capacity;          // workers that may start: fewer once one could not
    bool chain_running = false;
    bool stopping = false;
};

ParallelEncoder::ParallelEncoder(unsigned threads)
    : threads_(std::max(1u, threads)), pool_(new (std::nothrow) Pool(threads_)) {}

ParallelEncoder::~ParallelEncoder() = default;

std::size_t ParallelEncoder::started_threads() const {
    if (!pool_) {
        return 0;
    }
    const std::lock_guard lock(pool_->mutex);
    return pool_->running;
}

namespace {

// Both entry points once their terms hold: `one_thread` encodes the whole
// range where threads would not help or their memory cannot be had.
template <class OneThread>
std::optional<std::size_t> encode_parallel(ParallelEncoder::Pool* pool, unsigned threads,
                                           CompressionType type, std::span<const std::uint8_t> window,
                                           bool final, std::size_t stop, ParsePoint& point,
                                           std::span<std::uint8_t> output, std::size_t piece_size,
                                           OneThread&& one_thread) {
    if (pool == nullptr) {
        return std::nullopt;
    }
    if (!pool->own) {
        pool->own = new_workspace();
        if (!pool->own) {
            return std::nullopt;
        }
    }
    EncoderWorkspace& own = *pool->own;
    const std::size_t length = stop - std::min(stop, point.pos);
    if (piece_size == 0) {
        piece_size = default_piece_size(length, threads);
    }
    if (threads == 1 || length <= piece_size) {
        return one_thread(own);
    }
    if (!pool->join) {
        pool->join = new_workspace();
    }
    const std::size_t slots = slots_for(threads);
    const std::size_t slot_bytes = slots * piece_bound(piece_size);
    const std::span<std::uint8_t> scratch =
        pool->scratch_for(slot_bytes + piece_bound(stretch_for(piece_size)));
    if (!pool->join || scratch.empty()) {
        return one_thread(own);
    }
    std::optional<Run> run;
    try {
        run.emplace(type, window, final, stop, point, output, piece_size, slots, scratch.first(slot_bytes),
                    scratch.subspan(slot_bytes), *pool->join);
    } catch (const std::bad_alloc&) {
        return one_thread(own);
    }
    const std::size_t pieces = (length + piece_size - 1) / piece_size;
    pool->run_on_all(*run, std::min<std::size_t>(threads - 1, pieces - 1));
    // Every step of the join fits its scratch, so it reaches the end; were a
    // step ever refused, this thread parses the rest: the same bytes.
    std::size_t written = run->written();
    ParsePoint end = run->point();
    if (end.pos < stop) {
        written += encode_range(type, window, final, stop, end, output.subspan(written), own);
    }
    point = end;
    return written;
}

}  // namespace

std::optional<std::size_t> ParallelEncoder::encode_range(CompressionType type,
                                                         std::span<const std::uint8_t> window, bool final,
                                                         std::size_t stop, ParsePoint& point,
                                                         std::span<std::uint8_t> output,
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
    return encode_parallel(pool_.get(), threads_, type, window, final, stop, point, output, piece_size,
                           [&](EncoderWorkspace& workspace) {
                               return korvex::encode_range(type, window, final, stop, point, output,
                                                           workspace);
                           });
}

std::optional<std::size_t> ParallelEncoder::encode_stream(CompressionType type,
                                                          std::span<const std::uint8_t> input,
                                                          std::span<std::uint8_t> output,
                                                          std::size_t piece_size) {
    if (output.size() < stream_bound(input.size())) {
        return std::size_t{0};
    }
    ParsePoint point;
    return encode_parallel(
        pool_.get(), threads_, type, input, true, input.size(), point, output, piece_size,
        [&](EncoderWorkspace& workspace) { return korvex::encode_stream(type, input, output, workspace); });
}

std::optional<std::size_t> encode_range_parallel(CompressionType type, std::span<const std::uint8_t> window,
                                                 bool final, std::size_t stop, ParsePoint& point,
                                                 std::span<std::uint8_t> output, unsigned threads,
                                                 std::size_t piece_size) {
    return ParallelEncoder(threads).encode_range(type, window, final, stop, point, output, piece_size);
}

std::optional<std::size_t> encode_stream_parallel(CompressionType type, std::span<const std::uint8_t> input,
                                                  std::span<std::uint8_t> output, unsigned threads,
                                                  std::size_t piece_size) {
    return ParallelEncoder(threads).encode_stream(type, input, output, piece_size);
}

}  // namespace korvex
