#include "lib/parallel.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "codec/parallel_encoder.h"
#include "codec/workspace.h"

namespace korvex {

namespace {

// How the pieces go depends on whether the parses meet. On most data a
// parse started inside the input meets the true one within a few tokens,
// and every thread parses pieces ahead of the join. Where they step along
// side by side (periodic data, long runs) the join parses each piece
// itself, and work ahead is in vain: worse, it slows the join, since a
// piece parsed at once may share the join's CPU or its memory bandwidth.
// So the join goes apart from the start: it parses stretches that no piece
// covers, each followed by a short probe piece parsed ahead by another
// thread, and pieces are parsed ahead only once the join meets a probe
// early; the first stretch is short, so that on most data this is soon.
// A run after one that ended with the parses meeting (the next window of a
// stream, most likely alike) starts at full speed instead: through the
// command line, going apart at every window cost a sixth of the time.
// Stretches grow while the probes keep failing, which makes each probe
// rarer. At full speed, a piece a thread until a join meets again, so that
// a chance meeting sets off half as much work in vain; and while a join
// has gone `meet_reach` positions into a piece without meeting it, no
// more pieces are made.
ParallelEncoder::Policy policy_for(std::size_t piece_size, const ParallelEncoder::Policy& policy) {
    ParallelEncoder::Policy p = policy;
    p.probe = std::clamp<std::size_t>(p.probe, 1, piece_size);  // a probe fits the slot of any piece
    p.least_stretch = std::max(piece_size, p.least_stretch);    // never shorter than a piece
    p.most_stretch = std::max(p.least_stretch, p.most_stretch);
    p.meet_reach = std::max<std::size_t>(p.meet_reach, 1);
    return p;
}

// The first stretch of a run of `length` positions: short, since most data
// meets and waits for it; long enough that a thread can start and parse the
// probe after it meanwhile.
std::size_t first_stretch(std::size_t length, const ParallelEncoder::Policy& policy) {
    return std::clamp(length / 8, policy.probe, 4 * policy.probe);
}

// The slots of a run on `threads` threads: two pieces a thread keep every
// thread busy while the join catches up.
std::size_t slots_for(unsigned threads) { return 2 * std::size_t{threads}; }

// One call's pieces and the state they share. Pieces are made in order of
// their positions and parsed by whichever thread is free, each into a slot
// of scratch that frees again once it is joined; the join goes in order, on
// whichever thread finds the next piece done and no join running. At most
// `slots` pieces wait for the join, which bounds the memory: `scratch` holds
// `slots` pieces' piece_bound, `join_scratch` that of the least stretch,
// which the join parses a step at a time.
class Run {
public:
    Run(CompressionType type, std::span<const std::uint8_t> window, bool final, std::size_t stop,
        ParsePoint point, std::span<std::uint8_t> output, std::size_t piece_size,
        const ParallelEncoder::Policy& policy, std::size_t slots, std::span<std::uint8_t> scratch,
        std::span<std::uint8_t> join_scratch, EncoderWorkspace& join_workspace, bool meeting,
        std::function<void()> widen)
        : type_(type),
          window_(window),
          final_(final),
          stop_(stop),
          first_(point),
          output_(output),
          piece_size_(piece_size),
          policy_(policy_for(piece_size, policy)),
          stretch_(first_stretch(stop - point.pos, policy_)),
          join_(type, window, final, point, join_workspace),
          slots_(slots),
          entries_(slots),
          scratch_(scratch),
          join_scratch_(join_scratch),
          widen_(std::move(widen)),
          next_begin_(point.pos),
          mode_(meeting ? Mode::meeting : Mode::apart),
          widened_(meeting) {}

