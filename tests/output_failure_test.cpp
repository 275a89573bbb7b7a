// What the executable does when OUTFILE fails it: one message naming the
// file, status 0, no OUTFILE or temporary file left behind, INFILE and an
// existing OUTFILE exactly as they were, after every call that can fail and
// every signal that ends a run; a read or write that a signal interrupts is
// made again.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/failure_util.h"
#include "tests/test_util.h"

namespace korvex::test {
namespace {

namespace fs = std::filesystem;

// Three blocks of -d's output, from a stream that takes several reads, with
// copies that reach back across the first block's end.
const Bytes& several_blocks() {
    static const Bytes data =
        concat({random_bytes(1200000, 4, 10), repeat(3, std::size_t{1} << 20), random_bytes(150000, 16, 11)});
    return data;
}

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

// The environment in which the `n`th allocation of 1 MiB or more fails, as
// the third of -d's windows does where memory runs short; empty where the
// interposer is not built.
std::vector<std::pair<std::string, std::string>> big_alloc_failure_env(int n) {
#if defined(KORVEX_UNDER_ASAN) || !defined(KORVEX_FAULT_LIB)
    static_cast<void>(n);
    return {};
#else
    return {{"LD_PRELOAD", fault_lib()}, {"KORVEX_FAULT_BIG_ALLOC", std::to_string(n)}};
#endif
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
// new file, a pipe and INFILE itself. So too where only two of its three
// windows can be had, or one (then on one thread).
TEST(WriterThread, SameBytesWithAndWithoutIt) {
    const Bytes& data = several_blocks();
    const Bytes packed = compressed(data);
    const struct {
        const char* what;
        std::vector<std::pair<std::string, std::string>> env;
    } limits[] = {
        {"", {}},
        {" without a thread", no_thread_env()},
        {" in two windows", big_alloc_failure_env(3)},
        {" in one window", big_alloc_failure_env(2)},
    };
    for (const auto& limit : limits) {
        if (*limit.what != '\0' && limit.env.empty()) {
            continue;  // no interposer in this build
        }
        for (const std::string outfile : {"out", "/dev/stdout", "a"}) {
            SCOPED_TRACE(outfile + limit.what);
            TempDir dir;
            write_file(dir / "a", packed);
            Launch l({"-d", "a", outfile}, dir.path());
            l.env = limit.env;
            // A run that waits for ever on a window it never had ends as a
            // failure, not as a stuck test; the run itself takes milliseconds.
            l.before_exec = [] { ::alarm(120); };
            const Outcome r = launch(l);
            EXPECT_EQ(r.status, 1) << r.text().substr(0, 100);
            EXPECT_TRUE((outfile == "/dev/stdout" ? r.output : read_file(dir / outfile).value_or(Bytes{})) ==
                        data);
        }
    }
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

// A file mounted over OUTFILE (mount --bind, as containers do) cannot be
// replaced by a rename: that is known before the work, and it is written in
// place, as a plain write would, through to the file bound there. INFILE
// itself is refused rather than put at risk, as in place it always is.
TEST(OutputPath, MountPointWrittenInPlace) {
    const std::string error = enter_private_mounts();
    if (!error.empty()) {
        GTEST_SKIP() << error;
    }
    const Bytes packed = compressed(plain);
    for (const char* option : {"-c", "-d"}) {
        SCOPED_TRACE(option);
        TempDir dir;
        write_file(dir / "a", std::string(option) == "-c" ? plain : packed);
        write_file(dir / "out", bytes("old"));
        write_file(dir / "cover", bytes("mounted"));
        ASSERT_EQ(::mount((dir / "cover").c_str(), (dir / "out").c_str(), nullptr, MS_BIND, nullptr), 0)
            << std::strerror(errno);
        const auto before = entries(dir.path());
        Launch l({option, "a", "out"}, dir.path());
        l.env = fault_env("", 0, "fail", {{"KORVEX_FAULT_LOG", (dir / "calls").string()}});
        const Outcome r = launch(l);
        EXPECT_EQ(r.status, 1) << r.text();
        const Bytes& expected = std::string(option) == "-c" ? packed : plain;
        EXPECT_EQ(read_file(dir / "out"), expected);
        EXPECT_EQ(read_file(dir / "cover"), expected);
        if (have_interposer()) {
            const std::vector<std::string> calls = logged_calls(dir / "calls");
            fs::remove(dir / "calls");
            EXPECT_EQ(std::count(calls.begin(), calls.end(), "memfd_create"), 1);
            EXPECT_EQ(std::count(calls.begin(), calls.end(), "renameat"), 0);
        }
        EXPECT_EQ(entries(dir.path()), before);
        ::umount2((dir / "out").c_str(), MNT_DETACH);

        // The bound file as INFILE and OUTFILE both.
        write_file(dir / "cover", std::string(option) == "-c" ? plain : packed);
        ASSERT_EQ(::mount((dir / "cover").c_str(), (dir / "a").c_str(), nullptr, MS_BIND, nullptr), 0);
        const Bytes held = *read_file(dir / "cover");
        const Outcome same = run({option, "a", "a"}, dir.path());
        EXPECT_EQ(same.text(), error_message("create", "a", EBUSY));
        EXPECT_EQ(same.status, 0);
        EXPECT_EQ(read_file(dir / "a"), held);
        ::umount2((dir / "a").c_str(), MNT_DETACH);
    }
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

// A read or write that a signal interrupts before any byte has moved
// (EINTR) is made again: every one of them, in turn, in each way korvex
// reads and writes (blocks, the rewritten header of a pipe's output, the
// in-place copy), leaves the run as it would have been.
TEST(Interrupted, ReadsAndWritesAreRetried) {
    if (!have_interposer()) {
        GTEST_SKIP() << "the interposer is built and loaded only without sanitizers";
    }
    const bool other_user_ok = other_user_unavailable().empty();
    const Bytes data = concat({random_bytes(500000, 8, 51), repeat(4, 100000)});
    const Bytes packed = compressed(data);
    const Bytes& blocks = several_blocks();
    const Bytes packed_blocks = compressed(blocks);
    const struct {
        const char* what;
        std::vector<std::string> args;
        const Bytes& input;  // INFILE "in", and standard input
        bool in_place;
        Bytes expected;
    } cases[] = {
        {"-c into a new file", {"-c", "in", "out"}, data, false, packed},
        {"-c from a pipe", {"-c", "/dev/stdin", "out"}, data, false, packed},
        {"-d of several blocks", {"-d", "in", "out"}, packed_blocks, false, blocks},
        {"-c2 from a pipe in place", {"-c2", "/dev/stdin", "f"}, data, true, compressed(data, "-c2")},
    };
    for (const auto& c : cases) {
        if (c.in_place && !other_user_ok) {
            continue;
        }
        // Returns the calls of the run, from its log.
        const auto attempt = [&](const std::string& call, long at) {
            const SharedFolder shared;
            shared.input("in", c.input);
            shared.outfile(bytes("old"));
            // Where other_user may write it.
            const fs::path log = shared.top / "calls";
            write_file(log, {});
            own(log, other_user, 0644);
            Launch l(c.args, shared.dir);
            l.stdin_data = c.input;
            l.env = fault_env(call, at, "eintr", {{"KORVEX_FAULT_LOG", log.string()}});
            // One thread: a pipe then outlasts the first window.
            const bool in_place = c.in_place;
            l.before_exec = [in_place] {
                on_cpus(1)();
                if (in_place) {
                    // The pipe is the test's: /dev/stdin opens it anew, as its owner.
                    if (::fchown(STDIN_FILENO, other_user, other_user) != 0) {
                        ::_exit(126);
                    }
                    as_user(other_user)();
                }
            };
            const Outcome r = launch(l);
            EXPECT_EQ(r.status, 1) << r.text();
            EXPECT_TRUE(read_file(shared.dir / c.args[2]) == c.expected);
            return logged_calls(log);
        };
        SCOPED_TRACE(c.what);
        const std::vector<std::string> calls = attempt("", 0);
        std::map<std::string, long> seen;
        for (const std::string& call : calls) {
            if (call == "read" || call == "write" || call == "pread" || call == "pwrite") {
                const long at = ++seen[call];
                SCOPED_TRACE(call + " " + std::to_string(at));
                attempt(call, at);
            }
        }
        EXPECT_GT(seen["read"], 1);
        EXPECT_GT(seen["write"], 1);
        if (std::string(c.args[1]) == "/dev/stdin") {
            EXPECT_GE(seen["pwrite"], 1);
        }
        if (c.in_place) {
            EXPECT_GE(seen["pread"], 1);
        }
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

}  // namespace
}  // namespace korvex::test
