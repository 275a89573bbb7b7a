// OUTFILE and INFILE that are not regular files: pipes, devices and open
// descriptors are read and written where they stand, and messages go to
// standard error where standard output carries OUTFILE.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "tests/failure_util.h"
#include "tests/test_util.h"

namespace korvex::test {
namespace {

namespace fs = std::filesystem;

Outcome run_with_input(const std::vector<std::string>& args, const fs::path& cwd, const Bytes& input) {
    Launch l(args, cwd);
    l.stdin_data = input;
    return launch(l);
}

// Devices and pipes take the data directly and stay what they are.
TEST(NonRegularOutput, WrittenDirectly) {
    TempDir dir;
    write_file(dir / "a", plain);
    ASSERT_EQ(run({"-c", "a", "ref"}, dir.path()).status, 1);

    const Outcome null = run({"-c", "a", "/dev/null"}, dir.path());
    EXPECT_EQ(null.text(), "");
    EXPECT_EQ(null.status, 1);
    EXPECT_TRUE(S_ISCHR(mode_of("/dev/null")));

    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const pid_t reader = spawn([&] {
        const int fd = ::open((dir / "fifo").c_str(), O_RDONLY);
        write_file(dir / "received", read_all(fd));
    });
    const Outcome fifo = run({"-c", "a", "fifo"}, dir.path());
    wait_for(reader);
    EXPECT_EQ(fifo.status, 1) << fifo.text();
    EXPECT_TRUE(S_ISFIFO(mode_of(dir / "fifo")));
    EXPECT_EQ(read_file(dir / "received"), read_file(dir / "ref"));
}

// korvex -c /dev/stdin /dev/stdout in a pipeline, with more input than the
// first read buffer holds, and back again.
TEST(Pipes, StandardInputAndOutput) {
    TempDir dir;
    const Bytes data = concat({random_bytes(200000, 16, 5), repeat(9, 70000), random_bytes(30000, 256, 6)});
    write_file(dir / "in", data);
    for (const char* option : {"-c", "-c2"}) {
        ASSERT_EQ(run({option, "in", "ref"}, dir.path()).status, 1);
        const Outcome packed = run_with_input({option, "/dev/stdin", "/dev/stdout"}, dir.path(), data);
        EXPECT_EQ(packed.status, 1);
        EXPECT_EQ(packed.output, read_file(dir / "ref")) << option;
        const Outcome restored =
            run_with_input({"-d", "/dev/stdin", "/dev/stdout"}, dir.path(), packed.output);
        EXPECT_EQ(restored.status, 1);
        EXPECT_EQ(restored.output, data) << option;
    }
    // An empty pipe is an empty input, not a failure.
    const Outcome empty = run_with_input({"-c", "/dev/stdin", "out"}, dir.path(), Bytes{});
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(hex(*read_file(dir / "out")), "01 00 00 00 00");
}

// Several blocks through a pipe each way: a header written before a pipe's
// length is known is rewritten at the end, a pipe as OUTFILE gets the header
// right before the length is known or INFILE is held whole first.
TEST(Pipes, ManyBlocksEachWay) {
    TempDir dir;
    Bytes data;
    for (std::uint64_t seed = 0; data.size() < (std::size_t{3} << 20); ++seed) {
        data = concat({data, random_bytes(150000, static_cast<unsigned>(4 + seed % 200), seed),
                       repeat(0x5A, seed * 9000)});
    }
    write_file(dir / "in", data);
    const struct {
        std::string infile;
        std::string outfile;
    } ways[] = {{"/dev/stdin", "out"}, {"in", "/dev/stdout"}, {"/dev/stdin", "/dev/stdout"}};
    for (const char* option : {"-c", "-c2"}) {
        ASSERT_EQ(run({option, "in", "ref"}, dir.path()).status, 1);
        const Bytes ref = *read_file(dir / "ref");
        for (const auto& way : ways) {
            for (const bool compress : {true, false}) {
                const Bytes& input = compress ? data : ref;
                const Bytes& expected = compress ? ref : data;
                write_file(dir / "in", input);
                fs::remove(dir / "out");
                const Outcome r =
                    run_with_input({compress ? option : "-d", way.infile, way.outfile}, dir.path(), input);
                EXPECT_EQ(r.status, 1) << r.text();
                const Bytes got = way.outfile == "out" ? read_file(dir / "out").value_or(Bytes{}) : r.output;
                EXPECT_EQ(got, expected)
                    << option << (compress ? "" : " -d") << " " << way.infile << " " << way.outfile;
            }
        }
        write_file(dir / "in", data);
    }
}

// A stream shorter than its header's size, through a pipe that needs many
// reads: the missing tail is zeros.
TEST(Pipes, ShortStreamGetsZeroTail) {
    TempDir dir;
    const Bytes data = random_bytes(100000, 256, 11);
    Bytes packed = compressed(data);
    ASSERT_GT(packed.size(), std::size_t{65536});
    const std::uint32_t claimed = 150000;
    for (unsigned i = 0; i < 4; ++i) {
        packed[1 + i] = static_cast<std::uint8_t>(claimed >> (8 * i));
    }
    const Outcome r = run_with_input({"-d", "/dev/stdin", "out"}, dir.path(), packed);
    ASSERT_EQ(r.status, 1) << r.text();
    EXPECT_EQ(read_file(dir / "out"), concat({data, repeat(0, claimed - data.size())}));
}

// From a pipe, the header goes out before the size is known: a placeholder
// that no reader accepts, replaced at the end by the real header, whose type
// is the stream's. A pipe of many windows, on one thread and on two, gives
// the bytes of the same file compressed by name; a run killed before the end
// leaves a file that -d refuses rather than restore as an empty one.
TEST(Pipes, HeaderOfUnknownSizeFinishedOrRefused) {
    if (::sysconf(_SC_NPROCESSORS_ONLN) < 2) {
        GTEST_SKIP() << "two threads need two CPUs";
    }
    TempDir dir;
    Bytes data;
    for (std::uint64_t seed = 0; data.size() < (std::size_t{6} << 20); ++seed) {
        data = concat({data, random_bytes(200000, static_cast<unsigned>(3 + seed % 100), seed + 40),
                       repeat(static_cast<std::uint8_t>(seed), 5000)});
    }
    write_file(dir / "in", data);
    const std::string unknown = "Error: File not compressed or unknown compression type!\n";
    for (const char* option : {"-c", "-c2"}) {
        SCOPED_TRACE(option);
        ASSERT_EQ(run({option, "in", "ref"}, dir.path()).status, 1);
        for (const int cpus : {1, 2}) {
            fs::remove(dir / "out");
            Launch l({option, "/dev/stdin", "out"}, dir.path());
            l.stdin_data = data;
            l.before_exec = on_cpus(cpus);
            const Outcome r = launch(l);
            EXPECT_EQ(r.status, 1) << cpus << " CPUs: " << r.text();
            EXPECT_TRUE(read_file(dir / "out") == read_file(dir / "ref")) << cpus << " CPUs";
        }
        if (!have_interposer()) {
            continue;
        }
        // Killed as it writes the second block, past the first: the named
        // new file stays behind, as only SIGKILL can leave it.
        TempDir run_dir;
        Launch l({option, "/dev/stdin", "out"}, run_dir.path());
        l.stdin_data = data;
        l.before_exec = on_cpus(1);
        l.env =
            fault_env("write", 2, "signal",
                      {{"KORVEX_FAULT_SIGNAL", std::to_string(SIGKILL)}, {"KORVEX_FAULT_NO_TMPFILE", "1"}});
        EXPECT_EQ(launch(l).signal, SIGKILL);
        const std::set<std::string> left = entries(run_dir.path());
        ASSERT_EQ(left.size(), 1u);
        const std::string unfinished = *left.begin();
        ASSERT_TRUE(unfinished.starts_with(".korvex-")) << unfinished;
        const Bytes head = read_file(run_dir / unfinished).value_or(Bytes{});
        ASSERT_GT(head.size(), std::size_t{65536});
        EXPECT_EQ(hex(Bytes(head.begin(), head.begin() + 5)), "00 00 00 00 00");
        const Outcome d = run({"-d", unfinished, "restored"}, run_dir.path());
        EXPECT_EQ(d.text(), unknown);
        EXPECT_EQ(d.status, 0);
        EXPECT_FALSE(fs::exists(run_dir / "restored"));
    }
}

// OUTFILE naming one of korvex's descriptors gets the data through it, where
// it stands, as `korvex -c in /dev/stdout >> log` must: nothing truncated,
// renamed or created.
TEST(DescriptorOutput, WrittenWhereItStands) {
    TempDir dir;
    write_file(dir / "a", plain);
    const Bytes ref = compressed(plain);
    fs::create_symlink("/dev/stdout", dir / "to_stdout");
    fs::create_symlink("/proc/self/fd/1", dir / "to_fd");
    for (const std::string outfile :
         {"/dev/stdout", "/dev/fd/1", "/proc/self/fd/1", "/proc/{pid}/fd/1", "to_stdout", "to_fd"}) {
        SCOPED_TRACE(outfile);
        // Appended to a log, and written at the offset of a shell's group.
        for (const int flags : {O_APPEND, 0}) {
            write_file(dir / "log", bytes("HEADER\n"));
            const int fd = ::open((dir / "log").c_str(), O_WRONLY | flags);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::lseek(fd, 0, SEEK_END), 7);
            Launch l({"-c", "a", outfile}, dir.path());
            l.stdout_fd = fd;
            const Outcome r = launch(l);
            write_all(fd, bytes("last\n"));
            ::close(fd);
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(read_file(dir / "log"), concat({bytes("HEADER\n"), ref, bytes("last\n")}));
            EXPECT_EQ(entries(dir.path()), (std::set<std::string>{"a", "log", "to_fd", "to_stdout"}));
            EXPECT_TRUE(fs::is_symlink("/dev/stdout"));
        }
    }
    // Standard output that was removed: the data still goes to it, and no
    // file named after it appears.
    const int fd = ::open((dir / "gone").c_str(), O_RDWR | O_CREAT, 0600);
    ASSERT_GE(fd, 0);
    fs::remove(dir / "gone");
    const auto before = entries(dir.path());
    Launch l({"-c", "a", "/dev/stdout"}, dir.path());
    l.stdout_fd = fd;
    EXPECT_EQ(launch(l).status, 1);
    Bytes got(ref.size() + 1);
    EXPECT_EQ(::pread(fd, got.data(), got.size(), 0), static_cast<ssize_t>(ref.size()));
    got.resize(ref.size());
    EXPECT_EQ(got, ref);
    ::close(fd);
    EXPECT_EQ(entries(dir.path()), before);
}

TEST(DescriptorOutput, NotOpenForWriting) {
    TempDir dir;
    write_file(dir / "a", plain);
    // Standard input is /dev/null, read-only; 9 is not open at all.
    for (const std::string outfile : {"/dev/stdin", "/dev/fd/0", "/proc/self/fd/9"}) {
        const Outcome r = run({"-c", "a", outfile}, dir.path());
        EXPECT_EQ(r.text(), error_message("write", outfile, EBADF));
        EXPECT_EQ(r.status, 0);
    }
    EXPECT_TRUE(S_ISCHR(mode_of("/dev/null")));
}

// Where OUTFILE is standard output, a message would land among the data its
// reader receives: the messages after the argument scan go to standard error
// instead. Those of the scan, and the usage text, stay where they are.
TEST(Messages, OnStandardErrorWhereOutfileIsStandardOutput) {
    const std::string unknown = "Error: File not compressed or unknown compression type!\n";
    const struct {
        std::vector<std::string> args;
        bool stdout_is_out;  // standard output is the file "out", not a pipe
        bool on_stderr;
        std::string message;
        int status;
    } cases[] = {
        {{"-d", "a", "/dev/stdout"}, false, true, unknown, 0},
        {{"-d", "a", "/proc/self/fd/1"}, false, true, unknown, 0},
        {{"-d", "a", "out"}, true, true, unknown, 0},
        {{"-c", "missing", "/dev/stdout"}, false, true, "Error: Couldn't read file 'missing'!\n", 0},
        {{"-d", "a", "out"}, false, false, unknown, 0},
        {{"-d", "a", "/dev/stdout", "more"},
         false,
         false,
         "korvex: invalid operand\nTry `korvex -h' for help\n",
         0},
        {{"-x", "a", "/dev/stdout"}, false, false, "korvex: invalid operand\nTry `korvex -h' for help\n", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.args[2] + (c.stdout_is_out ? " > out" : ""));
        TempDir dir;
        write_file(dir / "a", plain);
        Launch l(c.args, dir.path());
        int fd = -1;
        if (c.stdout_is_out) {
            fd = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ASSERT_GE(fd, 0);
            l.stdout_fd = fd;
        }
        const Outcome r = launch(l);
        if (fd >= 0) {
            ::close(fd);
            EXPECT_EQ(text_of(dir / "out"), "");
        }
        EXPECT_EQ(r.text(), c.on_stderr ? "" : c.message);
        EXPECT_EQ(r.error_text(), c.on_stderr ? c.message : "");
        EXPECT_EQ(r.status, c.status);
    }
    TempDir dir;
    const Outcome usage = run({"-h", "a", "/dev/stdout"}, dir.path());
    EXPECT_TRUE(usage.text().starts_with("\nkorvex 0.3")) << usage.text();
    EXPECT_EQ(usage.error_text(), "");
    EXPECT_EQ(usage.status, 1);
}

}  // namespace
}  // namespace korvex::test