    // Parses and joins. The caller's thread `stays` until every piece is
    // joined; the others leave once no piece is left to make, so that no
    // idle thread waits to be woken by every join.
    void work(EncoderWorkspace& workspace, bool stays) {
        std::unique_lock lock(mutex_);
        // While apart, the join parses nearly every position itself, and it
        // does so on the caller's thread: a probe that comes late comes from
        // a CPU that runs slow, and a worker that went on to join after it
        // made the join half as fast again.
        const auto may_join = [&] { return stays || mode_ == Mode::meeting; };
        while (next_begin_ < stop_ || joined_ < made_) {
            if (!joining_ && may_join() && joined_ < made_ && entry(joined_).done) {
                joining_ = true;
                while (may_join() && joined_ < made_ && entry(joined_).done) {
                    lock.unlock();
                    const Step step = join_step();
                    lock.lock();
                    settle(step);
                    if (std::exchange(widen_due_, false)) {
                        lock.unlock();
                        widen_();
                        lock.lock();
                    }
                }
                joining_ = false;
                // At the end, or gone apart (the caller's thread joins on).
                if ((next_begin_ >= stop_ && joined_ == made_) || !may_join()) {
                    changed_.notify_all();
                }
                continue;
            }
            if (claimed_ < made_) {
                const std::size_t k = claimed_++;
                skip_stretches();
                Entry& e = entry(k);
                lock.unlock();
                e.piece =
                    encode_piece(type_, window_, final_, e.piece.start, e.piece.stop, slot(k), workspace);
                lock.lock();
                e.done = true;  // joined next by this thread, or by the one joining now
                if (!may_join()) {
                    changed_.notify_all();  // a probe, for the caller's thread
                }
                continue;
            }
            if (can_make()) {
                make();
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
    ParallelEncoder::Counts counts() const { return counts_; }
    // Whether the parses met where the run ended, under the lock or once
    // the run is over.
    bool meeting() const { return mode_ == Mode::meeting; }

private:
    enum class Mode { meeting, apart };

    struct Entry {
        Piece piece;
        bool parsed = true;  // false: a stretch the join parses itself
        bool done = false;
    };

    // What a step of the join found out.
    enum class Outcome { none, passed, unsure, met, apart };
    struct Step {
        bool finished;  // the entry is joined
        Outcome outcome;
    };

    Entry& entry(std::size_t k) { return entries_[k % slots_]; }
    std::span<std::uint8_t> slot(std::size_t k) {
        const std::size_t size = piece_bound(piece_size_);
        return scratch_.subspan((k % slots_) * size, size);
    }

    // Called under the lock: entries waiting for the join, at most.
    bool can_make() const {
        if (next_begin_ >= stop_) {
            return false;
        }
        if (mode_ == Mode::meeting) {
            return !unsure_ && made_ - joined_ < (sure_ ? slots_ : slots_ / 2);
        }
        return made_ == joined_;  // a stretch and its probe at a time
    }

    // The next unparsed entry is claimed_ on: stretches need no thread.
    void skip_stretches() {
        while (claimed_ < made_ && !entry(claimed_).parsed) {
            ++claimed_;
        }
    }

    // Makes the next entries where the last one ended, under the lock: a
    // piece, or while apart a stretch and the probe after it, which some
    // thread other than the join's is woken to parse.
    void make() {
        if (mode_ == Mode::apart) {
            const std::size_t from = next_begin_;
            if (add_entry(false, stretch_)) {
                ++counts_.stretches;
                counts_.longest_stretch =
                    std::max(counts_.longest_stretch, next_begin_ - std::max(from, join_at_));
            }
            if (add_entry(true, policy_.probe)) {
                ++counts_.probes;
                changed_.notify_one();
            }
        } else if (add_entry(true, tail_piece())) {
            ++counts_.pieces;
        }
        skip_stretches();
        if (next_begin_ >= stop_) {
            changed_.notify_all();  // the threads with nothing left to do leave now, not at the end
        }
    }

    // The next piece's size at full speed: toward the end of the run pieces
    // shrink to a share of what is left, so that the threads finish their
    // last ones about together and few wait at the end for a whole piece.
    std::size_t tail_piece() const {
        const std::size_t left = stop_ - std::min(stop_, std::max(next_begin_, join_at_));
        return std::clamp(left / slots_, piece_size_ / 4, piece_size_);
    }

    // An entry of `size` positions where the last one ended, or where the
    // join stands if that is further: the positions it passed need none.
    // False when none is left to make.
    bool add_entry(bool parsed, std::size_t size) {
        const std::size_t begin = made_ == 0 ? next_begin_ : std::max(next_begin_, join_at_);
        if (begin >= stop_) {
            next_begin_ = stop_;
            return false;
        }
        const std::size_t k = made_++;
        Entry& e = entry(k);
        next_begin_ = begin + std::min(size, stop_ - begin);
        e.piece = Piece{k == 0 ? first_ : ParsePoint{begin, begin}, next_begin_, {}, 0};
        e.parsed = parsed;
        e.done = !parsed;
        return true;
    }

    // A step of the join of entry joined_; only the thread that holds
    // joining_ calls it. A stretch goes a scratch at a time; a piece first
    // up to meet_reach positions on, then to its end.
    Step join_step() {
        Entry& e = entry(joined_);
        const std::span<std::uint8_t> out = output_.subspan(written_);
        const std::size_t at = join_.point().pos;
        if (!e.parsed) {
            const std::size_t step = std::min(e.piece.stop, at + policy_.least_stretch);
            const std::size_t n = join_.parse_to(step, out, join_scratch_);
            written_ += n;
            // A step refused leaves the rest to the caller's thread.
            return {join_.point().pos >= e.piece.stop || join_.point().pos == at, Outcome::none};
        }
        if (at >= e.piece.stop) {
            return {true, Outcome::passed};  // the join went through it without a look
        }
        // A piece the join stands at the start of (the first one) is taken
        // whole, which says nothing of whether parses meet.
        const bool at_start = at == e.piece.start.pos &&
                              join_.point().literal_start == e.piece.start.literal_start;
        const std::size_t length = e.piece.stop - e.piece.start.pos;
        const std::size_t until = in_piece_ ? SIZE_MAX : std::max(at, e.piece.start.pos) + policy_.meet_reach;
        written_ += join_.add(e.piece, slot(joined_), out, join_scratch_.first(piece_bound(length)), until);
        parsed_in_piece_ += join_.last_parsed();
        const std::size_t now = join_.point().pos;
        if (now < e.piece.stop && now != at) {
            in_piece_ = true;
            return {false, Outcome::unsure};
        }
        in_piece_ = false;
        const bool met = parsed_in_piece_ < length / 2;
        parsed_in_piece_ = 0;
        if (at_start || now == at) {
            // Taken whole, or refused (left to the caller's thread).
            return {true, Outcome::none};
        }
        return {true, met ? Outcome::met : Outcome::apart};
    }

    // A probe that failed while apart: the next stretch twice as long, so
    // that probes grow rarer where the parses keep stepping along apart.
    void grow_stretch() {
        if (mode_ == Mode::apart) {
            stretch_ = std::clamp(2 * stretch_, policy_.least_stretch, policy_.most_stretch);
        }
    }

    // What a step found, put in effect under the lock.
    void settle(const Step& step) {
        switch (step.outcome) {
            case Outcome::none:
                break;
            case Outcome::passed:
                // A probe the join went past, inside a fill longer than the
                // stretch: as for a probe not met.
                grow_stretch();
                break;
            case Outcome::unsure:
                if (mode_ == Mode::meeting && !unsure_) {
                    unsure_ = true;
                    ++counts_.pauses;
                }
                break;
            case Outcome::met:
                if (mode_ != Mode::meeting || !sure_) {
                    wake_all_ = true;  // many pieces may be made again
                }
                widen_due_ = !std::exchange(widened_, true);
                sure_ = mode_ == Mode::meeting;
                mode_ = Mode::meeting;
                unsure_ = false;
                // The stretches start short again once the parses surely
                // meet: after a chance meeting, parses that step along side
                // by side go on with long ones and rare probes.
                if (sure_) {
                    stretch_ = policy_.least_stretch;
                }
                ++counts_.met;
                break;
            case Outcome::apart:
                grow_stretch();
                mode_ = Mode::apart;
                sure_ = false;
                break;
        }
        join_at_ = join_.point().pos;
        if (!step.finished) {
            return;
        }
        unsure_ = false;  // of the piece just joined only
        ++joined_;
        if (std::exchange(wake_all_, false)) {
            changed_.notify_all();
        } else if (can_make()) {
            changed_.notify_one();  // a slot is free
        }
    }

    CompressionType type_;
    std::span<const std::uint8_t> window_;
    bool final_;
    std::size_t stop_;
    ParsePoint first_;
    std::span<std::uint8_t> output_;
    std::size_t piece_size_;
    ParallelEncoder::Policy policy_;
    std::size_t stretch_;  // the next stretch's length, while apart
    PieceJoin join_;
    std::size_t slots_;
    std::vector<Entry> entries_;
    std::span<std::uint8_t> scratch_;
    std::span<std::uint8_t> join_scratch_;
    // Starts the threads beyond the one that parses probes, the first time
    // pieces are parsed ahead: where the parses never meet, they would only
    // be started and joined again.
    std::function<void()> widen_;

    // The join's own, touched by the thread that holds joining_ only.
    bool in_piece_ = false;            // a step of the piece joined_ went before
    std::size_t parsed_in_piece_ = 0;  // positions its steps parsed themselves
    std::size_t written_ = 0;

    std::mutex mutex_;
    std::condition_variable changed_;
    std::size_t next_begin_;   // where the next entry begins
    std::size_t join_at_ = 0;  // where the join stood after its last step
    std::size_t made_ = 0;     // entries made so far
    std::size_t claimed_ = 0;  // entries parsed or being parsed, stretches among them
    std::size_t joined_ = 0;   // entries joined so far
    bool joining_ = false;
    Mode mode_;
    bool unsure_ = false;    // the join went meet_reach into a piece without meeting it
    bool sure_ = false;      // two joins in a row met early
    bool wake_all_ = false;  // set when many pieces may be made again
    bool widened_;
    bool widen_due_ = false;
    ParallelEncoder::Counts counts_;
};

std::unique_ptr<EncoderWorkspace> new_workspace(std::optional<std::uint32_t> walk_budget) {
    std::unique_ptr<EncoderWorkspace> workspace(new (std::nothrow) EncoderWorkspace);
    if (workspace && walk_budget) {
        workspace->finder.set_walk_budget(*walk_budget);
    }
    return workspace;
}

}  // namespace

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

    Pool(unsigned threads, Calls calls, std::optional<std::uint32_t> budget)
        : one_run(calls == Calls::one), walk_budget(budget), workers(threads - 1), capacity(threads - 1) {}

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
            // Worker i - 1, which calls this, has started, though the thread
            // that started it may not have said so yet: a chain started
            // anew (by widen()) must not start it again.
            running = std::max(running, i);
            if (stopping || i >= wanted || i >= capacity || (one_run && run == nullptr)) {
                chain_running = false;
                return;
            }
        }
        Worker& worker = workers[i];
        if (!worker.workspace) {
            worker.workspace = new_workspace(walk_budget);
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
            // A pool for one run: once it is over (a worker starts while
            // it is open), nothing is left to wait for.
            const auto over = [&] { return one_run && run == nullptr; };
            wake.wait(lock, [&] {
                return stopping || over() || (run != nullptr && generation != seen && i < wanted);
            });
            if (stopping || over()) {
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
            if (one_run) {
                return;  // at once, while the join finishes: the caller joins a thread that has ended
            }
        }
    }

