// korvex.Compressor and korvex.Decompressor: the streaming contexts of the
// C interface, with the conventions of the standard library's compressor
// objects. Calls on one object are taken one at a time; the GIL is
// released while the codec runs.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "common.h"

namespace korvex_python {

namespace {

// Output staged between the streaming calls and the bytes handed to Python.
constexpr std::size_t stage_size = std::size_t{256} << 10;

// `ended` picks between the two ways to miss a pledge. With 10 pledged and 7 given at flush(), the
// text is "the input ended after 7 bytes, short of the pledged size of 10"; for an overrun,
// `given` is left out.
std::string size_mismatch_message(std::uint64_t pledged, std::uint64_t given, bool ended) {
    return ended ? "the input ended after " + std::to_string(given) +
                       " bytes, short of the pledged size of " + std::to_string(pledged)
                 : "the input runs past the pledged size of " + std::to_string(pledged) + " bytes";
}

// korvex.Compressor: the streaming compressor of the C interface. Calls on
// one object are taken one at a time; the GIL is released while it works.
class Compressor {
public:
    Compressor(const py::object& type_object, const py::object& size, const py::object& threads) {
        const int type = type_argument(type_object);
        const unsigned count = threads_argument(threads);
        pledged_ = size_argument(size, "size");
        // size_argument() lets through anything up to LLONG_MAX, so the format's own, smaller
        // limit has to be applied here, before the stream is created.
        if (pledged_ && *pledged_ > KORVEX_MAX_INPUT_SIZE) {
            throw py::value_error(input_too_large);
        }
        int rc = KORVEX_OK;
        {
            const py::gil_scoped_release unlocked;
            rc = korvex_cstream_create(&stream_, static_cast<korvex_type>(type),
                                       pledged_.value_or(KORVEX_SIZE_UNKNOWN), count);
        }
        if (rc != KORVEX_OK) {
            raise_error(rc);
        }
        // The vector keeps this size until flush() releases it; its size is the room offered to
        // the codec on each step.
        stage_.resize(stage_size);
    }
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;
    ~Compressor() { korvex_cstream_free(stream_); }

    py::bytes compress(const py::buffer& data) {
        // Holds the buffer export for the whole call. Once the GIL is released, other Python
        // threads can run, and this is what keeps them from resizing the memory being read.
        const InputView view(data);
        const std::span<const std::uint8_t> input = view.bytes();
        // A std::string rather than a bytes object, because it is appended to while the GIL is
        // released.
        std::string out;
        int rc = KORVEX_OK;
        {
            const py::gil_scoped_release unlocked;
            // Taken after the GIL is released, so a thread waiting for its turn does not stop the
            // interpreter. On leaving the block the lock goes first and the GIL comes back after
            // it, so no thread here waits for the GIL while holding busy_.
            const std::lock_guard<std::mutex> held(busy_);
            // flush() leaves the pointer null. The stream's own end code is borrowed for this
            // case, and check() turns it into the "has been flushed" error.
            if (stream_ == nullptr) {
                rc = KORVEX_STREAM_END;
            } else {
                // Offers the unread rest until the codec stops asking for more output room. If the
                // first step uses 60 of 100 bytes and returns KORVEX_MORE_OUTPUT, the next one
                // gets the 40 bytes from offset 60.
                for (std::size_t taken = 0;;) {
                    std::size_t used = 0;
                    std::size_t written = 0;
                    rc = korvex_cstream_compress(stream_, input.data() + taken, input.size() - taken, &used,
                                                 stage_.data(), stage_.size(), &written);
                    out.append(reinterpret_cast<const char*>(stage_.data()), written);
                    taken += used;
                    // Counts over all calls, not just this one, since a pledge covers the whole
                    // input.
                    given_ += used;
                    if (rc != KORVEX_MORE_OUTPUT) {
                        break;
                    }
                }
            }
        }
        // Runs with the GIL held again. If it raises, the output gathered in this call is dropped
        // with `out`.
        check(rc, false);
        return py::bytes(out);
    }

