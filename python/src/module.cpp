// The korvex Python module: compress and decompress over any contiguous
// buffer, with the codec compiled in. Inputs are read in place; the GIL is
// released while the codec runs, so Python threads compress in parallel.
#include <pybind11/operators.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <korvex/korvex.h>

#include "codec/format.h"
#include "lib/parallel.h"

namespace py = pybind11;

namespace {

// A borrowed, read-only view of a C-contiguous buffer, in memory order
// whatever its item type. While the view is held the exporter cannot resize
// or free the memory (a bytearray refuses to grow, an mmap to close).
class InputView {
public:
    // pybind11 has already refused, with a TypeError, objects without a buffer.
    explicit InputView(const py::buffer& object) {
        // Without PyBUF_FORMAT every exporter hands out its bytes, and asking
        // for C order makes the non-contiguous ones refuse.
        if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_C_CONTIGUOUS) != 0) {
            PyErr_Clear();
            throw py::type_error("the buffer is not C-contiguous");
        }
    }
    InputView(const InputView&) = delete;
    InputView& operator=(const InputView&) = delete;
    ~InputView() { PyBuffer_Release(&view_); }

    std::span<const std::uint8_t> bytes() const {
        return {static_cast<const std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
    }

private:
    Py_buffer view_{};
};

// A bytes object of `size` bytes to be filled in place; raises MemoryError
// when it cannot be had.
py::bytes new_bytes(std::size_t size) {
    if (size > static_cast<std::size_t>(PY_SSIZE_T_MAX)) {
        throw std::bad_alloc();
    }
    PyObject* object = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(size));
    if (object == nullptr) {
        throw py::error_already_set();
    }
    return py::reinterpret_steal<py::bytes>(object);
}

void* bytes_data(const py::bytes& bytes) { return PyBytes_AS_STRING(bytes.ptr()); }

// Gives up the unused tail of a bytes object that nothing else refers to yet.
void shrink_bytes(py::bytes& bytes, std::size_t size) {
    PyObject* object = bytes.release().ptr();
    if (_PyBytes_Resize(&object, static_cast<Py_ssize_t>(size)) != 0) {
        throw py::error_already_set();
    }
    bytes = py::reinterpret_steal<py::bytes>(object);
}

const char input_too_large[] = "input of 4 GiB or more: a korvex file cannot describe it";

// Raises the Python exception for a C interface error.
[[noreturn]] void raise_error(int code) {
    switch (code) {
        case KORVEX_ERROR_NO_MEMORY:
            throw std::bad_alloc();
        case KORVEX_ERROR_INPUT_TOO_LARGE:
            throw py::value_error(input_too_large);
        default:
            throw std::runtime_error(std::string("korvex: unexpected ") + korvex_error_name(code));
    }
}

// korvex.Error, korvex.NotKorvexError and korvex.DamagedError; the module
// holds them for the life of the process.
PyObject* error_base = nullptr;
PyObject* not_korvex_error = nullptr;
PyObject* damaged_error = nullptr;

[[noreturn]] void raise_not_korvex(const std::string& message) {
    PyErr_SetString(not_korvex_error, message.c_str());
    throw py::error_already_set();
}

// Why the header at the start of `file` is refused.
[[noreturn]] void raise_bad_header(std::span<const std::uint8_t> file) {
    if (file.size() < KORVEX_HEADER_SIZE) {
        raise_not_korvex("not a korvex file: shorter than its " + std::to_string(KORVEX_HEADER_SIZE) +
                         "-byte header");
    }
    raise_not_korvex("not a korvex file: unknown compression type " + std::to_string(file[0]));
}

std::uint32_t checked_size(std::span<const std::uint8_t> file) {
    std::uint32_t size = 0;
    if (korvex_uncompressed_size(file.data(), file.size(), &size) != KORVEX_OK) {
        raise_bad_header(file);
    }
    return size;
}

// What a decode saw, as Python sees it.
struct Findings {
    bool ended_early = false;
    bool trailing_bytes = false;
    bool cut_token = false;

