/*
 * Builds byte inputs for the tests, runs the encoder in-process on them, and starts the korvex
 * executable in a controlled child whose output, errors and ending come back to the caller. A run
 * goes from run_korvex() to launch(), which forks a feeder for standard input and a second child
 * that sets itself up and then becomes korvex. The program's path is settled once per process,
 * before tests fork, and is a copy in a temporary folder when other users could not run the
 * original. Forked children leave through _exit or execv, so the static objects that own that
 * folder are destroyed in the parent alone.
 */
#include "tests/test_util.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>

#include "codec/encoder.h"
#include "codec/workspace.h"
#include "tests/reference_encoder.h"

namespace korvex::test {

// Values are narrowed modulo 256, so 255 and -1 both give the byte 0xFF.
Bytes bytes(std::initializer_list<int> values) {
    Bytes out;
    for (int v : values) {
        out.push_back(static_cast<std::uint8_t>(v));
    }
    return out;
}

Bytes bytes(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes repeat(std::uint8_t value, std::size_t count) { return Bytes(count, value); }

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// Two uppercase digits per byte with single spaces between: the bytes 10 and 255 give "0A FF", and
// empty data gives an empty string.
std::string hex(const Bytes& data) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (std::uint8_t b : data) {
        if (!out.empty()) {
            out += ' ';
        }
        out += digits[b >> 4];
        out += digits[b & 15];
    }
    return out;
}

// `alphabet` must not be 0, since it is the divisor. With 3, the bytes are 0, 1 and 2. The
// standard fixes the sequence of mt19937_64 for a given seed, and the plain remainder adds nothing
// that varies by library, so a seed gives the same bytes everywhere.
Bytes random_bytes(std::size_t size, unsigned alphabet, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    Bytes out(size);
    for (auto& b : out) {
        b = static_cast<std::uint8_t>(rng() % alphabet);
    }
    return out;
}

// Built on the first call and kept until the process ends; each encode() in the process works
// through this same object.
EncoderWorkspace& shared_workspace() {
    static const auto workspace = std::make_unique<EncoderWorkspace>();
    return *workspace;
}

Bytes encode(CompressionType type, const Bytes& input) {
    Bytes out(stream_bound(input.size()));
    // The buffer first has the size stream_bound() gives for the input, then is cut to the length
    // encode_stream() returns.
    out.resize(encode_stream(type, input, out, shared_workspace()));
    return out;
}

// An empty file gives an empty vector, which differs from the nullopt of a file that cannot be
// opened.
std::optional<Bytes> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return std::nullopt;
    }
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::filesystem::path& path, const Bytes& data) {
    // Cleared so that the message below cannot quote an error left by an earlier call.
    errno = 0;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    // Closing flushes what the stream still buffers, so a write that fails only at that point is
    // seen by the check that follows.
    out.close();
    if (!out) {
        // The cause, which only the machine can give here (space, quota,
        // memory), is what tells a fault of the test from one of its setting.
        throw std::runtime_error("cannot write " + path.string() + ": " + std::strerror(errno));
    }
}