    py::bytes flush() {
        std::string out;
        int rc = KORVEX_OK;
        {
            const py::gil_scoped_release unlocked;
            const std::lock_guard<std::mutex> held(busy_);
            if (stream_ == nullptr) {
                rc = KORVEX_STREAM_END;
            } else {
                // The end call is repeated with an emptied stage for as long as it reports more
                // output; what each step wrote is appended before the next overwrites it.
                do {
                    std::size_t written = 0;
                    rc = korvex_cstream_end(stream_, stage_.data(), stage_.size(), &written);
                    out.append(reinterpret_cast<const char*>(stage_.data()), written);
                } while (rc == KORVEX_MORE_OUTPUT);
                // The header has to be copied out before the stream is freed, as header() may ask
                // for it at any time later.
                if (rc == KORVEX_OK && korvex_cstream_header(stream_, header_.data()) == KORVEX_OK) {
                    // Done with: its threads and memory go now.
                    korvex_cstream_free(stream_);
                    // Marks the stream as gone, for later compress() and flush() calls and so that
                    // the destructor does not free it a second time.
                    stream_ = nullptr;
                    flushed_ = true;
                    // Swapping with an empty vector gives the memory back; clear() would keep the
                    // capacity for as long as the object lives.
                    std::vector<std::uint8_t>().swap(stage_);
                }
            }
        }
        check(rc, true);
        return py::bytes(out);
    }

    py::object header() {
        // Waits with the GIL held, unlike the other calls. That cannot deadlock, as compress() and
        // flush() drop busy_ before they ask for the GIL back.
        const std::lock_guard<std::mutex> held(busy_);
        if (!flushed_ && !pledged_) {
            return py::none();
        }
        // flushed_ is tested first because after flush() there is no stream to ask, and header_
        // holds the copy made then. Before that, a pledged stream is asked on each call.
        if (!flushed_ && korvex_cstream_header(stream_, header_.data()) != KORVEX_OK) {
            return py::none();
        }
        return py::bytes(reinterpret_cast<const char*>(header_.data()), header_.size());
    }

private:
    // Turns a stream's return code into a Python exception, or returns on KORVEX_OK. `ended` says
    // whether flush() is asking, which decides the wording of a size mismatch.
    void check(int rc, bool ended) {
        if (rc == KORVEX_STREAM_END) {
            // The end code has two sources: the null stream after a successful flush(), and a
            // stream that still exists but takes no more. flushed_ tells them apart.
            throw py::value_error(flushed_ ? "the compressor has been flushed" : "the compressor has failed");
        }
        if (rc == KORVEX_ERROR_SIZE_MISMATCH) {
            // The first miss is the one to tell: later calls repeat it
            // rather than count the input the failed call never took.
            if (failure_.empty()) {
                // Dereferences pledged_ without a test, so it relies on the codec reporting a
                // mismatch just for streams created with a size.
                failure_ = size_mismatch_message(*pledged_, given_, ended);
            }
            throw py::value_error(failure_);
        }
        if (rc != KORVEX_OK) {
            raise_error(rc);
        }
    }

