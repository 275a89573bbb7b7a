// Helpers shared by the tests: byte vectors, generated inputs, temporary
// folders and running the real executable.
#pragma once

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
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

struct RunResult {
    std::string output;  // everything written to standard output
    int status = -1;     // exit status, or -1 when killed by a signal
};

// Runs the korvex executable with `args` in the folder `cwd`, on the CPUs
// `cpus` alone as taskset does, or unrestricted when there are none.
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

// In a child process that has set up its descriptors: replaces it with the
// korvex executable run with `args`, or ends it with status 127.
[[noreturn]] void exec_korvex(const std::vector<std::string>& args);

}  // namespace korvex::test
