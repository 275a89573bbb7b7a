// What the executable does when files or memory fail it: one message naming
// the file, status 0, no OUTFILE or temporary file left behind, INFILE and
// an existing OUTFILE exactly as they were. Also the cases where it must not
// fail: pipes, devices, symbolic links, kept permission bits.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <grp.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>

#include "tests/test_util.h"

namespace korvex::test {
namespace {

namespace fs = std::filesystem;

Outcome run(const std::vector<std::string>& args, const fs::path& cwd) { return launch({args, cwd}); }

Outcome run_with_input(const std::vector<std::string>& args, const fs::path& cwd, const Bytes& input) {
    Launch l(args, cwd);
    l.stdin_data = input;
    return launch(l);
}

Outcome run_with_umask(const std::vector<std::string>& args, const fs::path& cwd, mode_t mask) {
    Launch l(args, cwd);
    l.umask = mask;
    return launch(l);
}

Outcome run_with_memory(const std::vector<std::string>& args, const fs::path& cwd, rlim_t limit) {
    Launch l(args, cwd);
    l.address_space = limit;
    return launch(l);
}

std::set<std::string> entries(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        names.insert(e.path().filename().string());
    }
    return names;
}

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        return 0;
    }
    return st.st_mode;
}

std::string error_message(const std::string& verb, const std::string& path, int error) {
    return "Error: Couldn't " + verb + " file '" + path + "' (" + std::strerror(error) + ")!\n";
}

// Mounts are made in a mount namespace of this test process alone, so that
// none of them is visible outside it or outlives it. Without the privilege
// for that, a user namespace may still grant it.
std::string enter_private_mounts() {
    static std::string failure = []() -> std::string {
        if (::unshare(CLONE_NEWNS) != 0) {
            const uid_t uid = ::geteuid();
            const gid_t gid = ::getegid();
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
                return std::string("cannot make a mount namespace: ") + std::strerror(errno);
            }
            write_file("/proc/self/setgroups", bytes("deny"));
            write_file("/proc/self/uid_map", bytes("0 " + std::to_string(uid) + " 1"));
            write_file("/proc/self/gid_map", bytes("0 " + std::to_string(gid) + " 1"));
        }
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return std::string("cannot make mounts private: ") + std::strerror(errno);
        }
        return "";
    }();
    return failure;
}

// A small tmpfs on `dir` for the life of the object; `error` says why
// there is none.
class Tmpfs {
public:
    Tmpfs(const fs::path& dir, const std::string& options, unsigned long flags = 0) : dir_(dir) {
        fs::create_directory(dir);
        error_ = enter_private_mounts();
        if (error_.empty() && ::mount("tmpfs", dir.c_str(), "tmpfs", flags, options.c_str()) != 0) {
            error_ = "cannot mount a tmpfs: " + std::string(std::strerror(errno));
        }
    }
    ~Tmpfs() {
        if (error_.empty()) {
            ::umount2(dir_.c_str(), MNT_DETACH);
        }
    }
    Tmpfs(const Tmpfs&) = delete;
    Tmpfs& operator=(const Tmpfs&) = delete;
    const std::string& error() const { return error_; }

private:
    fs::path dir_;
    std::string error_;
};

const Bytes plain = bytes("hello hello hello hello, a line to compress");

// Three blocks of -d's output, from a stream that takes several reads, with
// copies that reach back across the first block's end.
const Bytes& several_blocks() {
    static const Bytes data =
        concat({random_bytes(1200000, 4, 10), repeat(3, std::size_t{1} << 20), random_bytes(150000, 16, 11)});
    return data;
}

#if defined(KORVEX_FAULT_LIB) && !defined(KORVEX_UNDER_ASAN)
// The interposer where korvex run as another user can load it, copied
// before any test forks.
const std::string& fault_lib() {
    static const std::string& lib = reachable_copy(KORVEX_FAULT_LIB);
    return lib;
}
const std::string& fault_lib_at_start = fault_lib();
#endif

// The environment in which korvex cannot start a thread, as under a limit
// on threads; empty where the interposer is not built.
std::vector<std::pair<std::string, std::string>> no_thread_env() {
#if defined(KORVEX_UNDER_ASAN) || !defined(KORVEX_FAULT_LIB)
    return {};
#else
    return {{"LD_PRELOAD", fault_lib()},
            {"KORVEX_FAULT_CALL", "pthread_create"},
            {"KORVEX_FAULT_AT", "1"},
            {"KORVEX_FAULT_MODE", "fail"}};
#endif
}

// The names of the calls a run made, in order, from the interposer's log.
std::vector<std::string> logged_calls(const fs::path& log) {
    std::vector<std::string> calls;
    const Bytes text = read_file(log).value_or(Bytes{});
    std::istringstream lines(std::string(text.begin(), text.end()));
    for (std::string line; std::getline(lines, line);) {
        calls.push_back(line);
    }
    return calls;
}

// What a run did after its last write, among the calls that end a file's
// life: flushed first, or a crash could leave a name on a partial file.
std::string after_last_write(const std::vector<std::string>& calls) {
    const auto last = std::find(calls.rbegin(), calls.rend(), "write");
    const auto next = std::find_if(last.base(), calls.end(), [](const std::string& call) {
        return call == "fsync" || call == "close" || call == "linkat" || call == "renameat";
    });
    return last == calls.rend() ? "no write" : next == calls.end() ? "nothing" : *next;
}

// OUTFILE cannot be created or written: the message names it and says why,
// INFILE stays, and nothing new is left in the folder.
TEST(OutputFailure, ReportsTheFileAndLeavesNothing) {
    const struct {
        std::string outfile;
        std::string verb;
        int error;
    } cases[] = {
        {"/dev/full", "write", ENOSPC},
        // Creation fails even for root: under a file, in a missing folder, in /proc.
        {"a/out", "create", ENOTDIR},
        {"missing/out", "create", ENOENT},
        {"/proc/korvex-out", "create", ENOENT},
        {".", "write", EISDIR},
        {"loop", "create", ELOOP},
    };
    for (const auto& c : cases) {
        for (const char* option : {"-c", "-c2"}) {
            TempDir dir;
            write_file(dir / "a", plain);
            fs::create_symlink("loop", dir / "loop");
            const auto before = entries(dir.path());
            const Outcome r = run({option, "a", c.outfile}, dir.path());
            EXPECT_EQ(r.text(), error_message(c.verb, c.outfile, c.error)) << option;
            EXPECT_EQ(r.status, 0) << c.outfile;
            EXPECT_EQ(entries(dir.path()), before) << c.outfile;
            EXPECT_EQ(read_file(dir / "a"), plain) << c.outfile;
        }
    }
}