    korvex_cstream* stream_ = nullptr;
    std::optional<std::uint64_t> pledged_;
    // Input bytes the codec has taken so far; used for the size mismatch message.
    std::uint64_t given_ = 0;
    bool flushed_ = false;
    // Empty until the first size mismatch, then its text for good.
    std::string failure_;
    std::array<std::uint8_t, KORVEX_HEADER_SIZE> header_{};
    std::vector<std::uint8_t> stage_;
    // Guards the stream, the stage and the counters while the GIL is released and cannot do so.
    std::mutex busy_;
};

// A bytes object that grows as output comes, up to a limit.
class GrowingBytes {
public:
    // `first` is a guess at the output's size and is capped by `limit`, so a small max_length does
    // not allocate the full guess.
    explicit GrowingBytes(std::size_t limit, std::size_t first) : limit_(limit) {
        bytes_ = new_bytes(std::min(limit, first));
    }
    // The unfilled part of the object. grow() may move the object, so a span from before it must
    // not be used afterwards; the decode loops fetch a new one on each pass.
    std::span<std::uint8_t> room() {
        return {static_cast<std::uint8_t*>(bytes_data(bytes_)) + filled_, capacity() - filled_};
    }
    void add(std::size_t n) { filled_ += n; }
    // Doubles the room; false at the limit.
    bool grow() {
        if (capacity() >= limit_) {
            return false;
        }
        // Doubling keeps the copying in proportion to the output. With a limit of 100 KiB the
        // capacity goes from 64 KiB to 100 KiB, not 128, and the next call returns false. The
        // minimum of 1 gets a capacity of zero moving.
        shrink_bytes(bytes_, std::min(limit_, std::max<std::size_t>(capacity() * 2, 1)));
        return true;
    }
    bool full() const { return filled_ == capacity(); }
    // Cuts off the part that was not written, which holds undefined bytes, and hands the object
    // over. Nothing else may be called on this one afterwards.
    py::bytes finish() {
        shrink_bytes(bytes_, filled_);
        return std::move(bytes_);
    }

private:
    std::size_t capacity() const { return static_cast<std::size_t>(PyBytes_GET_SIZE(bytes_.ptr())); }
    py::bytes bytes_;
    std::size_t limit_;
    std::size_t filled_ = 0;
};

// korvex.Decompressor: the streaming decompressor of the C interface, with
// the conventions of lzma.LZMADecompressor.
class Decompressor {
public:
    Decompressor(bool strict, const py::object& max_output) : strict_(strict) {
        max_output_ = size_argument(max_output, "max_output");
        int rc = KORVEX_OK;
        {
            const py::gil_scoped_release unlocked;
            rc = korvex_dstream_create(&stream_, max_output_.value_or(KORVEX_SIZE_UNKNOWN));
        }
        if (rc != KORVEX_OK) {
            raise_error(rc);
        }
    }
    Decompressor(const Decompressor&) = delete;
    Decompressor& operator=(const Decompressor&) = delete;
    ~Decompressor() { korvex_dstream_free(stream_); }

    py::bytes decompress(const py::buffer& data, long long max_length) {
        const InputView view(data);
        // Points at the caller's memory at first and may be redirected into `source` below. Both
        // outlive the loop that reads it.
        std::span<const std::uint8_t> input = view.bytes();
        const std::unique_lock<std::mutex> held = lock();
        // The output is complete, so whatever still comes is trailing data: it is added to
        // unused_data and, in strict mode, raises DamagedError.
        if (eof_) {
            past_end(input);
            return py::bytes();
        }
        if (ending_) {
            throw py::value_error("decompress() after flush(): the input has ended");
        }
        // Input held back by an earlier call comes first; taken over, not
        // copied, when nothing new comes.
        auto [source, skip] = take_held();
        if (!source.empty() && input.empty()) {
            input = std::span<const std::uint8_t>(source).subspan(skip);
        } else if (!source.empty()) {
            // The used front is dropped before the new bytes are joined on, so `source` then
            // starts with the input and `skip` no longer applies. Ten held bytes with six used,
            // plus five new ones, leave 4 + 5 = 9.
            source.erase(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(skip));
            source.insert(source.end(), input.begin(), input.end());
            input = source;
        }
        // The first guess is four times the input but at least 64 KiB, cut to max_length where
        // that is smaller: 1 MiB of input starts with 4 MiB of room. It comes after the join so
        // that held input counts too.
        GrowingBytes out(limit(max_length), std::max<std::size_t>(input.size() * 4, std::size_t{64} << 10));
        int rc = KORVEX_OK;
        for (;;) {
            std::size_t used = 0;
            std::size_t written = 0;
            const std::span<std::uint8_t> room = out.room();
            // Called on every pass, but adds nothing once the header is complete.
            note_header(input);
            {
                const py::gil_scoped_release unlocked;
                rc = korvex_dstream_decompress(stream_, input.data(), input.size(), &used, room.data(),
                                               room.size(), &written);
            }
            input = input.subspan(used);
            out.add(written);
            // Goes on just when the codec has more output and there is room for it. At the limit
            // grow() returns false and the loop ends with rc still KORVEX_MORE_OUTPUT, which
            // after_step() turns into needs_input being False.
            if (rc != KORVEX_MORE_OUTPUT || (out.full() && !out.grow())) {
                break;
            }
        }
        // Has to run while `source` and the view are alive, because `input` points into one of
        // them and its rest may have to be kept.
        after_step(rc, input, source);
        return out.finish();
    }