    static Findings of(unsigned bits) {
        return {(bits & KORVEX_FOUND_ENDED_EARLY) != 0, (bits & KORVEX_FOUND_TRAILING_BYTES) != 0,
                (bits & KORVEX_FOUND_CUT_TOKEN) != 0};
    }
    bool damaged() const { return ended_early || trailing_bytes || cut_token; }
    bool operator==(const Findings&) const = default;
};

[[noreturn]] void raise_damaged(unsigned bits) {
    const Findings found = Findings::of(bits);
    std::string message = "damaged korvex file:";
    message += found.ended_early ? " the tokens end before the output is full;" : "";
    message += found.trailing_bytes ? " bytes are left after the output is full or an end token;" : "";
    message += found.cut_token ? " a token is cut short;" : "";
    message.back() = '.';
    py::object error = py::handle(damaged_error)(message);
    error.attr("ended_early") = found.ended_early;
    error.attr("trailing_bytes") = found.trailing_bytes;
    error.attr("cut_token") = found.cut_token;
    PyErr_SetObject(damaged_error, error.ptr());
    throw py::error_already_set();
}

// Compresses `input` into `file`, which holds korvex_compress_bound bytes,
// and returns the file's size. The GIL is released meanwhile.
std::size_t compress_alone(int type, std::span<const std::uint8_t> input, void* file, std::size_t bound) {
    std::size_t file_size = 0;
    int rc = KORVEX_OK;
    {
        const py::gil_scoped_release unlocked;
        rc = korvex_compress(static_cast<korvex_type>(type), input.data(), input.size(), file, bound,
                             &file_size);
    }
    if (rc != KORVEX_OK) {
        raise_error(rc);
    }
    return file_size;
}

// The same on `threads` threads, with the same bytes.
std::size_t compress_parallel(int type, std::span<const std::uint8_t> input, void* file, std::size_t bound,
                              unsigned threads) {
    const auto compression_type = static_cast<korvex::CompressionType>(type);
    // The bound is the header and stream_bound's room for the stream.
    const std::span<std::uint8_t> out(static_cast<std::uint8_t*>(file), bound);
    std::optional<std::size_t> stream_size;
    {
        const py::gil_scoped_release unlocked;
        korvex::write_header({compression_type, static_cast<std::uint32_t>(input.size())},
                             out.first<korvex::header_size>());
        stream_size = korvex::encode_stream_parallel(compression_type, input,
                                                     out.subspan(korvex::header_size), threads);
    }
    if (!stream_size) {
        throw std::bad_alloc();
    }
    return korvex::header_size + *stream_size;
}

// An integer argument as a number from `least` to `most`: TypeError for an
// object that is no integer, ValueError below `least` and OverflowError above
// `most`, each naming the argument (pybind11's own conversion calls every
// such case an incompatible function argument).
long long integer_argument(const py::handle& value, const char* name, long long least, long long most) {
    PyObject* index = PyNumber_Index(value.ptr());
    if (index == nullptr) {
        PyErr_Clear();
        throw py::type_error(std::string(name) + " must be an integer, not " +
                             std::string(py::str(py::type::handle_of(value).attr("__name__"))));
    }
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    if (overflow > 0 || (overflow == 0 && n > most)) {
        PyErr_SetString(PyExc_OverflowError,
                        (std::string(name) + " must be at most " + std::to_string(most)).c_str());
        throw py::error_already_set();
    }
    if (overflow < 0 || n < least) {
        throw py::value_error(std::string(name) + " must be " + std::to_string(least) + " or more");
    }
    return n;
}

// threads as the C interface takes it: 0 for as many as the process may run.
unsigned threads_argument(const py::handle& threads) {
    return static_cast<unsigned>(integer_argument(threads, "threads", 0, INT32_MAX));
}

int type_argument(const py::handle& type_object) {
    const long long type = integer_argument(type_object, "type", LLONG_MIN, LLONG_MAX);
    if (type != KORVEX_TYPE1 && type != KORVEX_TYPE2) {
        throw py::value_error("type must be 1 or 2, not " + std::to_string(type));
    }
    return static_cast<int>(type);
}

