// INFILE and OUTFILE as one file, and OUTFILE written in place where no new
// file may be made beside it: the old content stays until the whole result
// can replace it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <set>
#include <string>
#include <vector>

#include "tests/failure_util.h"
#include "tests/test_util.h"

namespace korvex::test {
namespace {

namespace fs = std::filesystem;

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

// In place on a file system that cannot reserve blocks (ext2: fallocate
// fails with EOPNOTSUPP), the room for a result longer than the old content
// is taken by writing zeros past its end before it is given up: a disk too
// small leaves OUTFILE as it was, with the write message, and one large
// enough gets the whole result.
TEST(InPlace, FileSystemWithoutReservationKeepsTheOldContentWhenFull) {
    if (const std::string why = other_user_unavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    const std::string error = enter_private_mounts();
    if (!error.empty()) {
        GTEST_SKIP() << error;
    }
    TempDir top;
    ASSERT_EQ(::chmod(top.path().c_str(), 0755), 0);
    const fs::path image = top / "ext2.img";
    const fs::path mnt = top / "mnt";
    fs::create_directory(mnt);
    {
        const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::ftruncate(fd, 1 << 20), 0);
        ::close(fd);
    }
    const std::string quiet = " > /dev/null 2>&1";
    ASSERT_EQ(std::system(("mkfs.ext2 -q -F -m 0 '" + image.string() + "'" + quiet).c_str()), 0)
        << "mkfs.ext2 (e2fsprogs) is needed";
    ASSERT_EQ(std::system(
                  ("mount -o loop -t ext2 '" + image.string() + "' '" + mnt.string() + "'" + quiet).c_str()),
              0)
        << "cannot mount a loop device";
    const Bytes old = random_bytes(400000, 256, 61);
    const struct {
        const char* what;
        Bytes input;
        bool fits;
    } cases[] = {
        {"1 MB into 400 KB on a 1 MB disk", random_bytes(1000000, 256, 62), false},
        {"450 KB into 400 KB", random_bytes(450000, 256, 63), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir in_dir;
        ASSERT_EQ(::chmod(in_dir.path().c_str(), 0755), 0);
        write_file(in_dir / "in", c.input);
        own(in_dir / "in", other_user, 0644);
        write_file(mnt / "f", old);
        own(mnt / "f", 0, 0666);
        ASSERT_EQ(::chmod(mnt.c_str(), 0755), 0);
        const auto names = entries(mnt);
        Launch l({"-c", (in_dir / "in").string(), "f"}, mnt);
        l.before_exec = as_user(other_user);
        const Outcome r = launch(l);
        EXPECT_EQ(entries(mnt), names);
        if (c.fits) {
            EXPECT_EQ(r.status, 1) << r.text();
            EXPECT_EQ(read_file(mnt / "f"), compressed(c.input));
        } else {
            EXPECT_EQ(r.text(), error_message("write", "f", ENOSPC));
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(read_file(mnt / "f"), old);
        }
    }
    ::umount2(mnt.c_str(), MNT_DETACH);
}

// A disk that fails during the in-place copy, once the old content is
// given up, says so in its message.
TEST(InPlace, FailureAfterTheOldContentWasGivenUpSaysSo) {
    if (const std::string why = other_user_unavailable(); !why.empty()) {
        GTEST_SKIP() << why;
    }
    if (!have_interposer()) {
        GTEST_SKIP() << "the interposer is built and loaded only without sanitizers";
    }
    const SharedFolder shared;
    shared.input("in", plain);
    shared.outfile(bytes("old"));
    const auto names = entries(shared.dir);
    Launch l({"-c", "in", "f"}, shared.dir);
    // The copy's first write, the file's input being of known size: no
    // header is rewritten before it.
    l.env = fault_env("pwrite", 1, "fail");
    l.before_exec = as_user(other_user);
    const Outcome r = launch(l);
    EXPECT_EQ(r.text(), "Error: Couldn't write file 'f' (" + std::string(std::strerror(EIO)) +
                            "); its old content is lost!\n");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(entries(shared.dir), names);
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

}  // namespace
}  // namespace korvex::test
