// What the executable does when OUTFILE fails it: one message naming the
// file, status 0, no OUTFILE or temporary file left behind, INFILE and an
// existing OUTFILE exactly as they were, after every call that can fail and
// every signal that ends a run.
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
