// The C++ interface over the shared library: results instead of exceptions,
// the owned workspace, the checked decompress, byte ranges of every kind and
// the owned streaming contexts.
#include <gtest/gtest.h>

#include <korvex/korvex.hpp>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tests/test_util.h"

namespace {

using korvex::test::Bytes;

// Each type goes out and back through the whole-buffer calls, with ASSERT on the result objects so
// that a failed call stops the test before its data is read.
TEST(CppInterface, RoundTripsAndReportsACutFile) {
    const Bytes input = korvex::test::random_bytes(20000, 6, 7);
    for (const auto type : {korvex::CompressionType::type1, korvex::CompressionType::type2}) {
        const korvex::Compressed compressed = korvex::compress(type, input);
        ASSERT_TRUE(compressed) << korvex::error_name(compressed.error);
        EXPECT_LE(compressed.file.size(), korvex::compress_bound(input.size()));
        EXPECT_EQ(korvex::uncompressed_size(compressed.file), input.size());

        const korvex::Decompressed restored = korvex::decompress(compressed.file);
        ASSERT_TRUE(restored);
        EXPECT_EQ(restored.findings, 0u);
        EXPECT_EQ(restored.data, input);

        // A fifth of the file still holds the header, so the declared size is known although most
        // of the stream is gone. Decompression counts as a success here: the loss shows in
        // findings as ended_early, and data keeps its full declared length of 20000 bytes.
        const std::span<const std::uint8_t> cut(compressed.file.data(), compressed.file.size() / 5);
        const korvex::Decompressed partial = korvex::decompress(cut);
        ASSERT_TRUE(partial);
        EXPECT_TRUE(partial.findings & korvex::ended_early);
        EXPECT_EQ(partial.data.size(), input.size());
    }
}

// The thread count must not leak into the file. The input is 1.3 million bytes, its first part
// drawn from 5 byte values and the rest from 200, so both easy and hard data are covered.
TEST(CppInterface, ThreadsGiveTheBytesOfOne) {
    const Bytes input = korvex::test::concat(
        {korvex::test::random_bytes(900000, 5, 3), korvex::test::random_bytes(400000, 200, 4)});
    for (const auto type : {korvex::CompressionType::type1, korvex::CompressionType::type2}) {
        const korvex::Compressed one = korvex::compress(type, input);
        ASSERT_TRUE(one);
        // Zero is passed as well, and has to give the same file as the call without a thread
        // count.
        for (const unsigned threads : {0U, 2U, 3U, 8U}) {
            const korvex::Compressed many = korvex::compress(type, input, threads);
            ASSERT_TRUE(many) << korvex::error_name(many.error);
            EXPECT_EQ(many.file, one.file) << threads << " threads";
        }
    }
}

TEST(CppInterface, WorkspaceVariantTakesExactlyTheFile) {
    const Bytes input = korvex::test::random_bytes(5000, 3, 11);
    std::optional<korvex::Workspace> workspace = korvex::Workspace::create();
    ASSERT_TRUE(workspace);
    const korvex::Compressed reference = korvex::compress(korvex::CompressionType::type2, input);
    ASSERT_TRUE(reference);

    // The output has exactly the finished file's size, taken from the reference, and not the size
    // compress_bound would give. Success here shows that the caller needs no spare room.
    Bytes file(reference.file.size());
    const korvex::Written written = korvex::compress(korvex::CompressionType::type2, input, file, *workspace);
    ASSERT_TRUE(written);
    EXPECT_EQ(written.size, file.size());
    EXPECT_EQ(file, reference.file);

    // One byte less must fail with dst_too_small. The same workspace is used again after the
    // successful call.
    Bytes small(reference.file.size() - 1);
    EXPECT_EQ(korvex::compress(korvex::CompressionType::type2, input, small, *workspace).error,
              korvex::Error::dst_too_small);
}

TEST(CppInterface, ErrorsComeBackInTheResult) {
    EXPECT_EQ(korvex::decompress(Bytes{1, 2, 3}).error, korvex::Error::not_korvex);
    EXPECT_FALSE(korvex::uncompressed_size(Bytes{9, 0, 0, 0, 0}));
    Bytes out(3);
    // The header declares 4 bytes, low byte first, and the output has room for 3. No stream
    // follows the header, yet the error reported is the one about the output's size.
    EXPECT_EQ(korvex::decompress(Bytes{1, 4, 0, 0, 0}, out).error, korvex::Error::dst_too_small);
    EXPECT_STREQ(korvex::error_name(korvex::Error::no_memory), "KORVEX_ERROR_NO_MEMORY");
}

// Every kind of byte range goes in, and any writable one takes output: the
// same bytes as from a vector of std::uint8_t.
TEST(CppInterface, TakesAnyContiguousRangeOfBytes) {
    const Bytes input = korvex::test::random_bytes(3000, 4, 9);
    const std::string text(input.begin(), input.end());
    const std::vector<char> chars(input.begin(), input.end());
    // This is a view of input, not a copy, so input has to stay alive and unchanged while it is
    // used.
    const std::span<const std::byte> span = std::as_bytes(std::span(input));
    const auto type = korvex::CompressionType::type1;
    const korvex::Compressed reference = korvex::compress(type, input);
    ASSERT_TRUE(reference);
    EXPECT_EQ(korvex::compress(type, text).file, reference.file);
    EXPECT_EQ(korvex::compress(type, std::string_view(text)).file, reference.file);
    EXPECT_EQ(korvex::compress(type, chars).file, reference.file);
    EXPECT_EQ(korvex::compress(type, span, 2).file, reference.file);
    EXPECT_EQ(korvex::uncompressed_size(std::string(reference.file.begin(), reference.file.end())), 3000u);

    // The string gets its full length beforehand, because decompress fills the range it is given
    // and reports the count in size.
    std::string restored(input.size(), '\0');
    const korvex::Written written = korvex::decompress(std::as_bytes(std::span(reference.file)), restored);
    EXPECT_TRUE(written && written.size == input.size() && restored == text);
    std::vector<std::byte> file(reference.file.size());
    std::optional<korvex::Workspace> workspace = korvex::Workspace::create();
    ASSERT_TRUE(workspace);
    EXPECT_EQ(korvex::compress(type, text, std::span(file), *workspace).size, reference.file.size());
    // The two vectors have different element types, so their bytes are compared with memcmp
    // instead of ==.
    EXPECT_EQ(std::memcmp(file.data(), reference.file.data(), file.size()), 0);
    // A string literal would bring its NUL along: only a view of it is taken.
    static_assert(!std::is_convertible_v<const char(&)[4], korvex::ByteView>);
    static_assert(!std::is_convertible_v<const std::string&, korvex::MutableByteView>);
}

// Streams through the owning wrappers, in pieces of a few sizes and into
// small outputs, give the bytes of the whole-buffer calls; a moved stream
// goes on where it was.
TEST(CppInterface, StreamsGiveTheWholeBufferBytes) {
    // The 100000 zeros in the middle are more than the 65535 bytes one long fill can cover, and
    // 900000 bytes in all make many pieces: 220 of 4095 bytes, the last one 3195 long.
    const Bytes input = korvex::test::concat({korvex::test::random_bytes(500000, 5, 3), Bytes(100000, 0),
                                              korvex::test::random_bytes(300000, 200, 4)});
    const korvex::Compressed whole = korvex::compress(korvex::CompressionType::type2, input);
    ASSERT_TRUE(whole);
    for (const std::size_t piece : {std::size_t{4095}, std::size_t{65536}}) {
        korvex::CompressStream first(korvex::CompressionType::type2);
        ASSERT_TRUE(first) << korvex::error_name(first.error());
        // No header can be had before the stream has ended; the same call gives one after the end
        // loop below.
        EXPECT_FALSE(first.header());
        korvex::CompressStream s = std::move(first);
        std::vector<char> file;
        std::vector<char> out(1000);
        for (std::size_t at = 0; at < input.size(); at += piece) {
            korvex::ByteView in = std::span(input).subspan(at, std::min(piece, input.size() - at));
            // With 1000 bytes of output, one piece may take several calls. Each pass saves the
            // written bytes before out is reused and drops the consumed input. The loop leaves on
            // more_output alone, so it relies on the piece being used up by then; otherwise the
            // rest would be lost and the comparison below would fail.
            for (;;) {
                const korvex::StreamStep step = s.compress(in, out);
                ASSERT_TRUE(step) << korvex::error_name(step.error);
                file.insert(file.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(step.written));
                in = in.subspan(step.consumed);
                if (!step.more_output) {
                    break;
                }
            }
        }
        // The step starts with more_output set so that end runs at least once, then again until
        // nothing is pending.
        for (korvex::StreamStep step{.more_output = true}; step.more_output;) {
            step = s.end(out);
            ASSERT_TRUE(step) << korvex::error_name(step.error);
            file.insert(file.end(), out.begin(), out.begin() + static_cast<std::ptrdiff_t>(step.written));
        }
        const std::optional<std::array<std::uint8_t, korvex::header_size>> header = s.header();
        ASSERT_TRUE(header);
        // The header is copied over the first bytes, not inserted: the streamed output already
        // keeps header_size bytes for it at the front.
        std::copy(header->begin(), header->end(), file.begin());
        // Sizes are compared first, so memcmp can't read past the shorter buffer.
        EXPECT_TRUE(file.size() == whole.file.size() &&
                    std::memcmp(file.data(), whole.file.data(), file.size()) == 0)
            << piece;

        korvex::DecompressStream d;
        ASSERT_TRUE(d);
        std::string restored;
        std::string room(777, '\0');
        korvex::ByteView in = std::string_view(file.data(), file.size() - 1);  // the last byte cut off
        for (;;) {
            const korvex::StreamStep step = d.decompress(in, room);
            ASSERT_TRUE(step) << korvex::error_name(step.error);
            restored.append(room, 0, step.written);
            in = in.subspan(step.consumed);
            // Both conditions are needed: output may still be pending once the input is used up,
            // and input may remain when no output is pending.
            if (!step.more_output && in.empty()) {
                break;
            }
        }
        korvex::StreamStep last;
        do {
            // The last step is kept because its findings are compared with those of the
            // whole-buffer call on the same cut file.
            last = d.end(room);
            restored.append(room, 0, last.written);
        } while (last.more_output);
        Bytes cut(whole.file.begin(), whole.file.end() - 1);
        const korvex::Decompressed expected = korvex::decompress(cut);
        EXPECT_TRUE(last && last.findings == expected.findings && last.findings != 0);
        EXPECT_TRUE(restored.size() == expected.data.size() &&
                    std::memcmp(restored.data(), expected.data.data(), restored.size()) == 0);
    }
}

TEST(CppInterface, StreamErrorsComeBackInTheSteps) {
    // The stream is promised 10 bytes and then given 11. The step fails with size_mismatch, and
    // end reports the same error afterwards.
    korvex::CompressStream s(korvex::CompressionType::type1, 10);
    std::vector<std::uint8_t> out(64);
    EXPECT_EQ(s.compress(std::string_view("eleven byte"), out).error, korvex::Error::size_mismatch);
    EXPECT_EQ(s.end(out).error, korvex::Error::size_mismatch);
    // A constructor has no result to return, so an invalid type is reported through the object's
    // own bool test and error().
    const korvex::CompressStream bad(static_cast<korvex::CompressionType>(3));
    EXPECT_FALSE(bad);
    EXPECT_EQ(bad.error(), korvex::Error::bad_argument);
    // The limit is 4 and the header declares 5. Since out has 64 bytes, it is the limit that
    // causes the error, not the buffer.
    korvex::DecompressStream limited(4);
    EXPECT_EQ(limited.decompress(Bytes{1, 5, 0, 0, 0}, out).error, korvex::Error::dst_too_small);
    static_assert(!std::is_copy_constructible_v<korvex::CompressStream>);
    static_assert(std::is_nothrow_move_constructible_v<korvex::DecompressStream>);
}

}  // namespace
