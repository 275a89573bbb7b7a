// What the executable does when INFILE or memory fails it: one message
// naming the file, status 0, no OUTFILE; and the inputs it must take: files
// that claim a size they do not have, the largest size the header holds,
// and large files in little memory.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "tests/failure_util.h"
#include "tests/test_util.h"

namespace korvex::test {
namespace {

namespace fs = std::filesystem;

Outcome run_with_memory(const std::vector<std::string>& args, const fs::path& cwd, rlim_t limit) {
    Launch l(args, cwd);
    l.address_space = limit;
    return launch(l);
}

TEST(InputFailure, ReportsTheFile) {
    TempDir dir;
    fs::create_directory(dir / "folder");
    fs::create_symlink("folder", dir / "to_folder");
    // Opens fine, then fails at the first read (address 0 is never mapped).
    for (const std::string infile : {"folder", "to_folder", "missing", "/proc/self/mem"}) {
        for (const char* option : {"-c", "-d"}) {
            const Outcome r = run({option, infile, "out"}, dir.path());
            EXPECT_EQ(r.text(), "Error: Couldn't read file '" + infile + "'!\n");
            EXPECT_EQ(r.status, 0);
            EXPECT_FALSE(fs::exists(dir / "out"));
        }
    }
}

// Sizes of 4 GiB and more are refused from the size alone: even with little
// memory the message is the size one, not the memory one.
TEST(TooLarge, SparseInputRefusedBeforeAllocating) {
    TempDir dir;
    for (const std::uint64_t size : {std::uint64_t{1} << 32, (std::uint64_t{5} << 30) + 3}) {
        {
            const int fd = ::open((dir / "big").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ASSERT_GE(fd, 0);
            const bool sized = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
            ::close(fd);
            if (!sized) {
                GTEST_SKIP() << "no sparse file of " << size << " bytes here";
            }
        }
        for (const char* option : {"-c", "-c2"}) {
            const Outcome r = run_with_memory({option, "big", "out"}, dir.path(),
                                              can_limit_memory ? 256 * mib : RLIM_INFINITY);
            EXPECT_EQ(r.text(), "Error: File 'big' is too large: korvex handles files of less than 4 GiB!\n");
            EXPECT_EQ(r.status, 0);
            EXPECT_FALSE(fs::exists(dir / "out"));
        }
    }
}

// The largest size the header can hold is not too large: held whole, as in
// place it must be, a sparse file of that size gets the memory message.
TEST(TooLarge, LargestSizeIsNotTooLarge) {
    if (!can_limit_memory) {
        GTEST_SKIP() << "an address-space limit cannot work under AddressSanitizer";
    }
    TempDir dir;
    const off_t size = 0xFFFFFFFF;  // the most the header's size field holds
    {
        const int fd = ::open((dir / "big").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        const bool sized = ::ftruncate(fd, size) == 0;
        ::close(fd);
        if (!sized) {
            GTEST_SKIP() << "no sparse file of " << size << " bytes here";
        }
    }
    for (const char* option : {"-c", "-c2"}) {
        const Outcome r = run_with_memory({option, "big", "big"}, dir.path(), 256 * mib);
        EXPECT_EQ(r.text(), "Error: Not enough memory!\n") << option;
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(fs::file_size(dir / "big"), static_cast<std::uintmax_t>(size));
    }
}

// Where a buffer cannot be had: INFILE must be held whole when a pipe must
// get the header before INFILE's length is known, and when OUTFILE is INFILE
// itself. The file is then left as it was.
TEST(MemoryLimit, ReportedNotCrashed) {
    if (!can_limit_memory) {
        GTEST_SKIP() << "an address-space limit cannot work under AddressSanitizer";
    }
    TempDir dir;
    Launch piped({"-c", "/dev/stdin", "/dev/stdout"}, dir.path());
    piped.stdin_data = Bytes(std::size_t{160} << 20, 'x');
    piped.address_space = 64 * mib;
    const Outcome pipe = launch(piped);
    EXPECT_EQ(pipe.text(), "");
    EXPECT_EQ(pipe.error_text(), "Error: Not enough memory!\n");
    EXPECT_EQ(pipe.status, 0);

    // A header that claims 16 bytes, a literal token of 16 and a stream far
    // longer than memory.
    const Bytes big = concat({bytes({1, 0x10, 0, 0, 0, 0x10}), random_bytes(std::size_t{100} << 20, 256, 3)});
    write_file(dir / "f", big);
    for (const char* option : {"-c", "-c2", "-d"}) {
        const Outcome r = run_with_memory({option, "f", "f"}, dir.path(), 48 * mib);
        EXPECT_EQ(r.text(), "Error: Not enough memory!\n") << option;
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(read_file(dir / "f"), big);
        EXPECT_EQ(entries(dir.path()), std::set<std::string>{"f"});
    }
    // Into another file it costs a block: decoding stops where the output is full.
    const Outcome r = run_with_memory({"-d", "f", "out"}, dir.path(), 16 * mib);
    EXPECT_EQ(r.status, 1) << r.text();
    EXPECT_EQ(read_file(dir / "out"), Bytes(big.begin() + 6, big.begin() + 6 + 0x10));
}

// A file many blocks long goes through in a few megabytes of address space,
// with the bytes of a run without a limit.
TEST(MemoryLimit, LargeFileInLittleMemory) {
    if (!can_limit_memory) {
        GTEST_SKIP() << "an address-space limit cannot work under AddressSanitizer";
    }
    TempDir dir;
    Bytes data;
    const std::vector<std::filesystem::path> corpus = corpus_files();
    for (std::uint64_t seed = 0; data.size() < (std::size_t{40} << 20); ++seed) {
        data = concat({data, random_bytes(300000, 8, seed), repeat(static_cast<std::uint8_t>(seed), 70000)});
        if (!corpus.empty()) {
            data = concat({data, *read_file(corpus[seed % corpus.size()])});
        }
    }
    write_file(dir / "in", data);
    for (const char* option : {"-c", "-c2"}) {
        ASSERT_EQ(run({option, "in", "ref"}, dir.path()).status, 1);
        const Outcome packed = run_with_memory({option, "in", "packed"}, dir.path(), 16 * mib);
        EXPECT_EQ(packed.text(), "");
        EXPECT_EQ(packed.status, 1);
        EXPECT_EQ(read_file(dir / "packed"), read_file(dir / "ref")) << option;
        const Outcome restored = run_with_memory({"-d", "packed", "out"}, dir.path(), 16 * mib);
        EXPECT_EQ(restored.text(), "");
        EXPECT_EQ(restored.status, 1);
        EXPECT_EQ(read_file(dir / "out"), data) << option;
    }
}

// Files that claim a size they do not have are read to their end.
TEST(InputFailure, ProcFilesAreReadToTheirEnd) {
    TempDir dir;
    const struct {
        std::string infile;
        std::string expected_part;
    } cases[] = {
        {"/proc/self/environ", std::string("KORVEX_PROBE=found") + '\0'},
        {"/proc/self/cmdline",
         korvex_exe() + '\0' + "-c2" + '\0' + "/proc/self/cmdline" + '\0' + "out" + '\0'},
    };
    for (const auto& c : cases) {
        Launch l({c.infile == "/proc/self/cmdline" ? "-c2" : "-c", c.infile, "out"}, dir.path());
        l.env = {{"KORVEX_PROBE", "found"}};
        const Outcome r = launch(l);
        ASSERT_EQ(r.status, 1) << r.text();
        ASSERT_EQ(run({"-d", "out", "restored"}, dir.path()).status, 1);
        const std::string restored = text_of(dir / "restored");
        if (c.infile == "/proc/self/cmdline") {
            EXPECT_EQ(restored, c.expected_part);
        } else {
            EXPECT_NE(restored.find(c.expected_part), std::string::npos) << c.infile;
        }
    }
}

// -d tells a file that is not compressed from its first byte, without
// reading on: /dev/zero would fill any memory.
TEST(InputFailure, WrongTypeSeenBeforeTheRestIsRead) {
    TempDir dir;
    Launch l({"-d", "/dev/zero", "out"}, dir.path());
    l.address_space = can_limit_memory ? 256 * mib : RLIM_INFINITY;
    const Outcome r = launch(l);
    EXPECT_EQ(r.text(), "Error: File not compressed or unknown compression type!\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(fs::exists(dir / "out"));
}

// INFILE that changes size while it is read. A header that can be rewritten
// says what was read; one already passed on (a pipe) says the size INFILE had
// when opened, and no more is read: only a file cut below it fails.
TEST(Resize, InfileChangesSizeWhileRead) {
    if (!have_interposer()) {
        GTEST_SKIP() << "the interposer is built and loaded only without sanitizers";
    }
    const Bytes data = random_bytes(400000, 16, 31);
    const Bytes cut(data.begin(), data.begin() + 100000);
    const Bytes grown = concat({data, Bytes(100000, 0)});
    // Read 1 fills the first window, which does not hold the whole input;
    // read 2 starts the second. Both come after INFILE's size was taken.
    const struct {
        std::string outfile;
        long at;
        long size;
        bool fails;
        Bytes expected;
    } cases[] = {
        {"/dev/stdout", 1, 500000, false, compressed(data)},
        {"/dev/stdout", 2, 500000, false, compressed(data)},
        {"/dev/stdout", 2, 100000, true, {}},
        // The first window then holds all there is, and the header says so.
        {"/dev/stdout", 1, 100000, false, compressed(cut)},
        {"out", 1, 100000, false, compressed(cut)},
        {"out", 1, 500000, false, compressed(grown)},
        {"out", 2, 500000, false, compressed(grown)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.outfile + " with INFILE set to " + std::to_string(c.size) + " bytes at read " +
                     std::to_string(c.at));
        TempDir dir;
        write_file(dir / "in", data);
        Launch l({"-c", "in", c.outfile}, dir.path());
        l.env = fault_env("", c.at, "resize", {{"KORVEX_FAULT_SIZE", std::to_string(c.size)}});
        const Outcome r = launch(l);
        if (c.at == 1 || c.outfile == "out") {
            ASSERT_EQ(fs::file_size(dir / "in"), static_cast<std::uintmax_t>(c.size));
        }
        if (c.fails) {
            EXPECT_EQ(r.error_text(), "Error: Couldn't read file 'in'!\n");
            EXPECT_EQ(r.status, 0);
            continue;
        }
        EXPECT_EQ(r.status, 1) << r.error_text() << r.text().substr(0, 60);
        EXPECT_TRUE((c.outfile == "out" ? read_file(dir / "out").value_or(Bytes{}) : r.output) == c.expected);
    }
}

}  // namespace
}  // namespace korvex::test