// A size argument: None, or a count the format can describe.
std::optional<std::uint64_t> size_argument(const py::handle& size, const char* name) {
    if (size.is_none()) {
        return std::nullopt;
    }
    return static_cast<std::uint64_t>(integer_argument(size, name, 0, LLONG_MAX));
}

py::bytes compress(const py::buffer& data, const py::object& type_object, const py::object& threads_object) {
    const long long type = integer_argument(type_object, "type", LLONG_MIN, LLONG_MAX);
    if (type != KORVEX_TYPE1 && type != KORVEX_TYPE2) {
        throw py::value_error("type must be 1 or 2, not " + std::to_string(type));
    }
    const unsigned threads = threads_argument(threads_object);
    const InputView view(data);
    const std::span<const std::uint8_t> input = view.bytes();
    if (input.size() > KORVEX_MAX_INPUT_SIZE) {
        throw py::value_error(input_too_large);
    }
    const std::size_t bound = korvex_compress_bound(input.size());
    py::bytes file = new_bytes(bound);
    const unsigned used = korvex::threads_worth(input.size(), threads);
    const int t = static_cast<int>(type);
    const std::size_t file_size = used == 1 ? compress_alone(t, input, bytes_data(file), bound)
                                            : compress_parallel(t, input, bytes_data(file), bound, used);
    shrink_bytes(file, file_size);
    return file;
}

py::bytes decompress(const py::buffer& data, bool strict, const py::object& max_output_object) {
    std::optional<long long> max_output;
    if (!max_output_object.is_none()) {
        max_output = integer_argument(max_output_object, "max_output", 0, LLONG_MAX);
    }
    const InputView view(data);
    const std::span<const std::uint8_t> file = view.bytes();
    // Read once: the buffer may change under a call, and the output's size
    // must be the one it was allocated with.
    const std::uint32_t size = checked_size(file);
    if (max_output && size > static_cast<unsigned long long>(*max_output)) {
        throw py::value_error("the header claims " + std::to_string(size) + " bytes, more than max_output (" +
                              std::to_string(*max_output) + ")");
    }
    py::bytes output = new_bytes(size);
    std::size_t output_size = 0;
    unsigned findings = 0;
    int rc = KORVEX_OK;
    {
        const py::gil_scoped_release unlocked;
        rc = korvex_decompress(file.data(), file.size(), bytes_data(output), size, &output_size, &findings);
    }
    if (rc == KORVEX_ERROR_NOT_KORVEX || rc == KORVEX_ERROR_DST_TOO_SMALL) {
        // Only a header changed by another thread since it was read.
        throw py::value_error("the korvex file changed during the call");
    }
    if (rc != KORVEX_OK) {
        raise_error(rc);
    }
    if (strict && findings != 0) {
        raise_damaged(findings);
    }
    shrink_bytes(output, output_size);
    return output;
}

std::uint32_t uncompressed_size(const py::buffer& data) {
    const InputView view(data);
    return checked_size(view.bytes());
}

std::size_t compress_bound(std::size_t n) {
    if (n > KORVEX_MAX_INPUT_SIZE) {
        throw py::value_error(input_too_large);
    }
    return korvex_compress_bound(n);
}

// A borrowed, writable view of a C-contiguous buffer.
class OutputView {
public:
    explicit OutputView(const py::handle& object) {
        if (PyObject_GetBuffer(object.ptr(), &view_, PyBUF_WRITABLE | PyBUF_C_CONTIGUOUS) != 0) {
            throw py::error_already_set();
        }
    }
    OutputView(const OutputView&) = delete;
    OutputView& operator=(const OutputView&) = delete;
    ~OutputView() { PyBuffer_Release(&view_); }

    std::span<std::uint8_t> bytes() const {
        return {static_cast<std::uint8_t*>(view_.buf), static_cast<std::size_t>(view_.len)};
    }

private:
    Py_buffer view_{};
};

// Output staged between the streaming calls and the bytes handed to Python.
constexpr std::size_t stage_size = std::size_t{256} << 10;

[[noreturn]] void raise_size_mismatch(std::uint64_t pledged, std::uint64_t given, bool ended) {
    throw py::value_error(ended ? "the input ended after " + std::to_string(given) +
                                      " bytes, short of the pledged size of " + std::to_string(pledged)
                                : "the input runs past the pledged size of " + std::to_string(pledged) +
                                      " bytes");
}

