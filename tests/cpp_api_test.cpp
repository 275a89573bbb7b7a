// The C++ interface over the shared library: results instead of exceptions,
// the owned workspace and the checked decompress.
#include <gtest/gtest.h>

#include <korvex/korvex.hpp>

#include "tests/test_util.h"

namespace {

using korvex::test::Bytes;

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

        const std::span<const std::uint8_t> cut(compressed.file.data(), compressed.file.size() / 5);
        const korvex::Decompressed partial = korvex::decompress(cut);
        ASSERT_TRUE(partial);
        EXPECT_TRUE(partial.findings & korvex::ended_early);
        EXPECT_EQ(partial.data.size(), input.size());
    }
}

TEST(CppInterface, WorkspaceVariantTakesExactlyTheFile) {
    const Bytes input = korvex::test::random_bytes(5000, 3, 11);
    std::optional<korvex::Workspace> workspace = korvex::Workspace::create();
    ASSERT_TRUE(workspace);
    const korvex::Compressed reference = korvex::compress(korvex::CompressionType::type2, input);
    ASSERT_TRUE(reference);

    Bytes file(reference.file.size());
    const korvex::Written written = korvex::compress(korvex::CompressionType::type2, input, file, *workspace);
    ASSERT_TRUE(written);
    EXPECT_EQ(written.size, file.size());
    EXPECT_EQ(file, reference.file);

    Bytes small(reference.file.size() - 1);
    EXPECT_EQ(korvex::compress(korvex::CompressionType::type2, input, small, *workspace).error,
              korvex::Error::dst_too_small);
}

TEST(CppInterface, ErrorsComeBackInTheResult) {
    EXPECT_EQ(korvex::decompress(Bytes{1, 2, 3}).error, korvex::Error::not_korvex);
    EXPECT_FALSE(korvex::uncompressed_size(Bytes{9, 0, 0, 0, 0}));
    Bytes out(3);
    EXPECT_EQ(korvex::decompress(Bytes{1, 4, 0, 0, 0}, out).error, korvex::Error::dst_too_small);
    EXPECT_STREQ(korvex::error_name(korvex::Error::no_memory), "KORVEX_ERROR_NO_MEMORY");
}

}  // namespace
