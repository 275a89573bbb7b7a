// What the executable does when files or memory fail it: one message naming
// the file, status 0, no OUTFILE or temporary file left behind, INFILE and
// an existing OUTFILE exactly as they were. Also the cases where it must not
// fail: pipes, devices, symbolic links, kept permission bits.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sched.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>

#include "tests/test_util.h"

namespace korvex::test {
namespace {

namespace fs = std::filesystem;

// How to start the executable beyond its arguments.
struct Launch {
    Launch(std::vector<std::string> a, fs::path dir) : args(std::move(a)), cwd(std::move(dir)) {}
    std::vector<std::string> args;
    fs::path cwd;
    std::optional<Bytes> stdin_data;  // fed through a pipe; /dev/null when absent
    mode_t umask = 022;
    rlim_t address_space = RLIM_INFINITY;
    std::vector<std::pair<std::string, std::string>> env;
    std::optional<int> stdout_fd;       // standard output instead of the pipe read here
    std::function<void()> before_exec;  // runs in the child just before korvex starts
};

struct Outcome {
    Bytes output;  // standard output, which may carry OUTFILE's bytes
    int status = -1;
    int signal = 0;  // the signal that ended the run, if one did
    std::string text() const { return std::string(output.begin(), output.end()); }
};

// Runs `body` in a child process that ends with _exit(0).
pid_t spawn(const std::function<void()>& body) {
    const pid_t pid = ::fork();
    if (pid < 0) {
        throw std::runtime_error("fork failed");
    }
    if (pid == 0) {
        body();
        ::_exit(0);
    }
    return pid;
}

int wait_for(pid_t pid, int* signal = nullptr) {
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    if (signal != nullptr && WIFSIGNALED(wstatus)) {
        *signal = WTERMSIG(wstatus);
    }
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

void write_all(int fd, const Bytes& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n <= 0) {
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

Bytes read_all(int fd) {
    Bytes out;
    std::uint8_t chunk[65536];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0) {
        out.insert(out.end(), chunk, chunk + n);
    }
    return out;
}

Outcome launch(const Launch& l) {
    int in_pipe[2];
    int out_pipe[2];
    if (::pipe(in_pipe) != 0 || ::pipe(out_pipe) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // A separate feeder, so that neither pipe can stall the other.
    const pid_t feeder = spawn([&] {
        ::close(in_pipe[0]);
        ::close(out_pipe[0]);
        ::close(out_pipe[1]);
        if (l.stdin_data) {
            write_all(in_pipe[1], *l.stdin_data);
        }
    });
    const pid_t child = spawn([&] {
        if (l.stdin_data) {
            ::dup2(in_pipe[0], STDIN_FILENO);
        } else {
            ::dup2(::open("/dev/null", O_RDONLY), STDIN_FILENO);
        }
        ::dup2(l.stdout_fd ? *l.stdout_fd : out_pipe[1], STDOUT_FILENO);
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) {
            ::close(fd);
        }
        ::umask(l.umask);
        const rlimit limit{l.address_space, l.address_space};
        if (::setrlimit(RLIMIT_AS, &limit) != 0 || ::chdir(l.cwd.c_str()) != 0) {
            ::_exit(127);
        }
        for (const auto& [name, value] : l.env) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
        if (l.before_exec) {
            l.before_exec();
        }
        exec_korvex(l.args);
    });
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    ::close(out_pipe[1]);
    Outcome outcome;
    outcome.output = read_all(out_pipe[0]);
    ::close(out_pipe[0]);
    outcome.status = wait_for(child, &outcome.signal);
    wait_for(feeder);
    return outcome;
}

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

// Where a buffer cannot be had: a pipe that must be held whole because the
// header cannot be rewritten, the decompressed output of a header claiming
// nearly 4 GiB.
TEST(MemoryLimit, ReportedNotCrashed) {
    if (!can_limit_memory) {
        GTEST_SKIP() << "an address-space limit cannot work under AddressSanitizer";
    }
    TempDir dir;
    Launch piped({"-c", "/dev/stdin", "/dev/stdout"}, dir.path());
    piped.stdin_data = Bytes(std::size_t{160} << 20, 'x');
    piped.address_space = 64 * mib;
    const Outcome pipe = launch(piped);
    EXPECT_EQ(pipe.text(), "Error: Not enough memory!\n");
    EXPECT_EQ(pipe.status, 0);

    write_file(dir / "claims_4g", bytes({1, 0xFF, 0xFF, 0xFF, 0xFF, 0x7F, 0xFF, 0xFF, 0x41}));
    const Outcome r = run_with_memory({"-d", "claims_4g", "out"}, dir.path(), 512 * mib);
    EXPECT_EQ(r.text(), "Error: Not enough memory!\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(fs::exists(dir / "out"));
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
    }
}

// Every file-system call korvex makes fails in turn, is cut short, or is
// where SIGTERM arrives. A run either succeeds with the right OUTFILE, or
// reports a problem and leaves every file as it was, or dies by the signal
// with OUTFILE either old or complete; never a stray temporary file.
TEST(FaultInjection, EveryCallFailsCleanly) {
#if defined(KORVEX_UNDER_ASAN) || !defined(KORVEX_FAULT_LIB)
    GTEST_SKIP() << "the interposer is built and loaded only without sanitizers";
#else
    const Bytes data = concat({plain, random_bytes(3000, 4, 9), repeat(7, 500)});
    const Bytes old = bytes("old content");
    Bytes packed;
    {
        TempDir dir;
        write_file(dir / "in", data);
        ASSERT_EQ(run({"-c", "in", "out"}, dir.path()).status, 1);
        packed = *read_file(dir / "out");
    }
    enum class Scenario { new_output, existing_output, same_file };
    enum class Fault { fail, shorten, signal };
    int runs = 0;
    for (const char* option : {"-c", "-c2", "-d"}) {
        const bool decompressing = std::string(option) == "-d";
        const Bytes& input = decompressing ? packed : data;
        Bytes expected = data;
        if (!decompressing) {
            TempDir dir;
            write_file(dir / "in", data);
            ASSERT_EQ(run({option, "in", "out"}, dir.path()).status, 1);
            expected = *read_file(dir / "out");
        }
        for (const Scenario scenario :
             {Scenario::new_output, Scenario::existing_output, Scenario::same_file}) {
            const std::string outfile = scenario == Scenario::same_file ? "in" : "out";
            const bool existing = scenario != Scenario::new_output;
            for (const bool no_tmpfile : {false, true}) {
                const auto attempt = [&](long at, Fault fault, const fs::path& log) {
                    TempDir dir;
                    write_file(dir / "in", input);
                    ASSERT_EQ(::chmod((dir / "in").c_str(), 0640), 0);
                    if (scenario == Scenario::existing_output) {
                        write_file(dir / "out", old);
                        ASSERT_EQ(::chmod((dir / "out").c_str(), 0640), 0);
                    }
                    const auto before = entries(dir.path());
                    Launch l({option, "in", outfile}, dir.path());
                    l.env = {{"LD_PRELOAD", KORVEX_FAULT_LIB}, {"KORVEX_FAULT_AT", std::to_string(at)}};
                    l.env.emplace_back("KORVEX_FAULT_MODE", fault == Fault::fail      ? "fail"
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
                    if (scenario != Scenario::same_file) {
                        EXPECT_EQ(in_after, input);
                    }
                };
                TempDir logs;
                {
                    SCOPED_TRACE("a clean run");
                    attempt(0, Fault::fail, logs / "calls");
                }
                std::vector<std::string> calls;
                const Bytes log = read_file(logs / "calls").value_or(Bytes{});
                std::istringstream lines(std::string(log.begin(), log.end()));
                for (std::string line; std::getline(lines, line);) {
                    calls.push_back(line);
                }
                ASSERT_GT(calls.size(), 10u);
                for (std::size_t k = 1; k <= calls.size(); ++k) {
                    const std::string& call = calls[k - 1];
                    SCOPED_TRACE(std::string(option) + " into " + outfile + (existing ? " (existing)" : "") +
                                 (no_tmpfile ? " without O_TMPFILE" : "") + ": call " + std::to_string(k) +
                                 ", " + call);
                    attempt(static_cast<long>(k), Fault::fail, {});
                    attempt(static_cast<long>(k), Fault::signal, {});
                    if (call == "read" || call == "write") {
                        attempt(static_cast<long>(k), Fault::shorten, {});
                    }
                }
            }
        }
    }
    RecordProperty("runs", runs);
#endif
}
}  // namespace
}  // namespace korvex::test