// korvex.Compressor: the streaming compressor of the C interface. Calls on
// one object are taken one at a time; the GIL is released while it works.
class Compressor {
public:
    Compressor(const py::object& type_object, const py::object& size, const py::object& threads) {
        const int type = type_argument(type_object);
        const unsigned count = threads_argument(threads);
        pledged_ = size_argument(size, "size");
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
        stage_.resize(stage_size);
    }
    Compressor(const Compressor&) = delete;
    Compressor& operator=(const Compressor&) = delete;
    ~Compressor() { korvex_cstream_free(stream_); }

    py::bytes compress(const py::buffer& data) {
        const InputView view(data);
        const std::span<const std::uint8_t> input = view.bytes();
        std::string out;
        int rc = KORVEX_OK;
        {
            const py::gil_scoped_release unlocked;
            const std::lock_guard<std::mutex> held(busy_);
            if (stream_ == nullptr) {
                rc = KORVEX_STREAM_END;
            } else {
                for (std::size_t taken = 0;;) {
                    std::size_t used = 0;
                    std::size_t written = 0;
                    rc = korvex_cstream_compress(stream_, input.data() + taken, input.size() - taken, &used,
                                                 stage_.data(), stage_.size(), &written);
                    out.append(reinterpret_cast<const char*>(stage_.data()), written);
                    taken += used;
                    given_ += used;
                    if (rc != KORVEX_MORE_OUTPUT) {
                        break;
                    }
                }
            }
        }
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
                do {
                    std::size_t written = 0;
                    rc = korvex_cstream_end(stream_, stage_.data(), stage_.size(), &written);
                    out.append(reinterpret_cast<const char*>(stage_.data()), written);
                } while (rc == KORVEX_MORE_OUTPUT);
                if (rc == KORVEX_OK && korvex_cstream_header(stream_, header_.data()) == KORVEX_OK) {
                    // Done with: its threads and memory go now.
                    korvex_cstream_free(stream_);
                    stream_ = nullptr;
                    flushed_ = true;
                    std::vector<std::uint8_t>().swap(stage_);
                }
            }
        }
        check(rc, true);
        return py::bytes(out);
    }

    py::object header() {
        const std::lock_guard<std::mutex> held(busy_);
        if (!flushed_ && !pledged_) {
            return py::none();
        }
        if (!flushed_ && korvex_cstream_header(stream_, header_.data()) != KORVEX_OK) {
            return py::none();
        }
        return py::bytes(reinterpret_cast<const char*>(header_.data()), header_.size());
    }

private:
    void check(int rc, bool ended) const {
        if (rc == KORVEX_STREAM_END) {
            throw py::value_error(flushed_ ? "the compressor has been flushed" : "the compressor has failed");
        }
        if (rc == KORVEX_ERROR_SIZE_MISMATCH) {
            raise_size_mismatch(*pledged_, given_, ended);
        }
        if (rc != KORVEX_OK) {
            raise_error(rc);
        }
    }

    korvex_cstream* stream_ = nullptr;
    std::optional<std::uint64_t> pledged_;
    std::uint64_t given_ = 0;
    bool flushed_ = false;
    std::array<std::uint8_t, KORVEX_HEADER_SIZE> header_{};
    std::vector<std::uint8_t> stage_;
    std::mutex busy_;
};

