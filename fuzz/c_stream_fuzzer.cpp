// The C interface's streaming contexts against its whole-buffer calls, with
// the input's pieces and the output's capacities chosen by the fuzzer, down
// to one byte: the compressor must write the bytes of korvex_compress, its
// file must stream back to the input, and any file, damaged or not, must
// stream to the bytes and findings of korvex_decompress.
//
// Input (9 header bytes, then the data):
//   byte 0      bit 0 the type; bit 1 a pledged size, else an unknown one;
//               bits 2-3 the pledge off by nothing, one byte more, one less,
//               or nothing; bits 4-5 the input: the data, or the data over
//               and over to 7 bytes past 256 KiB, to 300 or to 600 KiB,
//               past a stream's block, so that windows move; bit 6 a
//               decompressor's limit one byte below the file's size
//   bytes 1-4   the sizes of the input's pieces, used in turn: 1 + b * b * 4
//   bytes 5-8   the output's capacities, used in turn: 1 + b * b * 4
// The data, its header's size cut to 16 bits, is also the damaged file.
#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include <korvex/korvex.h>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Sizes used in turn, from one byte up to about 256 KiB.
class Sizes {
public:
    explicit Sizes(const std::uint8_t* bytes) {
        for (std::size_t i = 0; i < sizes_.size(); ++i) {
            sizes_[i] = 1 + std::size_t{bytes[i]} * bytes[i] * 4;
        }
    }
    std::size_t next() { return sizes_[turn_++ % sizes_.size()]; }

private:
    std::array<std::size_t, 4> sizes_{};
    std::size_t turn_ = 0;
};

void check(bool ok) {
    if (!ok) {
        __builtin_trap();
    }
}

// Output space of `size` bytes with guard bytes after it: a call writes
// only up to the capacity it is given, and says how much it wrote.
class Out {
public:
    std::uint8_t* space(std::size_t size) {
        buffer_.assign(size + guard, 0xA5);
        size_ = size;
        return buffer_.data();
    }
    void take(std::size_t written, Bytes& to) {
        check(written <= size_);
        for (std::size_t i = written; i < buffer_.size(); ++i) {
            check(buffer_[i] == 0xA5);
        }
        to.insert(to.end(), buffer_.begin(), buffer_.begin() + static_cast<long>(written));
    }

private:
    static constexpr std::size_t guard = 16;
    Bytes buffer_;
    std::size_t size_ = 0;
};

// Compresses `input` through a context; false where the context refused
// the input against its pledge, as it must where the pledge is wrong.
bool stream_compress(korvex_type type, const Bytes& input, std::uint64_t pledge, Sizes pieces, Sizes room,
                     Bytes& file) {
    korvex_cstream* s = nullptr;
    check(korvex_cstream_create(&s, type, pledge, 1) == KORVEX_OK);
    Out out;
    int rc = KORVEX_OK;
    for (std::size_t given = 0; given < input.size() && rc == KORVEX_OK;) {
        std::size_t n = std::min(pieces.next(), input.size() - given);
        const std::uint8_t* p = input.data() + given;
        do {
            std::size_t used = 0;
            std::size_t written = 0;
            const std::size_t capacity = room.next();
            rc = korvex_cstream_compress(s, p, n, &used, out.space(capacity), capacity, &written);
            check(used <= n);
            out.take(written, file);
            p += used;
            n -= used;
            given += used;
        } while (rc == KORVEX_MORE_OUTPUT);
        check(rc == KORVEX_ERROR_SIZE_MISMATCH || (rc == KORVEX_OK && n == 0));
    }
    while (rc == KORVEX_OK || rc == KORVEX_MORE_OUTPUT) {
        std::size_t written = 0;
        const std::size_t capacity = room.next();
        rc = korvex_cstream_end(s, out.space(capacity), capacity, &written);
        out.take(written, file);
        if (rc == KORVEX_OK) {
            break;
        }
    }
    if (rc == KORVEX_OK && pledge == KORVEX_SIZE_UNKNOWN) {
        check(file.size() >= KORVEX_HEADER_SIZE);
        check(korvex_cstream_header(s, file.data()) == KORVEX_OK);
    }
    korvex_cstream_free(s);
    check(rc == KORVEX_OK || rc == KORVEX_ERROR_SIZE_MISMATCH);
    return rc == KORVEX_OK;
}