TEST(OutputFailure, ReadOnlyFileSystem) {
    TempDir dir;
    Tmpfs ro(dir / "ro", "size=64k", MS_RDONLY);
    if (!ro.error().empty()) {
        GTEST_SKIP() << ro.error();
    }
    write_file(dir / "a", plain);
    const Outcome r = run({"-c", "a", "ro/out"}, dir.path());
    EXPECT_EQ(r.text(), error_message("create", "ro/out", EROFS));
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(entries(dir / "ro").empty());
}

// A pipe whose reader leaves before taking everything: a write failure
// with its message, not a silent death by signal.
TEST(OutputFailure, ReaderOfFifoGoesAway) {
    TempDir dir;
    // Decodes to 4 MiB of zeros, far more than a pipe holds.
    write_file(dir / "packed", bytes({1, 0, 0, 0x40, 0}));
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const pid_t reader = spawn([&] { ::close(::open((dir / "fifo").c_str(), O_RDONLY)); });
    const Outcome r = run({"-d", "packed", "fifo"}, dir.path());
    wait_for(reader);
    EXPECT_EQ(r.text(), error_message("write", "fifo", EPIPE));
    EXPECT_EQ(r.status, 0);
}

// INFILE is also OUTFILE and the file system fills up while the result is
// written: the input must survive whole, with its permission bits.
TEST(SameFile, FullFileSystemLeavesInputIntact) {
    TempDir dir;
    Tmpfs small(dir / "fs", "size=256k,mode=0755");
    if (!small.error().empty()) {
        GTEST_SKIP() << small.error();
    }
    // Incompressible data that fills most of the space, so that the packed
    // copy cannot fit beside it; and a file that unpacks to more than fits.
    const Bytes noise = random_bytes(160 * 1024, 256, 7);
    const Bytes packed = bytes({1, 0, 0, 0x10, 0});  // 1 MiB of zeros
    write_file(dir / "fs" / "f", noise);
    write_file(dir / "fs" / "p", packed);
    ASSERT_EQ(::chmod((dir / "fs" / "f").c_str(), 0640), 0);
    const struct {
        std::vector<std::string> args;
        std::string file;
        const Bytes& content;
    } cases[] = {
        {{"-c", "f", "f"}, "f", noise},
        {{"-c2", "f", "f"}, "f", noise},
        {{"-d", "p", "p"}, "p", packed},
    };
    for (const auto& c : cases) {
        const Outcome r = run(c.args, dir / "fs");
        EXPECT_EQ(r.text(), error_message("write", c.file, ENOSPC)) << c.args[0];
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(read_file(dir / "fs" / c.file), c.content) << c.args[0];
        EXPECT_EQ(entries(dir / "fs"), (std::set<std::string>{"f", "p"}));
    }
    EXPECT_EQ(mode_of(dir / "fs" / "f") & 07777, 0640u);
}

TEST(Permissions, NewOutputIsOwnerOnlyUnderAnyUmask) {
    for (const mode_t mask : {mode_t{022}, mode_t{077}, mode_t{0}}) {
        TempDir dir;
        write_file(dir / "a", plain);
        const Outcome r = run_with_umask({"-c", "a", "out"}, dir.path(), mask);
        ASSERT_EQ(r.status, 1) << r.text();
        EXPECT_EQ(mode_of(dir / "out") & 07777, 0600u) << "umask " << mask;
    }
}

TEST(Permissions, ExistingOutputKeepsItsBitsAndOwner) {
    const bool root = ::geteuid() == 0;
    for (const mode_t bits : {mode_t{0644}, mode_t{0640}, mode_t{0755}, mode_t{0604}, mode_t{0400}}) {
        for (const mode_t mask : {mode_t{022}, mode_t{077}}) {
            TempDir dir;
            write_file(dir / "a", plain);
            write_file(dir / "out", bytes("old"));
            ASSERT_EQ(::chmod((dir / "out").c_str(), bits), 0);
            // Root can hand the file to anyone and must give it back to them.
            const bool chowned = root && ::chown((dir / "out").c_str(), 1234, 4321) == 0;
            const Outcome r = run_with_umask({"-c", "a", "out"}, dir.path(), mask);
            ASSERT_EQ(r.status, 1) << r.text();
            EXPECT_EQ(read_file(dir / "out")->at(0), 1);
            EXPECT_EQ(mode_of(dir / "out") & 07777, bits) << "umask " << mask;
            if (chowned) {
                struct stat st {};
                ASSERT_EQ(::stat((dir / "out").c_str(), &st), 0);
                EXPECT_EQ(st.st_uid, 1234u);
                EXPECT_EQ(st.st_gid, 4321u);
            }
        }
    }
}