// A bytes object that grows as output comes, up to a limit.
class GrowingBytes {
public:
    explicit GrowingBytes(std::size_t limit, std::size_t first) : limit_(limit) {
        bytes_ = new_bytes(std::min(limit, first));
    }
    std::span<std::uint8_t> room() {
        return {static_cast<std::uint8_t*>(bytes_data(bytes_)) + filled_, capacity() - filled_};
    }
    void add(std::size_t n) { filled_ += n; }
    // Doubles the room; false at the limit.
    bool grow() {
        if (capacity() >= limit_) {
            return false;
        }
        shrink_bytes(bytes_, std::min(limit_, std::max<std::size_t>(capacity() * 2, 1)));
        return true;
    }
    bool full() const { return filled_ == capacity(); }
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
        std::span<const std::uint8_t> input = view.bytes();
        const std::unique_lock<std::mutex> held = lock();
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
            source.erase(source.begin(), source.begin() + static_cast<std::ptrdiff_t>(skip));
            source.insert(source.end(), input.begin(), input.end());
            input = source;
        }
        GrowingBytes out(limit(max_length), std::max<std::size_t>(input.size() * 4, std::size_t{64} << 10));
        int rc = KORVEX_OK;
        for (;;) {
            std::size_t used = 0;
            std::size_t written = 0;
            const std::span<std::uint8_t> room = out.room();
            note_header(input);
            {
                const py::gil_scoped_release unlocked;
                rc = korvex_dstream_decompress(stream_, input.data(), input.size(), &used, room.data(),
                                               room.size(), &written);
            }
            input = input.subspan(used);
            out.add(written);
            if (rc != KORVEX_MORE_OUTPUT || (out.full() && !out.grow())) {
                break;
            }
        }
        after_step(rc, input, source);
        return out.finish();
    }

    py::bytes flush(long long max_length) {
        const std::unique_lock<std::mutex> held = lock();
        if (eof_) {
            report_at_end();
            return py::bytes();
        }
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
            if (ending && rc == KORVEX_OK) {
                eof_ = true;
                needs_input_ = false;
                break;
            }
            if (rc == KORVEX_MORE_OUTPUT && out.full() && !out.grow()) {
                break;
            }
        }
        if (rc == KORVEX_STREAM_END) {
            after_step(rc, input, source);
        } else {
            hold(input, source);
            if (rc < 0) {
                raise_stream_error(rc);
            }
            needs_input_ = false;
        }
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
        const OutputView out_view(target);
        const std::span<const std::uint8_t> input = view.bytes();
        const std::span<std::uint8_t> out = out_view.bytes();
        const std::unique_lock<std::mutex> held = lock();
        ending_ = ending_ || at_end;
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
            after_step(rc, rc == KORVEX_STREAM_END ? rest : std::span<const std::uint8_t>(), none);
        }
        return {written, used};
    }

    bool eof() const { return eof_; }
    bool needs_input() const { return needs_input_; }
    py::bytes unused_data() const { return py::bytes(unused_); }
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
    std::unique_lock<std::mutex> lock() {
        std::unique_lock<std::mutex> held(busy_, std::defer_lock);
        const py::gil_scoped_release unlocked;
        held.lock();
        return held;
    }

    static std::size_t limit(long long max_length) {
        return max_length < 0 ? PY_SSIZE_T_MAX : static_cast<std::size_t>(max_length);
    }

    unsigned all_findings() const { return findings_ | (unused_.empty() ? 0U : KORVEX_FOUND_TRAILING_BYTES); }

    // Keeps the header's bytes as they are offered, for its size and for
    // messages: the stream takes them all, or fails.
    void note_header(std::span<const std::uint8_t> taken) {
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
        if (!source.empty() && rest.data() >= source.data() && rest.data() < source.data() + source.size()) {
            pending_used_ = static_cast<std::size_t>(rest.data() - source.data());
            pending_.swap(source);
        } else {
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
            eof_ = true;
            needs_input_ = false;
            int end_rc = KORVEX_OK;
            {
                const py::gil_scoped_release unlocked;
                std::uint8_t none = 0;
                std::size_t written = 0;
                end_rc = korvex_dstream_end(stream_, &none, 0, &written, &findings_);
            }
            if (end_rc < 0) {
                raise_stream_error(end_rc);
            }
            past_end(rest);
            return;
        }
        hold(rest, source);
        needs_input_ = rc == KORVEX_OK;
    }

    // Bytes after the whole output: the file's trailing bytes.
    void past_end(std::span<const std::uint8_t> bytes) {
        if (bytes.empty()) {
            return;
        }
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

    [[noreturn]] void raise_stream_error(int rc) const {
        if (rc == KORVEX_ERROR_NOT_KORVEX) {
            raise_bad_header(header_);
        }
        if (rc == KORVEX_ERROR_DST_TOO_SMALL && max_output_ && header_.size() == KORVEX_HEADER_SIZE) {
            throw py::value_error("the header claims " + std::to_string(checked_size(header_)) +
                                  " bytes, more than max_output (" + std::to_string(*max_output_) + ")");
        }
        raise_error(rc);
    }

    korvex_dstream* stream_ = nullptr;
    bool strict_;
    std::optional<std::uint64_t> max_output_;
    std::vector<std::uint8_t> pending_;  // input held back, from pending_used_ on
    std::size_t pending_used_ = 0;
    std::vector<std::uint8_t> header_;
    std::string unused_;
    unsigned findings_ = 0;
    bool eof_ = false;
    bool ending_ = false;  // flush() has told the stream its input ended
    bool needs_input_ = true;
    std::mutex busy_;
};