// Decompresses `file` through a context: the return code, the output and
// the findings.
int stream_decompress(const Bytes& file, std::uint64_t limit, Sizes pieces, Sizes room, Bytes& output,
                      unsigned& findings) {
    korvex_dstream* d = nullptr;
    check(korvex_dstream_create(&d, limit) == KORVEX_OK);
    Out out;
    int rc = KORVEX_OK;
    // Past the stream's end the rest of the file goes in too: the context
    // takes none of it, and reports it as trailing bytes.
    for (std::size_t given = 0; given < file.size() && rc >= 0;) {
        std::size_t n = rc == KORVEX_STREAM_END ? file.size() - given
                                                : std::min(pieces.next(), file.size() - given);
        const std::uint8_t* p = file.data() + given;
        const bool ended = rc == KORVEX_STREAM_END;
        do {
            std::size_t used = 0;
            std::size_t written = 0;
            const std::size_t capacity = room.next();
            rc = korvex_dstream_decompress(d, p, n, &used, out.space(capacity), capacity, &written);
            check(used <= n && (rc >= 0 || (used == 0 && written == 0)));
            out.take(written, output);
            p += used;
            n -= used;
            given += used;
        } while (rc == KORVEX_MORE_OUTPUT);
        if (ended) {
            check(rc == KORVEX_STREAM_END && n == file.size() - given);
            break;
        }
        check(rc < 0 || rc == KORVEX_STREAM_END || n == 0);
    }
    while (rc >= 0) {
        std::size_t written = 0;
        const std::size_t capacity = room.next();
        rc = korvex_dstream_end(d, out.space(capacity), capacity, &written, &findings);
        out.take(written, output);
        if (rc == KORVEX_OK) {
            break;
        }
        check(rc == KORVEX_MORE_OUTPUT || rc < 0);
    }
    korvex_dstream_free(d);
    return rc;
}

// The whole-buffer decompress of `file`, into exactly the header's size.
int whole_decompress(const Bytes& file, Bytes& output, unsigned& findings) {
    std::uint32_t size = 0;
    if (korvex_uncompressed_size(file.data(), file.size(), &size) != KORVEX_OK) {
        return KORVEX_ERROR_NOT_KORVEX;
    }
    output.assign(size, 0);
    std::size_t written = 0;
    return korvex_decompress(file.data(), file.size(), output.data(), output.size(), &written, &findings);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    constexpr std::size_t header = 9;
    if (size < header) {
        return 0;
    }
    const std::uint8_t mode = data[0];
    const korvex_type type = (mode & 1) != 0 ? KORVEX_TYPE2 : KORVEX_TYPE1;
    const Sizes pieces(data + 1);
    const Sizes room(data + 5);
    const Bytes raw(data + header, data + size);

    Bytes input = raw;
    static constexpr std::size_t lengths[4] = {0, (std::size_t{256} << 10) + 7, std::size_t{300} << 10,
                                               std::size_t{600} << 10};
    if (const std::size_t length = lengths[(mode >> 4) & 3]; length != 0 && !raw.empty()) {
        // Each pass with one byte changed, so that the data is no period.
        for (std::uint8_t pass = 1; input.size() < length; ++pass) {
            input.insert(input.end(), raw.begin(), raw.end());
            input[input.size() - raw.size()] ^= pass;
        }
        input.resize(length);
    }

    Bytes expected(korvex_compress_bound(input.size()));
    std::size_t expected_size = 0;
    check(korvex_compress(type, input.data(), input.size(), expected.data(), expected.size(),
                          &expected_size) == KORVEX_OK);
    expected.resize(expected_size);

    const bool pledged = (mode & 2) != 0;
    const unsigned off = (mode >> 2) & 3;
    std::uint64_t pledge = KORVEX_SIZE_UNKNOWN;
    if (pledged) {
        pledge = input.size();
        pledge += off == 1 ? 1 : 0;
        pledge -= off == 2 && pledge > 0 ? 1 : 0;
    }
    Bytes file;
    const bool accepted = stream_compress(type, input, pledge, pieces, room, file);
    check(accepted == (!pledged || pledge == input.size()));
    if (!accepted) {
        return 0;
    }
    check(file == expected);

    Bytes restored;
    unsigned findings = 99;
    check(stream_decompress(file, KORVEX_SIZE_UNKNOWN, pieces, room, restored, findings) == KORVEX_OK);
    check(restored == input && findings == 0);

    // Any bytes as a file, with a size that a run can write.
    Bytes damaged = raw;
    if (damaged.size() >= 5) {
        damaged[3] = 0;
        damaged[4] = 0;
    }
    Bytes whole;
    unsigned whole_findings = 0;
    const int whole_rc = whole_decompress(damaged, whole, whole_findings);
    std::uint64_t limit = KORVEX_SIZE_UNKNOWN;
    if ((mode & 64) != 0 && whole_rc == KORVEX_OK && !whole.empty()) {
        limit = whole.size() - 1;
    }
    Bytes streamed;
    unsigned streamed_findings = 99;
    const int streamed_rc = stream_decompress(damaged, limit, pieces, room, streamed, streamed_findings);
    if (whole_rc != KORVEX_OK) {
        // Too short for a header, or of no known type.
        check(streamed_rc == KORVEX_ERROR_NOT_KORVEX && streamed.empty());
    } else if (limit != KORVEX_SIZE_UNKNOWN) {
        check(streamed_rc == KORVEX_ERROR_DST_TOO_SMALL && streamed.empty());
    } else {
        check(streamed_rc == KORVEX_OK && streamed == whole && streamed_findings == whole_findings);
    }
    return 0;
}