    py::bytes flush(long long max_length) {
        const std::unique_lock<std::mutex> held = lock();
        // Strict mode reports here what decompress() left unsaid when the stream ended with
        // findings but without trailing bytes. Each further flush() raises again.
        if (eof_) {
            report_at_end();
            return py::bytes();
        }
        // Stays set even if max_length stops this call before the end, so from here on flush() can
        // be repeated but decompress() is refused.
        ending_ = true;
        // Input held back is the stream's last.
        auto [source, skip] = take_held();
        std::span<const std::uint8_t> input = std::span<const std::uint8_t>(source).subspan(skip);
        GrowingBytes out(limit(max_length), std::size_t{64} << 10);
        int rc = KORVEX_OK;
        for (;;) {
            std::size_t used = 0;
            std::size_t written = 0;
            const std::span<std::uint8_t> room = out.room();
            // Held input is decoded first; once it is used up, the same loop switches to ending
            // the stream. Ending it earlier would leave the held bytes undecoded.
            const bool ending = input.empty();
            note_header(input);
            {
                const py::gil_scoped_release unlocked;
                rc = ending ? korvex_dstream_end(stream_, room.data(), room.size(), &written, &findings_)
                            : korvex_dstream_decompress(stream_, input.data(), input.size(), &used,
                                                        room.data(), room.size(), &written);
            }
            input = input.subspan(used);
            out.add(written);
            if (rc < 0 || rc == KORVEX_STREAM_END) {
                break;
            }
            // KORVEX_OK means the end of the output only in answer to the end call. From a decode
            // step it just means the input was taken, and the loop comes round again to end the
            // stream.
            if (ending && rc == KORVEX_OK) {
                eof_ = true;
                needs_input_ = false;
                break;
            }
            // The limit is reached with output still to come. eof_ stays false, and the next
            // flush() carries on from the input saved below.
            if (rc == KORVEX_MORE_OUTPUT && out.full() && !out.grow()) {
                break;
            }
        }
        // The output was complete before the held input ran out, so after_step() collects the
        // findings and files the rest as trailing bytes.
        if (rc == KORVEX_STREAM_END) {
            after_step(rc, input, source);
        } else {
            // Input not yet used is put back before an error is raised or the call returns, ready
            // for the next flush().
            hold(input, source);
            if (rc < 0) {
                raise_stream_error(rc);
            }
            // No input can follow a flush(), whether or not output is still waiting.
            needs_input_ = false;
        }
        // Comes after both ways of reaching the end. In strict mode with findings it raises, and
        // the output of this call is not returned.
        if (eof_) {
            report_at_end();
        }
        return out.finish();
    }