// The link stays a link and the file it points to gets the result, with
// the target's bits; a dangling link gets its target created.
TEST(SymbolicLinks, TargetIsReplacedAndLinkStays) {
    TempDir dir;
    write_file(dir / "a", plain);
    fs::create_directory(dir / "sub");
    write_file(dir / "sub" / "real", bytes("old"));
    ASSERT_EQ(::chmod((dir / "sub" / "real").c_str(), 0664), 0);
    fs::create_symlink("sub/real", dir / "link");
    fs::create_symlink("link", dir / "chain");
    fs::create_symlink("../sub/new", dir / "sub" / "dangling");
    ASSERT_EQ(run({"-c", "a", "ref"}, dir.path()).status, 1);
    const Bytes expected = *read_file(dir / "ref");

    for (const std::string name : {"link", "chain"}) {
        write_file(dir / "sub" / "real", bytes("old"));
        const Outcome r = run({"-c", "a", name}, dir.path());
        ASSERT_EQ(r.status, 1) << r.text();
        EXPECT_TRUE(fs::is_symlink(dir / name));
        EXPECT_EQ(read_file(dir / "sub" / "real"), expected) << name;
        EXPECT_EQ(mode_of(dir / "sub" / "real") & 07777, 0664u);
    }
    EXPECT_EQ(fs::read_symlink(dir / "link"), "sub/real");
    EXPECT_EQ(entries(dir / "sub"), (std::set<std::string>{"dangling", "real"}));

    const Outcome r = run({"-c", "a", "sub/dangling"}, dir.path());
    ASSERT_EQ(r.status, 1) << r.text();
    EXPECT_TRUE(fs::is_symlink(dir / "sub" / "dangling"));
    EXPECT_EQ(read_file(dir / "sub" / "new"), expected);
    EXPECT_EQ(mode_of(dir / "sub" / "new") & 07777, 0600u);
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

// A file of several blocks replaced by its own compressed form and back.
TEST(SameFile, LargeFileInPlace) {
    TempDir dir;
    Bytes data;
    for (std::uint64_t seed = 0; data.size() < (std::size_t{5} << 20); ++seed) {
        data =
            concat({data, random_bytes(100000, static_cast<unsigned>(2 + seed % 64), seed), repeat(1, 300)});
    }
    write_file(dir / "f", data);
    ASSERT_EQ(run({"-c2", "f", "ref"}, dir.path()).status, 1);
    fs::create_symlink("f", dir / "link");
    ASSERT_EQ(run({"-c2", "f", "link"}, dir.path()).status, 1);
    EXPECT_EQ(read_file(dir / "f"), read_file(dir / "ref"));
    ASSERT_EQ(run({"-d", "link", "f"}, dir.path()).status, 1);
    EXPECT_EQ(read_file(dir / "f"), data);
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

#ifndef KORVEX_UNDER_ASAN
constexpr bool can_limit_memory = true;
#else
// The sanitizer reserves terabytes of address space up front.
constexpr bool can_limit_memory = false;
#endif

constexpr rlim_t mib = rlim_t{1} << 20;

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

// Bytes of a file as one string, for files that hold text or for a shorter
// failure message.
std::string text_of(const fs::path& path) {
    const Bytes b = read_file(path).value_or(Bytes{});
    return std::string(b.begin(), b.end());
}

Bytes compressed(const Bytes& data, const char* option = "-c") {
    TempDir dir;
    write_file(dir / "in", data);
    if (run({option, "in", "out"}, dir.path()).status != 1) {
        throw std::runtime_error("reference run failed");
    }
    return *read_file(dir / "out");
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

// A link planted in a shared sticky folder by someone else is not followed,
// whatever the system's setting; links of the folder's owner are.
TEST(SymbolicLinks, PlantedInStickyFolderRefused) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "making a link of another user needs root";
    }
    TempDir dir;
    write_file(dir / "a", plain);
    write_file(dir / "victim", bytes("root's file"));
    fs::create_directory(dir / "shared");
    ASSERT_EQ(::chmod((dir / "shared").c_str(), 01777), 0);
    fs::create_symlink("../victim", dir / "shared" / "planted");
    ASSERT_EQ(::lchown((dir / "shared" / "planted").c_str(), 1234, 1234), 0);
    fs::create_symlink("../victim", dir / "shared" / "own");
    // Also as the last link of a chain that starts outside.
    fs::create_symlink("shared/planted", dir / "chain");
    for (const std::string outfile : {"shared/planted", "chain"}) {
        const Outcome r = run({"-c", "a", outfile}, dir.path());
        EXPECT_EQ(r.text(), error_message("create", outfile, EACCES));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(text_of(dir / "victim"), "root's file");
        EXPECT_EQ(entries(dir / "shared"), (std::set<std::string>{"own", "planted"}));
    }
    EXPECT_EQ(run({"-c", "a", "shared/own"}, dir.path()).status, 1);
    EXPECT_EQ(read_file(dir / "victim"), compressed(plain));
}

// Runs korvex as another user, without any groups of its own.
std::function<void()> as_user(uid_t uid) {
    return [uid] {
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) {
            ::_exit(126);
        }
    };
}

constexpr uid_t other_user = 65534;

void own(const fs::path& path, uid_t uid, mode_t mode) {
    if (::chown(path.c_str(), uid, uid) != 0 || ::chmod(path.c_str(), mode) != 0) {
        throw std::runtime_error("cannot set owner of " + path.string());
    }
}

// The access list of a file owned by `owner`: rw for the owner and for user
// 1234 and for others, r for the group, which the mask also limits.
Bytes access_list() {
    Bytes acl = {2, 0, 0, 0};
    const auto entry = [&acl](int tag, int perm, std::uint32_t id) {
        const Bytes e = bytes({tag & 0xFF, tag >> 8, perm, 0, int(id & 0xFF), int((id >> 8) & 0xFF),
                               int((id >> 16) & 0xFF), int(id >> 24)});
        acl.insert(acl.end(), e.begin(), e.end());
    };
    entry(0x01, 6, 0xFFFFFFFF);
    entry(0x02, 6, 1234);
    entry(0x04, 4, 0xFFFFFFFF);
    entry(0x10, 4, 0xFFFFFFFF);
    entry(0x20, 6, 0xFFFFFFFF);
    return acl;
}

std::optional<Bytes> attribute(const fs::path& path, const char* name) {
    Bytes value(256);
    const ssize_t n = ::getxattr(path.c_str(), name, value.data(), value.size());
    if (n < 0) {
        return std::nullopt;
    }
    value.resize(static_cast<std::size_t>(n));
    return value;
}

// What another user may and may not do to an OUTFILE: refused where a plain
// write would be refused, written in place where no new file may be made
// beside it, and never given wider access than the old file had.
// Why korvex cannot be run as other_user here, or empty where it can.
std::string other_user_unavailable() {
    if (::geteuid() != 0) {
        return "switching to another user needs root";
    }
    const pid_t probe = spawn([] {
        as_user(other_user)();
        ::_exit(::access(korvex_exe().c_str(), X_OK) == 0 ? 0 : 1);
    });
    if (wait_for(probe) != 0) {
        return "user " + std::to_string(other_user) + " cannot run " + korvex_exe();
    }
    return "";
}