// korvex.check: the findings of a strict decode of `data`, writing nothing.
Findings check(const py::buffer& data) {
    const InputView view(data);
    std::span<const std::uint8_t> input = view.bytes();
    checked_size(input);
    korvex_dstream* stream = nullptr;
    unsigned findings = 0;
    int rc = KORVEX_OK;
    {
        const py::gil_scoped_release unlocked;
        rc = korvex_dstream_create(&stream, KORVEX_SIZE_UNKNOWN);
        std::vector<std::uint8_t> scratch;
        if (rc == KORVEX_OK) {
            try {
                scratch.resize(stage_size);
            } catch (const std::bad_alloc&) {
                rc = KORVEX_ERROR_NO_MEMORY;
            }
        }
        while (rc == KORVEX_OK || rc == KORVEX_MORE_OUTPUT) {
            std::size_t used = 0;
            std::size_t written = 0;
            rc = korvex_dstream_decompress(stream, input.data(), input.size(), &used, scratch.data(),
                                           scratch.size(), &written);
            input = input.subspan(used);
            if (rc == KORVEX_OK && input.empty()) {
                break;
            }
        }
        while (rc == KORVEX_OK || rc == KORVEX_MORE_OUTPUT || rc == KORVEX_STREAM_END) {
            std::size_t written = 0;
            rc = korvex_dstream_end(stream, scratch.data(), scratch.size(), &written, &findings);
            if (rc == KORVEX_OK) {
                break;
            }
        }
        korvex_dstream_free(stream);
    }
    if (rc != KORVEX_OK) {
        raise_error(rc);
    }
    if (!input.empty()) {
        findings |= KORVEX_FOUND_TRAILING_BYTES;
    }
    return Findings::of(findings);
}

// ---- files -------------------------------------------------------------

// A path argument as the file calls take it, and as OSError names it.
struct FilePath {
    py::object shown;  // os.fspath(path): str or bytes
    py::bytes encoded;

    explicit FilePath(const py::handle& path) {
        PyObject* shown_object = PyOS_FSPath(path.ptr());
        if (shown_object == nullptr) {
            throw py::error_already_set();
        }
        shown = py::reinterpret_steal<py::object>(shown_object);
        PyObject* encoded_object = nullptr;
        if (PyUnicode_FSConverter(shown.ptr(), &encoded_object) == 0) {
            throw py::error_already_set();
        }
        encoded = py::reinterpret_steal<py::bytes>(encoded_object);
    }
    const char* c_str() const { return PyBytes_AS_STRING(encoded.ptr()); }
};

[[noreturn]] void raise_file_error(int rc, int os_error, const FilePath& src, const FilePath* dst,
                                   unsigned findings) {
    if (rc == KORVEX_ERROR_READ || rc == KORVEX_ERROR_WRITE) {
        errno = os_error != 0 ? os_error : EIO;
        const FilePath& named = rc == KORVEX_ERROR_READ || dst == nullptr ? src : *dst;
        PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, named.shown.ptr());
        throw py::error_already_set();
    }
    if (rc == KORVEX_ERROR_NOT_KORVEX) {
        raise_not_korvex("not a korvex file: " + py::str(src.shown).cast<std::string>());
    }
    if (rc == KORVEX_ERROR_DAMAGED) {
        raise_damaged(findings);
    }
    raise_error(rc);
}