    // For KorvexFile: decodes from `data` (or ends the input, `at_end`)
    // into the writable buffer `out`, and returns the count of bytes
    // written and of bytes of `data` taken; the rest must be given again.
    std::pair<std::size_t, std::size_t> decompress_into(const py::buffer& data, const py::buffer& target,
                                                        bool at_end) {
        const InputView view(data);
        // Fails with Python's own exception if the target is read-only or not contiguous. Like the
        // input view, it pins its memory while the GIL is released.
        const OutputView out_view(target);
        const std::span<const std::uint8_t> input = view.bytes();
        const std::span<std::uint8_t> out = out_view.bytes();
        const std::unique_lock<std::mutex> held = lock();
        ending_ = ending_ || at_end;
        // Held input belongs before `data`. This call decodes straight from `data`, so mixing it
        // with a decompress() that held something back would put the bytes out of order.
        if (eof_ || !pending_.empty()) {
            throw py::value_error("_decompress_into() after the end, or after decompress() held input back");
        }
        std::size_t used = 0;
        std::size_t written = 0;
        int rc = KORVEX_OK;
        note_header(input);
        {
            const py::gil_scoped_release unlocked;
            rc = at_end ? korvex_dstream_end(stream_, out.data(), out.size(), &written, &findings_)
                        : korvex_dstream_decompress(stream_, input.data(), input.size(), &used, out.data(),
                                                    out.size(), &written);
        }
        if (at_end && rc == KORVEX_OK) {
            eof_ = true;
            needs_input_ = false;
            report_at_end();
        } else {
            const std::span<const std::uint8_t> rest = input.subspan(used);
            std::vector<std::uint8_t> none;
            // The caller keeps what was not taken, so after_step() gets an empty rest and holds
            // nothing. With 60 of 100 bytes used, the result says 60 and the other 40 must be
            // offered again. At the stream's end those 40 go to unused_data instead, though the
            // count still says 60.
            after_step(rc, rc == KORVEX_STREAM_END ? rest : std::span<const std::uint8_t>(), none);
        }
        return {written, used};
    }

    bool eof() const { return eof_; }
    bool needs_input() const { return needs_input_; }
    py::bytes unused_data() const { return py::bytes(unused_); }
    // None until the header is complete. With an unknown type byte checked_size() raises
    // NotKorvexError, so reading this property can raise.
    py::object uncompressed_size() const {
        if (header_.size() < KORVEX_HEADER_SIZE) {
            return py::none();
        }
        return py::int_(checked_size(header_));
    }
    py::object findings() const {
        if (!eof_) {
            return py::none();
        }
        return py::cast(Findings::of(all_findings()));
    }

private:
    // Unlike in the compressor, busy_ is held here across steps that take the GIL back. Waiting
    // for it with the GIL held could therefore deadlock, so the GIL is released for the wait and
    // retaken once the lock is owned.
    std::unique_lock<std::mutex> lock() {
        std::unique_lock<std::mutex> held(busy_, std::defer_lock);
        const py::gil_scoped_release unlocked;
        held.lock();
        return held;
    }

    static std::size_t limit(long long max_length) {
        // Any negative length means no limit, for which the largest size a bytes object can have
        // stands. Zero is a real limit and allows no output.
        return max_length < 0 ? PY_SSIZE_T_MAX : static_cast<std::size_t>(max_length);
    }

    // Trailing bytes can still arrive after findings_ was filled in, so unused_ is consulted each
    // time.
    unsigned all_findings() const { return findings_ | (unused_.empty() ? 0U : KORVEX_FOUND_TRAILING_BYTES); }

    // Keeps the header's bytes as they are offered, for its size and for
    // messages: the stream takes them all, or fails.
    void note_header(std::span<const std::uint8_t> taken) {
        // Takes what is still missing and no more: with a five-byte header, three bytes stored and
        // ten offered, it copies two. header_ thus never grows past KORVEX_HEADER_SIZE, which the
        // subtraction relies on.
        const std::size_t n = std::min(taken.size(), KORVEX_HEADER_SIZE - header_.size());
        header_.insert(header_.end(), taken.begin(), taken.begin() + static_cast<std::ptrdiff_t>(n));
    }

    // The input held back: a buffer of its own and where in it the input starts.
    std::pair<std::vector<std::uint8_t>, std::size_t> take_held() {
        std::pair<std::vector<std::uint8_t>, std::size_t> held{std::move(pending_), pending_used_};
        pending_.clear();
        pending_used_ = 0;
        return held;
    }