    // Opens `current` to up to `helpers` workers, which set to work on it
    // at once; close() runs it on the caller's thread too.
    void open(Run& current, std::size_t helpers) {
        std::optional<std::size_t> chain_from;
        {
            const std::lock_guard lock(mutex);
            run = &current;
            ++generation;
            chain_from = want(helpers);
        }
        wake.notify_all();
        if (chain_from) {
            start(*chain_from);
        }
    }

    // Joins the caller's thread to the open run, and returns once no worker
    // touches it any more.
    void close(Run& current) {
        current.work(*own, true);
        std::unique_lock lock(mutex);
        run = nullptr;
        left.wait(lock, [this] { return busy == 0; });
    }

    // Under the lock: `helpers` workers wanted from now on. Returns the
    // first worker a new chain must start, where none is starting them.
    std::optional<std::size_t> want(std::size_t helpers) {
        wanted = helpers;
        if (chain_running || running >= std::min(wanted, capacity)) {
            return std::nullopt;
        }
        chain_running = true;
        return running;
    }

    // More workers for `current` while it is open: those started join it,
    // and the chain starts the rest.
    void widen(const Run* current, std::size_t helpers) {
        std::optional<std::size_t> chain_from;
        {
            const std::lock_guard lock(mutex);
            if (run != current || helpers <= wanted) {
                return;
            }
            chain_from = want(helpers);
        }
        wake.notify_all();
        if (chain_from) {
            start(*chain_from);
        }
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

    // A call between begin_range() and end_range(): its run on the
    // threads, or its result where it needed none.
    struct Call {
        CompressionType type;
        std::span<const std::uint8_t> window;
        bool final;
        std::size_t stop;
        ParsePoint point;
        std::span<std::uint8_t> output;
        std::optional<std::size_t> written;
    };
    std::optional<Call> call;
    std::optional<Run> call_run;

    const bool one_run;                              // the workers leave after their first run
    const std::optional<std::uint32_t> walk_budget;  // of every workspace the pool makes
    std::unique_ptr<EncoderWorkspace> own;
    std::unique_ptr<EncoderWorkspace> join;
    Counts counts;  // of the last run on several threads
    // Where the last run ended with the parses meeting, the next one, most
    // likely the input's next window, starts at full speed on every thread.
    bool meeting = false;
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

ParallelEncoder::ParallelEncoder(unsigned threads, const Policy& policy, Calls calls)
    : threads_(std::max(1u, threads)),
      policy_(policy),
      pool_(new (std::nothrow) Pool(threads_, calls, policy.walk_budget)) {}

ParallelEncoder::~ParallelEncoder() {
    // A range still begun is joined first: its workers may wait for the
    // caller's thread to join it.
    ParsePoint point;
    end_range(point);
}

ParallelEncoder::Counts ParallelEncoder::last_counts() const { return pool_ ? pool_->counts : Counts{}; }

std::size_t ParallelEncoder::started_threads() const {
    if (!pool_) {
        return 0;
    }
    const std::lock_guard lock(pool_->mutex);
    return pool_->running;
}

namespace {

// Starts a call once its terms hold: on the threads, which go on with it
// while the caller does other work until end_call(), or, where threads
// would not help or their memory cannot be had, at once on this thread
// with `one_thread`.
template <class OneThread>
void begin_call(ParallelEncoder::Pool& pool, unsigned threads, CompressionType type,
                std::span<const std::uint8_t> window, bool final, std::size_t stop, ParsePoint point,
                std::span<std::uint8_t> output, std::size_t piece_size, const ParallelEncoder::Policy& policy,
                OneThread&& one_thread) {
    ParallelEncoder::Pool::Call& call = pool.call.emplace(
        ParallelEncoder::Pool::Call{type, window, final, stop, point, output, std::nullopt});
    if (!pool.own) {
        pool.own = new_workspace(pool.walk_budget);
        if (!pool.own) {
            return;  // nothing: not even one thread's memory
        }
    }
    EncoderWorkspace& own = *pool.own;
    const auto alone = [&] { call.written = one_thread(own, call.point); };
    pool.counts = {};
    const std::size_t length = stop - std::min(stop, point.pos);
    if (piece_size == 0) {
        piece_size = default_piece_size(length, threads);
    }
    if (threads == 1 || length <= piece_size) {
        return alone();
    }
    if (!pool.join) {
        pool.join = new_workspace(pool.walk_budget);
    }
    const std::size_t slots = slots_for(threads);
    const std::size_t slot_bytes = slots * piece_bound(piece_size);
    const std::span<std::uint8_t> scratch =
        pool.scratch_for(slot_bytes + piece_bound(policy_for(piece_size, policy).least_stretch));
    if (!pool.join || scratch.empty()) {
        return alone();
    }
    const std::size_t pieces = (length + piece_size - 1) / piece_size;
    const std::size_t helpers = std::min<std::size_t>(threads - 1, pieces - 1);
    ParallelEncoder::Pool* const p = &pool;
    try {
        pool.call_run.emplace(type, window, final, stop, point, output, piece_size, policy, slots,
                              scratch.first(slot_bytes), scratch.subspan(slot_bytes), *pool.join,
                              pool.meeting, [p, helpers] { p->widen(&*p->call_run, helpers); });
    } catch (const std::bad_alloc&) {
        return alone();
    }
    // One worker for the probes until the parses meet.
    pool.open(*pool.call_run, pool.meeting ? helpers : 1);
}

// Ends the call begun last: joins its run, if any, with the caller's
// thread, and returns what encode_range returns, with its point.
std::optional<std::size_t> end_call(ParallelEncoder::Pool& pool, ParsePoint& point) {
    ParallelEncoder::Pool::Call call = *std::exchange(pool.call, std::nullopt);
    if (pool.call_run) {
        Run& run = *pool.call_run;
        pool.close(run);
        pool.counts = run.counts();
        pool.meeting = run.meeting();
        // Every step of the join fits its scratch, so it reaches the end;
        // were a step ever refused, this thread parses the rest: the same
        // bytes.
        std::size_t written = run.written();
        call.point = run.point();
        pool.call_run.reset();
        if (call.point.pos < call.stop) {
            written += encode_range(call.type, call.window, call.final, call.stop, call.point,
                                    call.output.subspan(written), *pool.own);
        }
        call.written = written;
    }
    if (call.written) {
        point = call.point;
    }
    return call.written;
}

}  // namespace

std::optional<std::size_t> ParallelEncoder::encode_range(CompressionType type,
                                                         std::span<const std::uint8_t> window, bool final,
                                                         std::size_t stop, ParsePoint& point,
                                                         std::span<std::uint8_t> output,
                                                         std::size_t piece_size) {
    begin_range(type, window, final, stop, point, output, piece_size);
    return end_range(point);
}

void ParallelEncoder::begin_range(CompressionType type, std::span<const std::uint8_t> window, bool final,
                                  std::size_t stop, ParsePoint point, std::span<std::uint8_t> output,
                                  std::size_t piece_size) {
    if (!pool_) {
        return;
    }
    // encode_range's terms, checked once for the whole range as each piece
    // and join would meet them.
    const std::size_t n = window.size();
    const bool fits = final ? stop <= n : stop <= n && n - stop >= range_lookahead;
    if (!fits || point.pos > n || point.literal_start > point.pos ||
        point.pos - point.literal_start >= max_literal_run ||
        output.size() < range_bound(stop - std::min(stop, point.pos))) {
        pool_->call.emplace(Pool::Call{type, window, final, stop, point, output, std::size_t{0}});
        return;
    }
    begin_call(*pool_, threads_, type, window, final, stop, point, output, piece_size, policy_,
               [&](EncoderWorkspace& workspace, ParsePoint& at) {
                   return korvex::encode_range(type, window, final, stop, at, output, workspace);
               });
}

std::optional<std::size_t> ParallelEncoder::end_range(ParsePoint& point) {
    if (!pool_ || !pool_->call) {
        return std::nullopt;
    }
    return end_call(*pool_, point);
}

bool ParallelEncoder::range_begun() const { return pool_ && pool_->call; }

std::optional<std::size_t> ParallelEncoder::encode_stream(CompressionType type,
                                                          std::span<const std::uint8_t> input,
                                                          std::span<std::uint8_t> output,
                                                          std::size_t piece_size) {
    if (!pool_) {
        return std::nullopt;
    }
    if (output.size() < stream_bound(input.size())) {
        return std::size_t{0};
    }
    ParsePoint point;
    begin_call(*pool_, threads_, type, input, true, input.size(), point, output, piece_size, policy_,
               [&](EncoderWorkspace& workspace, ParsePoint& /*at*/) {
                   return korvex::encode_stream(type, input, output, workspace);
               });
    return end_call(*pool_, point);
}

std::optional<std::size_t> encode_range_parallel(CompressionType type, std::span<const std::uint8_t> window,
                                                 bool final, std::size_t stop, ParsePoint& point,
                                                 std::span<std::uint8_t> output, unsigned threads,
                                                 std::size_t piece_size) {
    return ParallelEncoder(threads, {}, ParallelEncoder::Calls::one)
        .encode_range(type, window, final, stop, point, output, piece_size);
}

std::optional<std::size_t> encode_stream_parallel(CompressionType type, std::span<const std::uint8_t> input,
                                                  std::span<std::uint8_t> output, unsigned threads,
                                                  std::size_t piece_size) {
    return ParallelEncoder(threads, {}, ParallelEncoder::Calls::one)
        .encode_stream(type, input, output, piece_size);
}

}  // namespace korvex