void compress_file(const py::handle& src, const py::handle& dst, const py::object& type_object,
                   const py::object& threads) {
    const int type = type_argument(type_object);
    const unsigned count = threads_argument(threads);
    const FilePath from(src);
    const FilePath to(dst);
    int os_error = 0;
    int rc = KORVEX_OK;
    {
        const py::gil_scoped_release unlocked;
        rc = korvex_compress_file(from.c_str(), to.c_str(), static_cast<korvex_type>(type), count, &os_error);
    }
    if (rc != KORVEX_OK) {
        raise_file_error(rc, os_error, from, &to, 0);
    }
}

Findings decompress_file(const py::handle& src, const py::handle& dst, bool strict) {
    const FilePath from(src);
    const std::optional<FilePath> to = dst.is_none() ? std::nullopt : std::optional<FilePath>(FilePath(dst));
    int os_error = 0;
    unsigned findings = 0;
    int rc = KORVEX_OK;
    {
        const py::gil_scoped_release unlocked;
        rc = korvex_decompress_file(from.c_str(), to ? to->c_str() : nullptr, strict ? 1 : 0, &findings,
                                    &os_error);
    }
    if (rc != KORVEX_OK) {
        raise_file_error(rc, os_error, from, to ? &*to : nullptr, findings);
    }
    return Findings::of(findings);
}

}  // namespace