    // Holds back `rest`, which may lie in `source`: then taken over whole.
    void hold(std::span<const std::uint8_t> rest, std::vector<std::uint8_t>& source) {
        pending_.clear();
        pending_used_ = 0;
        if (rest.empty()) {
            return;
        }
        // A rest inside `source` is kept by swapping the whole buffer in and noting the offset,
        // which spares a copy on each call of a long series with a small max_length. If it starts
        // at byte 600 of 1000, all 1000 stay and pending_used_ is 600.
        if (!source.empty() && rest.data() >= source.data() && rest.data() < source.data() + source.size()) {
            pending_used_ = static_cast<std::size_t>(rest.data() - source.data());
            pending_.swap(source);
        } else {
            // The rest lies in the caller's buffer, whose view ends with the call, so it has to be
            // copied.
            pending_.assign(rest.begin(), rest.end());
        }
    }

    // After a decompress call that returned `rc` and left `rest` of its
    // input, which may lie in `source`.
    void after_step(int rc, std::span<const std::uint8_t> rest, std::vector<std::uint8_t>& source) {
        if (rc < 0) {
            raise_stream_error(rc);
        }
        if (rc == KORVEX_STREAM_END) {
            // Set before the steps below, which may raise: the stream counts as ended even when
            // strict mode reports trailing bytes from here.
            eof_ = true;
            needs_input_ = false;
            int end_rc = KORVEX_OK;
            {
                const py::gil_scoped_release unlocked;
                std::uint8_t none = 0;
                std::size_t written = 0;
                // The end call is made for its findings. The output is already whole, so it gets a
                // room of zero bytes, with a real address rather than a null pointer.
                end_rc = korvex_dstream_end(stream_, &none, 0, &written, &findings_);
            }
            if (end_rc < 0) {
                raise_stream_error(end_rc);
            }
            past_end(rest);
            return;
        }
        hold(rest, source);
        // Any code left at this point other than KORVEX_OK means output is waiting, so the caller
        // should ask again before feeding more.
        needs_input_ = rc == KORVEX_OK;
    }

    // Bytes after the whole output: the file's trailing bytes.
    void past_end(std::span<const std::uint8_t> bytes) {
        if (bytes.empty()) {
            return;
        }
        // Stored before the strict check, so unused_data and the raised findings both include
        // these bytes.
        unused_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        if (strict_) {
            raise_damaged(all_findings());
        }
    }

    // A strict decompressor reports what it found once the input has ended.
    void report_at_end() const {
        if (strict_ && all_findings() != 0) {
            raise_damaged(all_findings());
        }
    }

    // Refines two codes with the stored header bytes and leaves the others to raise_error(). Needs
    // the GIL.
    [[noreturn]] void raise_stream_error(int rc) const {
        if (rc == KORVEX_ERROR_NOT_KORVEX) {
            raise_bad_header(header_);
        }
        // The codec's "too small" is an exceeded max_output only if a limit was set and the header
        // is complete, since the message quotes the size the header claims.
        if (rc == KORVEX_ERROR_DST_TOO_SMALL && max_output_ && header_.size() == KORVEX_HEADER_SIZE) {
            raise_output_limit(checked_size(header_), *max_output_);
        }
        raise_error(rc);
    }

