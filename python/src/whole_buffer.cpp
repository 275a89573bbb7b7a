// The whole-buffer calls: compress, decompress, check and the header's
// size, over any contiguous buffer, with the GIL released while the codec
// runs, so that Python threads compress in parallel.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "common.h"

namespace korvex_python {

namespace {

py::bytes compress(const py::buffer& data, const py::object& type_object, const py::object& threads_object) {
    const int type = type_argument(type_object);
    const unsigned threads = threads_argument(threads_object);
    const InputView view(data);
    const std::span<const std::uint8_t> input = view.bytes();
    if (input.size() > KORVEX_MAX_INPUT_SIZE) {
        throw py::value_error(input_too_large);
    }
    const std::size_t bound = korvex_compress_bound(input.size());
    py::bytes file = new_bytes(bound);
    std::size_t file_size = 0;
    int rc = KORVEX_OK;
    {
        const py::gil_scoped_release unlocked;
        rc = korvex_compress_threads(static_cast<korvex_type>(type), input.data(), input.size(),
                                     bytes_data(file), bound, &file_size, threads);
    }
    if (rc != KORVEX_OK) {
        raise_error(rc);
    }
    shrink_bytes(file, file_size);
    return file;
}

// Output a strict decompress() allocates before it knows the file is whole.
constexpr std::uint32_t strict_unchecked_size = std::uint32_t{1} << 20;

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
        raise_output_limit(size, static_cast<std::uint64_t>(*max_output));
    }
    // A strict call holds no more than a small fixed amount before it knows
    // the file is whole: a damaged header may claim up to 4 GiB for a few
    // bytes of stream. Past that amount it checks first, in fixed memory.
    if (strict && size > strict_unchecked_size) {
        const Findings found = check(data);
        if (found.damaged()) {
            raise_damaged(found.bits());
        }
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

}  // namespace

Findings check(const py::buffer& data) {
    const InputView view(data);
    const std::span<const std::uint8_t> input = view.bytes();
    checked_size(input);
    unsigned findings = 0;
    int rc = KORVEX_OK;
    {
        const py::gil_scoped_release unlocked;
        rc = korvex_check(input.data(), input.size(), &findings);
    }
    if (rc == KORVEX_ERROR_NOT_KORVEX) {
        // Only a header changed by another thread since it was read.
        throw py::value_error("the korvex file changed during the call");
    }
    if (rc != KORVEX_OK) {
        raise_error(rc);
    }
    return Findings::of(findings);
}

void add_whole_buffer_calls(py::module_& m) {
    m.def("compress", &compress, py::arg("data"), py::arg("type") = 1, py::kw_only(), py::arg("threads") = 1,
          "Compresses the bytes of `data` (any C-contiguous buffer) into a whole korvex file of "
          "`type` 1 or 2, on up to `threads` threads (0: as many as the process may run; never "
          "more than the CPUs it may use); every count gives the same bytes.");
    m.def("decompress", &decompress, py::arg("data"), py::kw_only(), py::arg("strict") = false,
          py::arg("max_output") = py::none(),
          "Restores the bytes of the korvex file `data`. A damaged stream decodes as the korvex "
          "tool decodes it, unless `strict` is set: then it raises DamagedError, having held no "
          "more than a MB before it knew the file whole. A header that claims more than `max_output` "
          "raises OutputLimitError before any memory is taken.");
    m.def("uncompressed_size", &uncompressed_size, py::arg("data"),
          "The uncompressed size that the header of the korvex file `data` claims.");
    m.def("compress_bound", &compress_bound, py::arg("n"),
          "The largest korvex file that compress() can make of `n` input bytes.");

    m.def("check", &check, py::arg("data"),
          "The Findings of a strict decode of the korvex file `data` (any buffer), found by reading "
          "its tokens alone, in no memory of its own whatever its size. Sees a file cut short, bytes left "
          "over and "
          "broken tokens; never changed bytes, since the format has no checksum. Raises "
          "NotKorvexError for data that is no korvex file.");
}

}  // namespace korvex_python