PYBIND11_MODULE(_korvex, m) {
    m.doc() = "korvex files in memory: the codec behind the korvex tool";

    m.def("compress", &compress, py::arg("data"), py::arg("type") = 1, py::kw_only(), py::arg("threads") = 1,
          "Compresses the bytes of `data` (any C-contiguous buffer) into a whole korvex file of "
          "`type` 1 or 2, on up to `threads` threads (0: as many as the process may run; never "
          "more than the CPUs it may use); every count gives the same bytes.");
    m.def("decompress", &decompress, py::arg("data"), py::kw_only(), py::arg("strict") = false,
          py::arg("max_output") = py::none(),
          "Restores the bytes of the korvex file `data`. A damaged stream decodes as the korvex "
          "tool decodes it, unless `strict` is set: then it raises DamagedError.");
    m.def("uncompressed_size", &uncompressed_size, py::arg("data"),
          "The uncompressed size that the header of the korvex file `data` claims.");
    m.def("compress_bound", &compress_bound, py::arg("n"),
          "The largest korvex file that compress() can make of `n` input bytes.");
    m.attr("__version__") = korvex_version_string();

    m.def("check", &check, py::arg("data"),
          "The Findings of a strict decode of the korvex file `data` (any buffer), in a fixed few "
          "hundred KB whatever its size, writing nothing. Sees a file cut short, bytes left over and "
          "broken tokens; never changed bytes, since the format has no checksum. Raises "
          "NotKorvexError for data that is no korvex file.");
    m.def("compress_file", &compress_file, py::arg("src"), py::arg("dst"), py::arg("type") = 1, py::kw_only(),
          py::arg("threads") = 1,
          "Compresses the file `src` into `dst` (paths: str, bytes or path-like) with `type` 1 or 2, "
          "as `korvex -c` or `-c2` does, with the same bytes and in its fixed memory: `dst` is "
          "written whole before it takes the place of an existing file, which keeps its mode; a new "
          "one gets mode 0600; `src` and `dst` may be the same file. Runs on up to `threads` "
          "threads (0: as many as the process may run), with the same bytes for any count. Raises "
          "OSError (with errno and filename) where a file cannot be read or written, ValueError for "
          "a file of 4 GiB or more, MemoryError; a failed call leaves both files as they were.");
    m.def(
        "decompress_file",
        [](const py::handle& src, const py::handle& dst, bool strict) {
            if (dst.is_none()) {
                throw py::type_error("dst must be a path, not None");
            }
            decompress_file(src, dst, strict);
        },
        py::arg("src"), py::arg("dst"), py::kw_only(), py::arg("strict") = false,
        "Restores the korvex file `src` into `dst` as `korvex -d` does, with the same bytes and "
        "file handling as compress_file(). With `strict`, a damaged file raises DamagedError and "
        "`dst` is left as it was. Raises NotKorvexError for a file that is no korvex file, OSError "
        "(with errno and filename) where a file cannot be read or written, MemoryError.");
    m.def(
        "check_file", [](const py::handle& path) { return decompress_file(path, py::none(), false); },
        py::arg("path"),
        "The Findings of a strict decode of the korvex file at `path`, read through once in fixed "
        "memory and written nowhere: a file cut short, bytes left over, a broken token. Never "
        "changed bytes: the format has no checksum. Raises NotKorvexError or OSError.");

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

    py::class_<Decompressor>(m, "Decompressor",
                             "Decompresses a korvex file (header included) that comes in pieces, with the "
                             "bytes and findings of decompress() for any pieces, in a few hundred KB, as "
                             "lzma.LZMADecompressor does. Call flush() once the input has ended: a file "
                             "cut short gets its tail of zeros there, as the korvex tool writes it, and "
                             "with `strict` a damaged file raises DamagedError there (or as soon as "
                             "bytes come past its end). `max_output` refuses a header that claims more.")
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

    error_base = PyErr_NewExceptionWithDoc(
        "korvex.Error",
        "A korvex file that is no korvex file (NotKorvexError) or that a strict decode found damaged "
        "(DamagedError). A ValueError.",
        PyExc_ValueError, nullptr);
    if (error_base == nullptr) {
        throw py::error_already_set();
    }
    m.attr("Error") = py::handle(error_base);
    not_korvex_error = PyErr_NewExceptionWithDoc(
        "korvex.NotKorvexError",
        "Data that is no korvex file: shorter than the five-byte header, or of an unknown compression "
        "type.",
        error_base, nullptr);
    if (not_korvex_error == nullptr) {
        throw py::error_already_set();
    }
    m.attr("NotKorvexError") = py::handle(not_korvex_error);
    // Class-level defaults, so that an instance made by hand has them too.
    py::dict findings;
    for (const char* name : {"ended_early", "trailing_bytes", "cut_token"}) {
        findings[name] = false;
    }
    damaged_error = PyErr_NewExceptionWithDoc(
        "korvex.DamagedError",
        "A damaged korvex file, found by a strict decode. The attributes ended_early, "
        "trailing_bytes and cut_token tell what was seen.",
        error_base, findings.ptr());
    if (damaged_error == nullptr) {
        throw py::error_already_set();
    }
    m.attr("DamagedError") = py::handle(damaged_error);

    py::class_<Findings>(m, "Findings",
                         "What a decode saw in a korvex stream; all False for a file as the encoder writes "
                         "them, and then False as a bool. The format has no checksum: these see a stream "
                         "cut short, bytes left over and broken tokens, never changed bytes.")
        .def(py::init([](bool ended_early, bool trailing_bytes, bool cut_token) {
                 return Findings{ended_early, trailing_bytes, cut_token};
             }),
             py::kw_only(), py::arg("ended_early") = false, py::arg("trailing_bytes") = false,
             py::arg("cut_token") = false)
        .def_readonly("ended_early", &Findings::ended_early,
                      "The tokens ended (the stream's end or an end token) before the output was full.")
        .def_readonly("trailing_bytes", &Findings::trailing_bytes,
                      "Bytes were left after the output was full or after an end token.")
        .def_readonly("cut_token", &Findings::cut_token,
                      "A token was cut short by the stream's end or the output's.")
        .def_property_readonly("damaged", &Findings::damaged, "Whether anything was found.")
        .def("__bool__", &Findings::damaged)
        .def(py::self == py::self)
        .def("__hash__",
             [](const Findings& f) {
                 return static_cast<int>(f.ended_early) | static_cast<int>(f.trailing_bytes) << 1 |
                        static_cast<int>(f.cut_token) << 2;
             })
        .def("__repr__", [](const Findings& f) {
            const auto flag = [](bool b) { return b ? "True" : "False"; };
            return std::string("korvex.Findings(ended_early=") + flag(f.ended_early) +
                   ", trailing_bytes=" + flag(f.trailing_bytes) + ", cut_token=" + flag(f.cut_token) + ")";
        });
}