TEST(OtherUser, WritesOnlyWhatAPlainWriteWould) {
    if (const std::string why = other_user_unavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const Bytes ref = compressed(plain);
    const Bytes old = bytes("old");
    enum class Expect { refused, in_place, replaced };
    const struct {
        const char* what;
        mode_t folder_mode;
        uid_t folder_owner;
        uid_t file_owner;
        mode_t file_mode;
        bool acl;
        std::string infile;
        Expect expect;
        std::string verb;
        int error;
    } cases[] = {
        {"own read-only file", 0755, other_user, other_user, 0444, false, "a", Expect::refused, "write",
         EACCES},
        {"root's file in own folder", 0755, other_user, 0, 0644, false, "a", Expect::refused, "write",
         EACCES},
        {"own file in root's folder", 0755, 0, other_user, 0644, false, "a", Expect::in_place, "", 0},
        {"INFILE in root's folder", 0755, 0, other_user, 0644, false, "out", Expect::refused, "create",
         EACCES},
        {"root's file in sticky folder", 01777, 0, 0, 0666, false, "a", Expect::in_place, "", 0},
        {"root's file, group lost", 0777, 0, 0, 0666, false, "a", Expect::replaced, "", 0},
        {"root's file with access list", 0777, 0, 0, 0666, true, "a", Expect::refused, "write", EPERM},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir top;
        ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
        const fs::path dir = top / "d";
        fs::create_directory(dir);
        own(dir, c.folder_owner, c.folder_mode);
        write_file(dir / "a", plain);
        own(dir / "a", other_user, 0644);
        write_file(dir / "out", c.infile == "out" ? plain : old);
        own(dir / "out", c.file_owner, c.file_mode);
        if (c.acl) {
            const Bytes acl = access_list();
            if (::setxattr((dir / "out").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) !=
                0) {
                GTEST_SKIP() << "no access lists here: " << std::strerror(errno);
            }
        }
        const Bytes before = *read_file(dir / "out");
        const auto names = entries(dir);
        Launch l({"-c", c.infile, "out"}, dir);
        l.before_exec = as_user(other_user);
        const Outcome r = launch(l);
        ASSERT_NE(r.status, 126) << "cannot switch user";
        if (c.infile == "a") {
            EXPECT_EQ(read_file(dir / "a"), plain);
        }
        struct stat st {};
        ASSERT_EQ(::stat((dir / "out").c_str(), &st), 0);
        EXPECT_EQ(entries(dir), names);
        if (c.expect == Expect::refused) {
            EXPECT_EQ(r.text(), error_message(c.verb, "out", c.error));
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(read_file(dir / "out"), before);
            EXPECT_EQ(st.st_uid, c.file_owner);
            continue;
        }
        EXPECT_EQ(r.status, 1) << r.text();
        EXPECT_EQ(read_file(dir / "out"), ref);
        if (c.expect == Expect::in_place) {
            EXPECT_EQ(st.st_uid, c.file_owner);
            EXPECT_EQ(st.st_mode & 07777, c.file_mode);
        } else {
            EXPECT_EQ(st.st_uid, other_user);
            EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << st.st_mode;
        }
    }
}

// A replaced OUTFILE keeps its access list and the extended attributes the
// user may set; root keeps set-id bits, as a plain write by root would.
TEST(Permissions, AccessListAndAttributesKept) {
    TempDir dir;
    write_file(dir / "a", plain);
    write_file(dir / "out", bytes("old"));
    const Bytes acl = access_list();
    if (::setxattr((dir / "out").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0 ||
        ::setxattr((dir / "out").c_str(), "user.note", "kept", 4, 0) != 0) {
        GTEST_SKIP() << "no access lists or user attributes here: " << std::strerror(errno);
    }
    const mode_t mode = mode_of(dir / "out") & 07777;
    const Outcome r = run({"-c", "a", "out"}, dir.path());
    ASSERT_EQ(r.status, 1) << r.text();
    EXPECT_EQ(read_file(dir / "out"), compressed(plain));
    EXPECT_EQ(attribute(dir / "out", "system.posix_acl_access"), acl);
    EXPECT_EQ(attribute(dir / "out", "user.note"), bytes("kept"));
    EXPECT_EQ(mode_of(dir / "out") & 07777, mode);
}

// Nor does the new file get an access list the old one did not have, from
// the folder's default list.
TEST(Permissions, NoAccessListFromTheFolder) {
    TempDir dir;
    write_file(dir / "a", plain);
    write_file(dir / "out", bytes("old"));
    ASSERT_EQ(::chmod((dir / "out").c_str(), 0600), 0);
    const Bytes acl = access_list();
    if (::setxattr(dir.path().c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) != 0) {
        GTEST_SKIP() << "no access lists here: " << std::strerror(errno);
    }
    const Outcome r = run({"-c", "a", "out"}, dir.path());
    ASSERT_EQ(r.status, 1) << r.text();
    EXPECT_EQ(attribute(dir / "out", "system.posix_acl_access"), std::nullopt);
    EXPECT_EQ(mode_of(dir / "out") & 07777, 0600u);
}

TEST(Permissions, RootKeepsSetIdBits) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "only root keeps set-id bits through a write";
    }
    for (const mode_t bits : {mode_t{04755}, mode_t{02755}, mode_t{06750}}) {
        TempDir dir;
        write_file(dir / "a", plain);
        write_file(dir / "out", bytes("old"));
        ASSERT_EQ(::chmod((dir / "out").c_str(), bits), 0);
        ASSERT_EQ(run({"-c", "a", "out"}, dir.path()).status, 1);
        EXPECT_EQ(mode_of(dir / "out") & 07777, bits);
    }
}

// A file grown past `ulimit -f` is a write failure with its message, not a
// death by SIGXFSZ that leaves a partial file. -d's output of several blocks
// fails in its third block, after two were written on the writer thread, or
// on the one thread where no other can be had.
TEST(OutputFailure, FileSizeLimit) {
    const Bytes small = random_bytes(5000, 256, 3);
    const Bytes packed = compressed(several_blocks());
    const struct {
        const char* option;
        const Bytes& input;
        rlim_t limit;
        bool no_thread;
    } cases[] = {
        {"-c", small, 1000, false},
        {"-d", packed, 2200000, false},
        {"-d", packed, 2200000, true},
    };
    ASSERT_GT(several_blocks().size(), std::size_t{2200000});
    for (const auto& c : cases) {
        if (c.no_thread && no_thread_env().empty()) {
            continue;
        }
        for (const bool existing : {false, true}) {
            SCOPED_TRACE(std::string(c.option) + (c.no_thread ? " without a thread" : "") +
                         (existing ? " over a file" : ""));
            TempDir dir;
            write_file(dir / "a", c.input);
            if (existing) {
                write_file(dir / "out", bytes("old"));
            }
            const auto before = entries(dir.path());
            Launch l({c.option, "a", "out"}, dir.path());
            if (c.no_thread) {
                l.env = no_thread_env();
            }
            const rlim_t limit = c.limit;
            l.before_exec = [limit] {
                const rlimit fsize{limit, limit};
                static_cast<void>(::setrlimit(RLIMIT_FSIZE, &fsize));
            };
            const Outcome r = launch(l);
            EXPECT_EQ(r.text(), error_message("write", "out", EFBIG));
            EXPECT_EQ(read_file(dir / "a"), c.input);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(entries(dir.path()), before);
            if (existing) {
                EXPECT_EQ(text_of(dir / "out"), "old");
            }
        }
    }
}

