// What the tests of the executable's failures share: short forms of
// launch(), the look of a folder and a file after a run, private mounts,
// other users, and the fault interposer's settings.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/test_util.h"

namespace korvex::test {

Outcome run(const std::vector<std::string>& args, const std::filesystem::path& cwd);

// The names in `dir`, to see that a run left nothing behind.
std::set<std::string> entries(const std::filesystem::path& dir);

// The mode of `path` itself (a link's own), or 0 when there is nothing there.
mode_t mode_of(const std::filesystem::path& path);

// The message of a failed `verb` ("create", "write", ...) on `path` with errno `error`.
std::string error_message(const std::string& verb, const std::string& path, int error);

// Bytes of a file as one string, for files that hold text or for a shorter
// failure message.
std::string text_of(const std::filesystem::path& path);

// `data` as korvex compresses it with `option`, to compare a run's output with.
Bytes compressed(const Bytes& data, const char* option = "-c");

// A line to compress, of a few bytes.
extern const Bytes plain;

#ifndef KORVEX_UNDER_ASAN
inline constexpr bool can_limit_memory = true;
#else
// The sanitizer reserves terabytes of address space up front.
inline constexpr bool can_limit_memory = false;
#endif

inline constexpr rlim_t mib = rlim_t{1} << 20;

// Mounts are made in a mount namespace of this test process alone, so that
// none of them is visible outside it or outlives it. Without the privilege
// for that, a user namespace may still grant it. Empty when that worked,
// else why not.
std::string enter_private_mounts();

// A small tmpfs on `dir` for the life of the object; `error` says why
// there is none.
class Tmpfs {
public:
    Tmpfs(const std::filesystem::path& dir, const std::string& options, unsigned long flags = 0);
    ~Tmpfs();
    Tmpfs(const Tmpfs&) = delete;
    Tmpfs& operator=(const Tmpfs&) = delete;
    const std::string& error() const { return error_; }

private:
    std::filesystem::path dir_;
    std::string error_;
};

// The user the tests run korvex as when they need another one.
inline constexpr uid_t other_user = 65534;

// Runs korvex as another user, without any groups of its own.
std::function<void()> as_user(uid_t uid);

// Gives `path` to `uid` (and the group of the same number) with `mode`.
void own(const std::filesystem::path& path, uid_t uid, mode_t mode);

// Why korvex cannot be run as other_user here, or empty where it can.
std::string other_user_unavailable();

// Another user's writable file in a sticky folder that everyone may write:
// other_user may write it but not replace it, so it is written in place.
struct SharedFolder {
    TempDir top;
    std::filesystem::path dir = top / "d";
    SharedFolder();
    // A file of other_user's that it may read.
    void input(const std::string& name, const Bytes& data) const;
    void outfile(const Bytes& old) const;
};

// The interposer where korvex, run as another user too, can load it; only
// in builds that have one (not under the sanitizers).
const std::string& fault_lib();

// The interposer's settings for one run, or empty where it is not built; a
// test that needs it skips there (sanitizer builds).
using Env = std::vector<std::pair<std::string, std::string>>;
Env fault_env(const std::string& call, long at, const std::string& mode, const Env& more = {});

bool have_interposer();

// Runs korvex on the first `count` of the CPUs this process may use, and so
// on that many threads.
std::function<void()> on_cpus(int count);

// The names of the calls a run made, in order, from the interposer's log.
std::vector<std::string> logged_calls(const std::filesystem::path& log);

// What a run did after its last write, among the calls that end a file's
// life: flushed first, or a crash could leave a name on a partial file.
std::string after_last_write(const std::vector<std::string>& calls);

}  // namespace korvex::test