namespace {

// Lists the folder itself, not its subfolders. With the error code passed, a folder that cannot be
// opened gives an empty list instead of an exception. Sorting is needed because directory order is
// unspecified.
std::vector<std::filesystem::path> files_in(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
        if (entry.is_regular_file()) {
            files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

}  // namespace

std::vector<std::filesystem::path> real_corpus_files() { return files_in(KORVEX_CORPUS_DIR); }

std::vector<std::filesystem::path> sample_files() { return files_in(KORVEX_SAMPLE_DIR); }

// Sample files come first, then the corpus; each group is sorted on its own and the joined list is
// not sorted again.
std::vector<std::filesystem::path> corpus_files() {
    std::vector<std::filesystem::path> files = sample_files();
    if (files.empty()) {
        throw std::runtime_error("no sample files in " KORVEX_SAMPLE_DIR);
    }
    if (KORVEX_TEST_WITH_CORPUS) {
        const std::vector<std::filesystem::path> real = real_corpus_files();
        if (real.empty()) {
            throw std::runtime_error("no files in " KORVEX_CORPUS_DIR);
        }
        files.insert(files.end(), real.begin(), real.end());
    }
    return files;
}

TempDir::TempDir() {
    // mkdtemp replaces the X's in place, so it needs a writable string, and the real name is in
    // `pattern` only after the call.
    std::string pattern = (std::filesystem::temp_directory_path() / "korvex-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("mkdtemp failed");
    }
    path_ = pattern;
}

TempDir::~TempDir() {
    // The overload taking an error code keeps a failed removal from throwing out of the
    // destructor.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

namespace {

// Whether users other than the owner may run the program at `path`: it and
// every folder above it open to others.
bool others_reach(const std::filesystem::path& path) {
    struct stat st {};
    for (std::filesystem::path p = path;; p = p.parent_path()) {
        // The same bit means "may execute" on the file and "may pass through" on a folder. For
        // /home/u/build/korvex the walk checks the file, build, u, home and /, so a mode of 0700
        // on u alone makes the answer false.
        if (::stat(p.c_str(), &st) != 0 || (st.st_mode & S_IXOTH) == 0) {
            return false;
        }
        if (p == p.root_path() || p.parent_path() == p) {
            return true;
        }
    }
}

// Copies of files other users cannot reach, in one folder of this process
// that goes at its exit. Children end with _exit and leave it alone.
class ReachableCopies {
public:
    ReachableCopies() = default;
    ReachableCopies(const ReachableCopies&) = delete;
    ReachableCopies& operator=(const ReachableCopies&) = delete;
    ~ReachableCopies() {
        std::error_code ec;
        if (!folder_.empty()) {
            std::filesystem::remove_all(folder_, ec);
        }
    }

    // Returns a reference into the map, which stays valid as more entries are added because
    // std::map does not move its nodes.
    const std::string& of(const std::string& path) {
        const auto known = copies_.find(path);
        if (known != copies_.end()) {
            return known->second;
        }
        // The entry starts as the original path, so a failure at any later step leaves that path
        // as the remembered answer.
        std::string& result = copies_[path] = path;
        if (others_reach(path) || !make_folder()) {
            return result;
        }
        const std::filesystem::path copy = folder_ / std::filesystem::path(path).filename();
        std::error_code ec;
        if (std::filesystem::copy_file(path, copy, ec) && ::chmod(copy.c_str(), 0755) == 0) {
            result = copy.string();
        }
        return result;
    }

private:
    // Makes the folder when first needed. mkdtemp creates it with mode 0700, which would shut
    // other users out, hence the chmod; `folder_` is set only once both have succeeded.
    bool make_folder() {
        if (folder_.empty()) {
            std::string pattern = (std::filesystem::temp_directory_path() / "korvex-exe-XXXXXX").string();
            if (::mkdtemp(pattern.data()) == nullptr || ::chmod(pattern.c_str(), 0755) != 0) {
                return false;
            }
            folder_ = pattern;
        }
        return true;
    }

    std::filesystem::path folder_;
    std::map<std::string, std::string> copies_;
};

// Made before any test forks, so that each test process copies at most once.
const std::string& program_at_start = korvex_exe();

}  // namespace

// The object is local to the function so that it exists even when the first call comes during
// static initialisation, as it does through korvex_exe().
const std::string& reachable_copy(const std::string& path) {
    static ReachableCopies copies;
    return copies.of(path);
}

const std::string& korvex_exe() {
    static const std::string& exe = reachable_copy(KORVEX_EXE);
    return exe;
}

namespace {

// In a child process that has set up its descriptors: replaces it with the
// korvex executable run with `args`, or ends it with status 127.
[[noreturn]] void exec_korvex(const std::vector<std::string>& args) {
    // execv takes pointers to writable characters, so the path and arguments are copied into
    // strings that stay alive until the process image is replaced.
    std::string exe = korvex_exe();
    std::vector<std::string> copies(args);
    std::vector<char*> argv{exe.data()};
    for (auto& a : copies) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
}

}  // namespace

// A write may take only part of the data, so the loop goes on from `done`. An error ends it
// without a report to the caller.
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

// The end comes only when no process holds the pipe's write side open any more, so callers must
// close their own copy first.
Bytes read_all(int fd) {
    Bytes out;
    std::uint8_t chunk[65536];
    ssize_t n;
    while ((n = ::read(fd, chunk, sizeof chunk)) > 0) {
        out.insert(out.end(), chunk, chunk + n);
    }
    return out;
}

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

// An exit with status 3 returns 3 and leaves `*signal` as it was; an end by SIGKILL returns -1 and
// stores 9.
int wait_for(pid_t pid, int* signal) {
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    if (signal != nullptr && WIFSIGNALED(wstatus)) {
        *signal = WTERMSIG(wstatus);
    }
    return WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
}

Outcome launch(const Launch& l) {
    int in_pipe[2];
    int out_pipe[2];
    int err_pipe[2];
    if (::pipe(in_pipe) != 0 || ::pipe(out_pipe) != 0 || ::pipe(err_pipe) != 0) {
        throw std::runtime_error("pipe failed");
    }
    // A separate feeder, so that neither pipe can stall the other.
    const pid_t feeder = spawn([&] {
        // The feeder keeps only the end it writes to. Holding the output pipes' write ends would
        // delay the end of the parent's reads, and holding in_pipe[0] could leave it blocked on a
        // full pipe after korvex has gone.
        for (int fd : {in_pipe[0], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
            ::close(fd);
        }
        if (l.stdin_data) {
            write_all(in_pipe[1], *l.stdin_data);
        }
    });
    // Becomes korvex. When `stdout_fd` is given, the output pipe gets no writer here, so the
    // captured output is empty.
    const pid_t child = spawn([&] {
        if (l.stdin_data) {
            ::dup2(in_pipe[0], STDIN_FILENO);
        } else {
            ::dup2(::open("/dev/null", O_RDONLY), STDIN_FILENO);
        }
        ::dup2(l.stdout_fd ? *l.stdout_fd : out_pipe[1], STDOUT_FILENO);
        ::dup2(err_pipe[1], STDERR_FILENO);
        for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
            ::close(fd);
        }
        // The signals the tests send end the run as they would in a shell,
        // whatever the test runner ignores or blocks.
        sigset_t none;
        // A blocked mask and ignored signals both survive execv, so they would otherwise carry
        // over into korvex.
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int signal = 1; signal < NSIG; ++signal) {
            if (signal != SIGKILL && signal != SIGSTOP) {
                ::signal(signal, SIG_DFL);
            }
        }
        // The CPU set is also kept across execv. Failure to apply it ends the child with 126,
        // apart from the 127 used for the other setup steps.
        if (!l.cpus.empty()) {
            cpu_set_t set;
            CPU_ZERO(&set);
            for (std::size_t cpu : l.cpus) {
                CPU_SET(cpu, &set);
            }
            if (::sched_setaffinity(0, sizeof set, &set) != 0) {
                ::_exit(126);
            }
        }
        ::umask(l.umask);
        // A child asked for no limit keeps a hard limit this process has,
        // rather than fail to start.
        const rlimit limit{l.address_space, l.address_space};
        if ((::setrlimit(RLIMIT_AS, &limit) != 0 && l.address_space != RLIM_INFINITY) ||
            ::chdir(l.cwd.c_str()) != 0) {
            ::_exit(127);
        }
        // These are added to the inherited environment and replace variables of the same name.
        for (const auto& [name, value] : l.env) {
            ::setenv(name.c_str(), value.c_str(), 1);
        }
        if (l.before_exec) {
            l.before_exec();
        }
        // "{pid}" in an argument stands for korvex's own process, which this is.
        std::vector<std::string> args = l.args;
        // Only the first "{pid}" in an argument is replaced: in process 4321, "out-{pid}" becomes
        // "out-4321". The number stays right because execv keeps the process id.
        for (std::string& a : args) {
            if (const std::size_t at = a.find("{pid}"); at != std::string::npos) {
                a.replace(at, 5, std::to_string(::getpid()));
            }
        }
        exec_korvex(args);
    });
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // The closes above must come before the reads: a write end left open here would keep
    // read_all() from seeing the end, and an open in_pipe[1] would keep korvex waiting for more
    // input.
    Outcome outcome;
    // Messages are short: standard error's pipe holds them while this reads
    // standard output to its end.
    outcome.output = read_all(out_pipe[0]);
    outcome.errors = read_all(err_pipe[0]);
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    // Waiting follows the reads, since a child blocked on a full output pipe would never end.
    outcome.status = wait_for(child, &outcome.signal);
    // Collects the feeder so that it does not stay a zombie. Its status is ignored, because korvex
    // may end without reading its input.
    wait_for(feeder);
    return outcome;
}

// Standard error and the signal number are dropped; callers that need them use launch().
RunResult run_korvex(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                     const std::vector<std::size_t>& cpus) {
    Launch l(args, cwd);
    l.cpus = cpus;
    const Outcome outcome = launch(l);
    return {outcome.text(), outcome.status};
}

// Ascending CPU numbers, in the form `Launch::cpus` takes: a mask with bits 0 and 3 set gives {0,
// 3}.
std::vector<std::size_t> allowed_cpus() {
    cpu_set_t own;
    CPU_ZERO(&own);
    if (::sched_getaffinity(0, sizeof own, &own) != 0) {
        throw std::runtime_error("sched_getaffinity failed");
    }
    std::vector<std::size_t> cpus;
    for (std::size_t cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &own)) {
            cpus.push_back(cpu);
        }
    }
    return cpus;
}

}  // namespace korvex::test