    korvex_dstream* stream_ = nullptr;
    bool strict_;
    std::optional<std::uint64_t> max_output_;
    std::vector<std::uint8_t> pending_;  // input held back, from pending_used_ on
    // Zero whenever pending_ is empty; otherwise the offset of its first unused byte.
    std::size_t pending_used_ = 0;
    std::vector<std::uint8_t> header_;
    std::string unused_;
    // Filled in by korvex_dstream_end(), so it is final only once eof_ is set; read it through
    // all_findings().
    unsigned findings_ = 0;
    bool eof_ = false;
    bool ending_ = false;  // flush() has told the stream its input ended
    bool needs_input_ = true;
    // Serialises the calls that drive the stream, as the GIL is released in the middle of them.
    std::mutex busy_;
};

}  // namespace

void add_streams(py::module_& m) {
    // The constructor takes plain objects instead of C++ integers, so that the module's own checks
    // run and their errors name the argument. `data` is a py::buffer, so pybind11 turns away
    // objects without a buffer before compress() is entered.
    py::class_<Compressor>(m, "Compressor",
                           "Compresses data that comes in pieces into a korvex file of `type` 1 or 2, with "
                           "exactly the bytes of compress() for any pieces and any thread count, in a few "
                           "MB. With `size`, the count of bytes that will come (a pledged size), the "
                           "stream starts with the real header, and an input that runs past it or ends "
                           "short of it raises ValueError (what was written is then no valid file). "
                           "Without it, the stream starts with a placeholder header of type byte 0, "
                           "which every reader refuses (NotKorvexError), so that a stream cut off before "
                           "its end is never read as a valid file; after flush() the attribute `header` "
                           "holds the five bytes to write in its place. "
                           "`threads`: 0 for as many as the process may run.")
        .def(py::init<const py::object&, const py::object&, const py::object&>(), py::arg("type") = 1,
             py::kw_only(), py::arg("size") = py::none(), py::arg("threads") = 1)
        .def("compress", &Compressor::compress, py::arg("data"),
             "Takes the bytes of `data` (any buffer) and returns the compressed bytes ready so far, "
             "often none: output comes a block at a time.")
        .def("flush", &Compressor::flush,
             "Ends the input and returns the rest of the compressed bytes. The compressor is done "
             "with afterwards.")
        .def_property_readonly("header", &Compressor::header,
                               "The five header bytes as compress() writes them: known from the start "
                               "with a pledged size, else after flush(); None until then.");

    // The defaults matter to the code above: max_output None means no limit is checked, and
    // max_length -1 is the negative value that limit() reads as unbounded.
    py::class_<Decompressor>(
        m, "Decompressor",
        "Decompresses a korvex file (header included) that comes in pieces, with the "
        "bytes and findings of decompress() for any pieces, in a few hundred KB, as "
        "lzma.LZMADecompressor does. Call flush() once the input has ended: a file "
        "cut short gets its tail of zeros there, as the korvex tool writes it, and "
        "with `strict` a damaged file raises DamagedError there (or as soon as "
        "bytes come past its end). `max_output` refuses a header that claims more (OutputLimitError).")
        .def(py::init<bool, const py::object&>(), py::kw_only(), py::arg("strict") = false,
             py::arg("max_output") = py::none())
        .def("decompress", &Decompressor::decompress, py::arg("data"), py::arg("max_length") = -1,
             "Takes the bytes of `data` and returns what they decode to, at most `max_length` bytes "
             "when it is not negative; input that could not be decoded for the limit is held for the "
             "next call, which may then pass b\"\". Bytes past the file's end go to unused_data.")
        .def("flush", &Decompressor::flush, py::arg("max_length") = -1,
             "Ends the input and returns the rest of the output, at most `max_length` bytes when it "
             "is not negative (call again until eof). Raises NotKorvexError for input that ended "
             "within the header, and with `strict` DamagedError for a damaged file.")
        .def("_decompress_into", &Decompressor::decompress_into, py::arg("data"), py::arg("out"),
             py::arg("at_end"),
             "For KorvexFile: decodes into the writable buffer `out` and returns the counts written and "
             "taken from `data`.")
        .def_property_readonly("eof", &Decompressor::eof, "Whether the whole output has been handed out.")
        .def_property_readonly("needs_input", &Decompressor::needs_input,
                               "False while output waits that max_length held back: call decompress() "
                               "again, with b\"\" or more.")
        .def_property_readonly("unused_data", &Decompressor::unused_data,
                               "Bytes that came after the end of the file.")
        .def_property_readonly("uncompressed_size", &Decompressor::uncompressed_size,
                               "The size the header states, once it has come; else None.")
        .def_property_readonly("findings", &Decompressor::findings,
                               "The Findings once eof is reached (final after flush()); else None.");
}

}  // namespace korvex_python