// -d writes an output of several blocks on a thread of its own, or on the
// one thread where no other can be had: the same bytes either way, into a
// new file, a pipe and INFILE itself.
TEST(WriterThread, SameBytesWithAndWithoutIt) {
    const Bytes& data = several_blocks();
    const Bytes packed = compressed(data);
    for (const bool threaded : {true, false}) {
        if (!threaded && no_thread_env().empty()) {
            continue;
        }
        for (const std::string outfile : {"out", "/dev/stdout", "a"}) {
            SCOPED_TRACE(outfile + (threaded ? "" : " without a thread"));
            TempDir dir;
            write_file(dir / "a", packed);
            Launch l({"-d", "a", outfile}, dir.path());
            if (!threaded) {
                l.env = no_thread_env();
            }
            const Outcome r = launch(l);
            EXPECT_EQ(r.status, 1) << r.text().substr(0, 100);
            EXPECT_TRUE((outfile == "/dev/stdout" ? r.output : read_file(dir / outfile).value_or(Bytes{})) ==
                        data);
        }
    }
}

// The rename itself fails: a file mounted over OUTFILE cannot be replaced.
TEST(OutputFailure, RenameOverMountPoint) {
    TempDir dir;
    write_file(dir / "a", plain);
    write_file(dir / "out", bytes("old"));
    write_file(dir / "cover", bytes("mounted"));
    const std::string error = enter_private_mounts();
    if (!error.empty()) {
        GTEST_SKIP() << error;
    }
    if (::mount((dir / "cover").c_str(), (dir / "out").c_str(), nullptr, MS_BIND, nullptr) != 0) {
        GTEST_SKIP() << "cannot bind a file: " << std::strerror(errno);
    }
    const auto before = entries(dir.path());
    const Outcome r = run({"-c", "a", "out"}, dir.path());
    EXPECT_EQ(r.text(), error_message("write", "out", EBUSY));
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(text_of(dir / "out"), "mounted");
    EXPECT_EQ(entries(dir.path()), before);
    ::umount2((dir / "out").c_str(), MNT_DETACH);
}

// Any path open() accepts works, even where the temporary name beside it
// would make the path longer than PATH_MAX.
TEST(OutputPath, NearPathMax) {
    TempDir dir;
    write_file(dir / "a", plain);
    // Folders of 200 characters, one shorter one, and a name of 5: the path
    // is one byte short of the limit. They are made one at a time, since
    // the path from / is too long for one call.
    const std::string name = "f.kvx";
    std::vector<std::string> folders(20, std::string(200, 'd'));
    folders.emplace_back(PATH_MAX - 2 - name.size() - 20 * 201 - 1, 'e');
    int fd = ::open(dir.path().c_str(), O_PATH | O_DIRECTORY);
    std::string path;
    for (const std::string& folder : folders) {
        ASSERT_EQ(::mkdirat(fd, folder.c_str(), 0700), 0) << std::strerror(errno);
        const int next = ::openat(fd, folder.c_str(), O_PATH | O_DIRECTORY);
        ::close(fd);
        fd = next;
        path += folder + "/";
    }
    path += name;
    ASSERT_EQ(path.size(), std::size_t{PATH_MAX - 2});
    const Outcome r = run({"-c", "a", path}, dir.path());
    EXPECT_EQ(r.status, 1) << r.text().substr(0, 60);
    const int out = ::openat(fd, name.c_str(), O_RDONLY);
    ::close(fd);
    ASSERT_GE(out, 0);
    EXPECT_EQ(read_all(out), compressed(plain));
    ::close(out);
}

