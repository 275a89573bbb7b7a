// Helpers shared by the tests: byte vectors, generated inputs, temporary
// folders and running the real executable.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

// Defined in builds with AddressSanitizer, under which some tests cannot run
// or would take minutes.
#if defined(__SANITIZE_ADDRESS__)
#define KORVEX_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KORVEX_UNDER_ASAN 1
#endif
#endif

namespace korvex::test {

using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::initializer_list<int> values);
Bytes bytes(const std::string& text);
Bytes repeat(std::uint8_t value, std::size_t count);
Bytes concat(std::initializer_list<Bytes> parts);
std::string hex(const Bytes& data);

// Deterministic pseudo-random bytes drawn from the first `alphabet` byte values.
Bytes random_bytes(std::size_t size, unsigned alphabet, std::uint64_t seed);

std::optional<Bytes> read_file(const std::filesystem::path& path);
void write_file(const std::filesystem::path& path, const Bytes& data);

// The tests' real data: the sample files made at build time and, in a build
// with KORVEX_TEST_WITH_CORPUS, every file of KORVEX_CORPUS_DIR as well.
// Throws when any of them is missing, so that no test passes on nothing.
std::vector<std::filesystem::path> corpus_files();

// The files of KORVEX_CORPUS_DIR (the benchmark's), or none when it is not there.
std::vector<std::filesystem::path> real_corpus_files();

// The sample files made at build time.
std::vector<std::filesystem::path> sample_files();

// A fresh folder, removed with everything in it when the object goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

private:
    std::filesystem::path path_;
};

// How to start the korvex executable: its arguments and folder, and what
// the child is given beyond them.
struct Launch {
    Launch(std::vector<std::string> a, std::filesystem::path dir) : args(std::move(a)), cwd(std::move(dir)) {}
    // "{pid}" in an argument stands for korvex's own process id.
    std::vector<std::string> args;
    std::filesystem::path cwd;
    std::optional<Bytes> stdin_data;  // fed through a pipe; /dev/null when absent
    mode_t umask = 022;
    rlim_t address_space = RLIM_INFINITY;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::size_t> cpus;      // the CPUs it may run on, as taskset does; all when empty
    std::optional<int> stdout_fd;       // standard output instead of the pipe read here
    std::function<void()> before_exec;  // runs in the child just before korvex starts
};

struct Outcome {
    Bytes output;  // standard output, which may carry OUTFILE's bytes
    Bytes errors;  // standard error
    int status = -1;
    int signal = 0;  // the signal that ended the run, if one did
    std::string text() const { return std::string(output.begin(), output.end()); }
    std::string error_text() const { return std::string(errors.begin(), errors.end()); }
};

// Runs korvex as `l` says, with every signal at its default disposition and
// none blocked, and waits for its end.
Outcome launch(const Launch& l);

// Writes all of `data` to the descriptor `fd`, or as much as it takes.
void write_all(int fd, const Bytes& data);

// Reads the descriptor `fd` to its end.
Bytes read_all(int fd);

// Runs `body` in a child process that ends with _exit(0).
pid_t spawn(const std::function<void()>& body);

// Waits for the child `pid`: its exit status, or -1 and the ending signal in
// `*signal` when one ended it.
int wait_for(pid_t pid, int* signal = nullptr);

struct RunResult {
    std::string output;  // everything written to standard output
    int status = -1;     // exit status, or -1 when killed by a signal
};

// launch() of `args` in the folder `cwd`, on the CPUs `cpus` alone, or
// unrestricted when there are none.
RunResult run_korvex(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                     const std::vector<std::size_t>& cpus = {});

// The CPUs this process may run on.
std::vector<std::size_t> allowed_cpus();

// The korvex program the tests run: the build's own, or, where other users
// cannot reach it (a build inside a private home folder), a copy of it in a
// folder they can, for the tests that run it as another user.
const std::string& korvex_exe();

// `path` where other users can reach it, else a copy of it that they can,
// kept until this process ends.
const std::string& reachable_copy(const std::string& path);

}  // namespace korvex::test