// Every file-system call korvex makes fails in turn, is cut short, or is
// where SIGTERM arrives; so does the start of each thread. A run either
// succeeds with the right OUTFILE, or reports a problem and leaves every file
// as it was, or dies by the signal with OUTFILE either old or complete; never
// a stray temporary file. A failed write gives the one message a failed
// write gives, whichever thread made it.
//
// -d writes an output of several blocks on a thread of its own, while this
// one reads INFILE: how the reads and writes interleave differs from run to
// run, and so would the number of any call in one count of them all. Calls
// are therefore named by their name and their number among the calls of that
// name (the third write, the fifth read): each name's calls come from one
// thread, in an order that does not vary, so the same call is disturbed in
// every run, and every call of the clean run, each write included, is
// disturbed once.
TEST(FaultInjection, EveryCallFailsCleanly) {
#if defined(KORVEX_UNDER_ASAN) || !defined(KORVEX_FAULT_LIB)
    GTEST_SKIP() << "the interposer is built and loaded only without sanitizers";
#else
    const Bytes data = concat({plain, random_bytes(3000, 4, 9), repeat(7, 500)});
    const Bytes& blocks = several_blocks();
    const Bytes old = bytes("old content");
    const Bytes packed = compressed(data);
    const Bytes packed_blocks = compressed(blocks);
    enum class Scenario { new_output, existing_output, through_link, same_file };
    enum class Fault { fail, shorten, signal };
    const struct {
        const char* option;
        const Bytes& input;
        Bytes expected;
        bool threaded;  // written on a thread of its own
    } actions[] = {
        {"-c", data, compressed(data, "-c"), false},
        {"-c2", data, compressed(data, "-c2"), false},
        {"-d", packed, data, false},
        {"-d", packed_blocks, blocks, true},
    };
    int runs = 0;
    for (const auto& action : actions) {
        const char* const option = action.option;
        const Bytes& input = action.input;
        const Bytes& expected = action.expected;
        for (const Scenario scenario :
             {Scenario::new_output, Scenario::existing_output, Scenario::through_link, Scenario::same_file}) {
            const std::string outfile = scenario == Scenario::same_file ? "in" : "out";
            const std::string argument = scenario == Scenario::through_link ? "ln" : outfile;
            const bool existing = scenario != Scenario::new_output;
            for (const bool no_tmpfile : {false, true}) {
                // The call is the `at`th of those named `call`; none at 0.
                const auto attempt = [&](const std::string& call, long at, Fault fault, const fs::path& log) {
                    TempDir dir;
                    write_file(dir / "in", input);
                    ASSERT_EQ(::chmod((dir / "in").c_str(), 0640), 0);
                    if (scenario == Scenario::existing_output || scenario == Scenario::through_link) {
                        write_file(dir / "out", old);
                        ASSERT_EQ(::chmod((dir / "out").c_str(), 0640), 0);
                        fs::create_symlink("out", dir / "ln");
                    }
                    const auto before = entries(dir.path());
                    Launch l({option, "in", argument}, dir.path());
                    l.env = {{"LD_PRELOAD", fault_lib()},
                             {"KORVEX_FAULT_AT", std::to_string(at)},
                             {"KORVEX_FAULT_CALL", call}};
                    l.env.emplace_back("KORVEX_FAULT_MODE", fault == Fault::fail ? "fail"
                                                            : fault == Fault::shorten ? "short"
                                                                                      : "signal");
                    if (!log.empty()) {
                        l.env.emplace_back("KORVEX_FAULT_LOG", log.string());
                    }
                    if (no_tmpfile) {
                        l.env.emplace_back("KORVEX_FAULT_NO_TMPFILE", "1");
                    }
                    const Outcome r = launch(l);
                    ++runs;
                    const Bytes in_after = read_file(dir / "in").value_or(Bytes{});
                    const std::optional<Bytes> out_after = read_file(dir / outfile);
                    const Bytes& old_out = scenario == Scenario::same_file ? input : old;
                    const bool out_complete = out_after == expected;
                    const bool out_untouched = existing ? out_after == old_out : !fs::exists(dir / outfile);
                    auto after = entries(dir.path());
                    after.insert(outfile);
                    auto expected_entries = before;
                    expected_entries.insert(outfile);
                    if (fault == Fault::signal) {
                        EXPECT_EQ(r.signal, SIGTERM) << r.text();
                        EXPECT_TRUE(out_complete || out_untouched);
                        EXPECT_EQ(after, expected_entries);
                    } else if (r.status == 1) {
                        EXPECT_TRUE(out_complete);
                        EXPECT_EQ(r.text(), "");
                        EXPECT_EQ(after, expected_entries);
                        EXPECT_EQ(mode_of(dir / outfile) & 07777, existing ? 0640u : 0600u);
                    } else {
                        EXPECT_EQ(r.status, 0) << "signal " << r.signal;
                        EXPECT_TRUE(r.text().starts_with("Error: ")) << r.text();
                        EXPECT_TRUE(out_untouched);
                        EXPECT_EQ(entries(dir.path()), before);
                        if (existing) {
                            EXPECT_EQ(mode_of(dir / outfile) & 07777, 0640u);
                        }
                    }
                    if (fault == Fault::fail && call == "write") {
                        EXPECT_EQ(r.text(), error_message("write", argument, EIO));
                    }
                    if (scenario != Scenario::same_file) {
                        EXPECT_EQ(in_after, input);
                    }
                    if (existing && scenario != Scenario::same_file) {
                        EXPECT_TRUE(fs::is_symlink(dir / "ln"));
                    }
                };
                TempDir logs;
                {
                    SCOPED_TRACE("a clean run");
                    attempt("", 0, Fault::fail, logs / "calls");
                }
                const std::vector<std::string> calls = logged_calls(logs / "calls");
                ASSERT_GT(calls.size(), 10u);
                EXPECT_EQ(after_last_write(calls), "fsync") << option;
                const auto count = [&calls](const std::string& name) {
                    return std::count(calls.begin(), calls.end(), name);
                };
                // The writes of several blocks go through the thread, or this
                // sweep would not see them there.
                EXPECT_EQ(count("pthread_create") > 0, action.threaded) << option << " " << input.size();
                if (action.threaded) {
                    EXPECT_GE(count("write"), 3);
                }
                std::map<std::string, long> seen;
                for (const std::string& call : calls) {
                    const long at = ++seen[call];
                    SCOPED_TRACE(std::string(option) + " of " + std::to_string(input.size()) +
                                 " bytes into " + argument + (existing ? " (existing)" : "") +
                                 (no_tmpfile ? " without O_TMPFILE" : "") + ": " + call + " " +
                                 std::to_string(at));
                    attempt(call, at, Fault::fail, {});
                    attempt(call, at, Fault::signal, {});
                    if (call == "read" || call == "write") {
                        attempt(call, at, Fault::shorten, {});
                    }
                }
            }
        }
    }
    RecordProperty("runs", runs);
#endif
}

// The interposer's settings for one run, or empty where it is not built; a
// test that needs it skips there (sanitizer builds).
using Env = std::vector<std::pair<std::string, std::string>>;
Env fault_env(const std::string& call, long at, const std::string& mode, const Env& more = {}) {
#if defined(KORVEX_UNDER_ASAN) || !defined(KORVEX_FAULT_LIB)
    static_cast<void>(call);
    static_cast<void>(at);
    static_cast<void>(mode);
    static_cast<void>(more);
    return {};
#else
    Env env{{"LD_PRELOAD", fault_lib()},
            {"KORVEX_FAULT_CALL", call},
            {"KORVEX_FAULT_AT", std::to_string(at)},
            {"KORVEX_FAULT_MODE", mode}};
    env.insert(env.end(), more.begin(), more.end());
    return env;
#endif
}

bool have_interposer() { return !fault_env("", 0, "fail").empty(); }

// Another user's writable file in a sticky folder that everyone may write:
// other_user may write it but not replace it, so it is written in place.
struct SharedFolder {
    TempDir top;
    fs::path dir = top / "d";
    SharedFolder() {
        if (::chmod(top.path().c_str(), 0755) != 0) {
            throw std::runtime_error("cannot open up " + top.path().string());
        }
        fs::create_directory(dir);
        own(dir, 0, 01777);
    }
    // A file of other_user's that it may read.
    void input(const std::string& name, const Bytes& data) const {
        write_file(dir / name, data);
        own(dir / name, other_user, 0644);
    }
    void outfile(const Bytes& old) const {
        write_file(dir / "f", old);
        own(dir / "f", 0, 0666);
    }
};

// OUTFILE written in place gets the whole result, however much shorter than
// its old content, or keeps its old content: every failure that can be known
// beforehand is known before it is given up.
TEST(InPlace, OldContentKeptUntilTheResultIsWhole) {
    if (const std::string why = other_user_unavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const Bytes old = random_bytes(200000, 256, 21);
    const Bytes data = concat({plain, random_bytes(20000, 4, 22)});
    const Bytes packed = compressed(data);
    ASSERT_GT(packed.size(), 1000u);
    const Bytes zeros = Bytes(std::size_t{96} << 20, 'x');
    const Env no_memory_file = fault_env("memfd_create", 1, "fail");
    const Env cut = fault_env("", 1, "resize", {{"KORVEX_FAULT_SIZE", "5000"}});
    const Env grown = fault_env("", 1, "resize", {{"KORVEX_FAULT_SIZE", "30000"}});
    const struct {
        const char* what;
        std::vector<std::string> args;
        const Bytes& input;  // INFILE "in", and standard input
        bool needs_env;
        Env env;
        rlim_t address_space;
        rlim_t file_size;
        std::string message;  // a failure's, or none for a success
        Bytes expected;       // the file afterwards
    } cases[] = {
        {"-c", {"-c", "in", "f"}, data, false, {}, RLIM_INFINITY, RLIM_INFINITY, "", packed},
        {"-d", {"-d", "in", "f"}, packed, false, {}, RLIM_INFINITY, RLIM_INFINITY, "", data},
        // Not held whole: the header is rewritten in memory, so the pipe's
        // length need not fit in the address space.
        {"a long pipe under a memory limit",
         {"-c", "/dev/stdin", "f"},
         zeros,
         false,
         {},
         can_limit_memory ? 64 * mib : RLIM_INFINITY,
         RLIM_INFINITY,
         "",
         compressed(zeros)},
        {"no memory for the result",
         {"-c", "in", "f"},
         data,
         true,
         no_memory_file,
         RLIM_INFINITY,
         RLIM_INFINITY,
         "Error: Not enough memory!\n",
         old},
        {"a file size limit below the result",
         {"-c", "in", "f"},
         data,
         false,
         {},
         RLIM_INFINITY,
         1000,
         error_message("write", "f", EFBIG),
         old},
        {"a read error",
         {"-c", "/proc/self/mem", "f"},
         data,
         false,
         {},
         RLIM_INFINITY,
         RLIM_INFINITY,
         "Error: Couldn't read file '/proc/self/mem'!\n",
         old},
        {"INFILE cut while read",
         {"-c", "in", "f"},
         data,
         true,
         cut,
         RLIM_INFINITY,
         RLIM_INFINITY,
         "",
         compressed(Bytes(data.begin(), data.begin() + 5000))},
        {"INFILE grown while read",
         {"-c", "in", "f"},
         data,
         true,
         grown,
         RLIM_INFINITY,
         RLIM_INFINITY,
         "",
         compressed(concat({data, Bytes(30000 - data.size(), 0)}))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.needs_env && c.env.empty()) {
            continue;  // no interposer in this build
        }
        const SharedFolder shared;
        shared.input("in", c.input);
        shared.outfile(old);
        const auto names = entries(shared.dir);
        Launch l(c.args, shared.dir);
        l.stdin_data = c.input;
        l.env = c.env;
        l.address_space = c.address_space;
        const rlim_t file_size = c.file_size;
        l.before_exec = [file_size] {
            const rlimit limit{file_size, file_size};
            static_cast<void>(::setrlimit(RLIMIT_FSIZE, &limit));
            // The pipe is the test's: /dev/stdin opens it anew, as its owner.
            if (::fchown(STDIN_FILENO, other_user, other_user) != 0) {
                ::_exit(126);
            }
            as_user(other_user)();
        };
        const Outcome r = launch(l);
        EXPECT_EQ(r.text(), c.message);
        EXPECT_EQ(r.status, c.message.empty() ? 1 : 0);
        EXPECT_TRUE(read_file(shared.dir / "f") == c.expected);
        EXPECT_EQ(entries(shared.dir), names);
        struct stat st {};
        ASSERT_EQ(::stat((shared.dir / "f").c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 0u);
        EXPECT_EQ(st.st_mode & 07777, 0666u);
    }
}

// An interrupt while korvex waits for more of a FIFO ends it before OUTFILE
// is touched.
TEST(InPlace, InterruptWhileReadingAFifoKeepsTheOldContent) {
    if (const std::string why = other_user_unavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const SharedFolder shared;
    const Bytes old = bytes("the old content");
    shared.outfile(old);
    ASSERT_EQ(::mkfifo((shared.dir / "fifo").c_str(), 0644), 0);
    int pid_pipe[2];
    ASSERT_EQ(::pipe(pid_pipe), 0);
    // Feeds the FIFO a little, waits until korvex has taken it, then
    // interrupts korvex, which is then waiting for more.
    const pid_t feeder = spawn([&] {
        ::close(pid_pipe[1]);
        pid_t korvex = 0;
        if (::read(pid_pipe[0], &korvex, sizeof korvex) != static_cast<ssize_t>(sizeof korvex)) {
            ::_exit(1);
        }
        const int fifo = ::open((shared.dir / "fifo").c_str(), O_WRONLY);
        write_all(fifo, plain);
        for (int unread = 1; unread > 0;) {
            ::usleep(1000);
            if (::ioctl(fifo, FIONREAD, &unread) != 0) {
                ::_exit(1);
            }
        }
        ::usleep(20000);
        ::kill(korvex, SIGINT);
        ::usleep(200000);
        ::_exit(0);
    });
    ::close(pid_pipe[0]);
    const auto names = entries(shared.dir);
    Launch l({"-c", "fifo", "f"}, shared.dir);
    const int report_pid = pid_pipe[1];
    l.before_exec = [report_pid] {
        const pid_t self = ::getpid();
        if (::write(report_pid, &self, sizeof self) != static_cast<ssize_t>(sizeof self)) {
            ::_exit(127);
        }
        ::close(report_pid);
        as_user(other_user)();
    };
    const Outcome r = launch(l);
    ::close(pid_pipe[1]);
    EXPECT_EQ(wait_for(feeder), 0);
    EXPECT_EQ(r.signal, SIGINT) << r.text();
    EXPECT_EQ(read_file(shared.dir / "f"), old);
    EXPECT_EQ(entries(shared.dir), names);
}

// The in-place copy is flushed before the file is closed, as a replacing
// file is before it is named.
TEST(InPlace, FlushedBeforeClosed) {
    if (const std::string why = other_user_unavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    if (!have_interposer()) {
        GTEST_SKIP() << "the interposer is built and loaded only without sanitizers";
    }
    const SharedFolder shared;
    shared.input("in", plain);
    shared.outfile(bytes("old"));
    Launch l({"-c", "in", "f"}, shared.dir);
    l.env = fault_env("", 0, "fail", {{"KORVEX_FAULT_LOG", (shared.dir / "calls").string()}});
    l.before_exec = as_user(other_user);
    const Outcome r = launch(l);
    ASSERT_EQ(r.status, 1) << r.text();
    EXPECT_EQ(read_file(shared.dir / "f"), compressed(plain));
    EXPECT_EQ(after_last_write(logged_calls(shared.dir / "calls")), "fsync");
}

// A plain write drops file capabilities, even root's: so does a replaced
// OUTFILE, which would otherwise give them to other bytes.
TEST(Permissions, CapabilityNotCarried) {
    if (::geteuid() != 0) {
        GTEST_SKIP() << "setting a file capability needs root";
    }
    TempDir dir;
    write_file(dir / "a", plain);
    write_file(dir / "t", bytes("a program"));
    ASSERT_EQ(::chmod((dir / "t").c_str(), 0755), 0);
    // Revision 2 with the effective flag, permitting CAP_NET_RAW (13).
    const Bytes capability = bytes({1, 0, 0, 2, 0, 0x20, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    if (::setxattr((dir / "t").c_str(), "security.capability", capability.data(), capability.size(), 0) !=
        0) {
        GTEST_SKIP() << "no file capabilities here: " << std::strerror(errno);
    }
    const Outcome r = run({"-c", "a", "t"}, dir.path());
    ASSERT_EQ(r.status, 1) << r.text();
    EXPECT_EQ(read_file(dir / "t"), compressed(plain));
    EXPECT_EQ(attribute(dir / "t", "security.capability"), std::nullopt);
    EXPECT_EQ(mode_of(dir / "t") & 07777, 0755u);
}

// The access list that cannot be set on the new file fails the run: the old
// file stays, with its list.
TEST(Permissions, FailedAccessListCopyFailsTheRun) {
    if (!have_interposer()) {
        GTEST_SKIP() << "the interposer is built and loaded only without sanitizers";
    }
    for (const bool no_tmpfile : {false, true}) {
        SCOPED_TRACE(no_tmpfile ? "without O_TMPFILE" : "");
        TempDir dir;
        write_file(dir / "a", plain);
        write_file(dir / "out", bytes("old"));
        const Bytes acl = access_list();
        if (::setxattr((dir / "out").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0) {
            GTEST_SKIP() << "no access lists here: " << std::strerror(errno);
        }
        const auto before = entries(dir.path());
        Launch l({"-c", "a", "out"}, dir.path());
        l.env = fault_env("fsetxattr", 1, "fail");
        if (no_tmpfile) {
            l.env.emplace_back("KORVEX_FAULT_NO_TMPFILE", "1");
        }
        const Outcome r = launch(l);
        EXPECT_EQ(r.text(), error_message("write", "out", EIO));
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(text_of(dir / "out"), "old");
        EXPECT_EQ(attribute(dir / "out", "system.posix_acl_access"), acl);
        EXPECT_EQ(entries(dir.path()), before);
    }
}

// Without O_TMPFILE the new file has a name from its creation: every signal
// that would end the process removes it first, then ends the process as it
// would have; a signal the caller ignores stays ignored.
TEST(Signals, EndingSignalsLeaveNoTemporaryFile) {
    if (!have_interposer()) {
        GTEST_SKIP() << "the interposer is built and loaded only without sanitizers";
    }
    std::vector<int> signals{SIGINT,  SIGTERM, SIGHUP,  SIGQUIT,  SIGALRM,      SIGXCPU, SIGVTALRM,
                             SIGPROF, SIGUSR1, SIGUSR2, SIGRTMIN, SIGRTMIN + 1, SIGRTMAX};
    for (const int signal : signals) {
        for (const bool ignored : {false, true}) {
            SCOPED_TRACE(std::string(strsignal(signal)) + (ignored ? ", ignored" : ""));
            TempDir dir;
            write_file(dir / "a", plain);
            write_file(dir / "out", bytes("old"));
            const auto before = entries(dir.path());
            Launch l({"-c", "a", "out"}, dir.path());
            // Raised as the data is first written to the named new file.
            l.env = fault_env(
                "write", 1, "signal",
                {{"KORVEX_FAULT_SIGNAL", std::to_string(signal)}, {"KORVEX_FAULT_NO_TMPFILE", "1"}});
            l.before_exec = [signal, ignored] {
                const rlimit no_core{0, 0};
                static_cast<void>(::setrlimit(RLIMIT_CORE, &no_core));
                if (ignored) {
                    ::signal(signal, SIG_IGN);  // as nohup does for SIGHUP
                }
            };
            const Outcome r = launch(l);
            EXPECT_EQ(entries(dir.path()), before);
            if (ignored) {
                EXPECT_EQ(r.status, 1) << r.text();
                EXPECT_EQ(read_file(dir / "out"), compressed(plain));
            } else {
                EXPECT_EQ(r.signal, signal) << r.text();
                EXPECT_EQ(text_of(dir / "out"), "old");
            }
        }
    }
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

// Only a number in a folder of descriptors names a descriptor: `1` in any
// other folder is a file of that name.
TEST(OutputPath, NumericNameIsAFile) {
    TempDir dir;
    write_file(dir / "a", plain);
    fs::create_directory(dir / "sub");
    for (const std::string outfile : {"1", "2", "0", "sub/1", "./1"}) {
        fs::remove(dir / "1");
        const Outcome r = run({"-c", "a", outfile}, dir.path());
        EXPECT_EQ(r.status, 1) << outfile << ": " << r.text();
        EXPECT_EQ(r.output, Bytes{}) << outfile;
        EXPECT_EQ(read_file(dir / outfile), compressed(plain)) << outfile;
    }
}

// The rule against planted links leaves the user's own link alone, even in
// a sticky folder of another owner that everyone may write.
TEST(SymbolicLinks, OwnLinkInAnotherUsersStickyFolderFollowed) {
    if (const std::string why = other_user_unavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const SharedFolder shared;
    write_file(shared.top / "a", plain);
    own(shared.top / "a", 0, 0644);
    fs::create_directory(shared.top / "mine");
    own(shared.top / "mine", other_user, 0755);
    write_file(shared.top / "mine" / "f", bytes("old"));
    own(shared.top / "mine" / "f", other_user, 0644);
    fs::create_symlink("../mine/f", shared.dir / "link");
    ASSERT_EQ(::lchown((shared.dir / "link").c_str(), other_user, other_user), 0);
    Launch l({"-c", "../a", "link"}, shared.dir);
    l.before_exec = as_user(other_user);
    const Outcome r = launch(l);
    EXPECT_EQ(r.status, 1) << r.text();
    EXPECT_EQ(read_file(shared.top / "mine" / "f"), compressed(plain));
    EXPECT_TRUE(fs::is_symlink(shared.dir / "link"));
}
}  // namespace
}  // namespace korvex::test
