/*
 * Helpers for tests that run korvex and check how it fails. Some inspect what a run left behind:
 * names, modes, text, logged calls. Others prepare the conditions of a run, such as a private
 * tmpfs, a shared sticky folder, or the environment that preloads the fault library. as_user() and
 * on_cpus() return closures meant for the child process, so they end it with _exit() instead of
 * throwing. Mount and user switching need privileges, so their helpers return a reason as text,
 * empty on success.
 */
#include "tests/failure_util.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>
#include <grp.h>
#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvex::test {

namespace fs = std::filesystem;

Outcome run(const std::vector<std::string>& args, const fs::path& cwd) { return launch({args, cwd}); }

std::set<std::string> entries(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) {
        names.insert(e.path().filename().string());
    }
    return names;
}

// The result holds the file type bits as well as the permissions, so a plain 0644 file gives
// 0100644. An lstat() failure of whatever kind gives 0.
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

std::string enter_private_mounts() {
    // The static initializer runs once per process; later calls return the same result without
    // unsharing again.
    static std::string failure = []() -> std::string {
        if (::unshare(CLONE_NEWNS) != 0) {
            // Read before unshare(): inside the new user namespace the ids have no mapping yet and
            // would read as the overflow id.
            const uid_t uid = ::geteuid();
            const gid_t gid = ::getegid();
            if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
                return std::string("cannot make a mount namespace: ") + std::strerror(errno);
            }
            // The kernel refuses an unprivileged gid_map until setgroups is denied, so this write
            // comes first. With uid 1000 the next line writes "0 1000 1", making that user root
            // inside the namespace.
            write_file("/proc/self/setgroups", bytes("deny"));
            write_file("/proc/self/uid_map", bytes("0 " + std::to_string(uid) + " 1"));
            write_file("/proc/self/gid_map", bytes("0 " + std::to_string(gid) + " 1"));
        }
        // A new namespace can inherit shared propagation, through which later mounts would reach
        // the parent namespace.
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
            return std::string("cannot make mounts private: ") + std::strerror(errno);
        }
        return "";
    }();
    return failure;
}

Tmpfs::Tmpfs(const fs::path& dir, const std::string& options, unsigned long flags) : dir_(dir) {
    fs::create_directory(dir);
    error_ = enter_private_mounts();
    if (error_.empty() && ::mount("tmpfs", dir.c_str(), "tmpfs", flags, options.c_str()) != 0) {
        error_ = "cannot mount a tmpfs: " + std::string(std::strerror(errno));
    }
}

Tmpfs::~Tmpfs() {
    // An empty error_ means the mount succeeded, so nothing else is ever unmounted here.
    // MNT_DETACH works even while files on it are still open.
    if (error_.empty()) {
        ::umount2(dir_.c_str(), MNT_DETACH);
    }
}

const Bytes plain = bytes("hello hello hello hello, a line to compress");

#if defined(KORVEX_FAULT_LIB) && !defined(KORVEX_UNDER_ASAN)
const std::string& fault_lib() {
    static const std::string& lib = reachable_copy(KORVEX_FAULT_LIB);
    return lib;
}

namespace {
// Copied before any test forks, so that each test process copies it at most once.
const std::string& fault_lib_at_start = fault_lib();
}  // namespace
#endif

std::vector<std::string> logged_calls(const fs::path& log) {
    std::vector<std::string> calls;
    const Bytes text = read_file(log).value_or(Bytes{});
    std::istringstream lines(std::string(text.begin(), text.end()));
    for (std::string line; std::getline(lines, line);) {
        calls.push_back(line);
    }
    return calls;
}

// For openat, write, fsync, close the answer is "fsync": last.base() points just past the last
// write, where the forward search begins. Calls carry no descriptor, so an fsync of another file
// counts too.
std::string after_last_write(const std::vector<std::string>& calls) {
    const auto last = std::find_if(calls.rbegin(), calls.rend(), [](const std::string& call) {
        return call == "write" || call == "pwrite";
    });
    const auto next = std::find_if(last.base(), calls.end(), [](const std::string& call) {
        return call == "fsync" || call == "close" || call == "linkat" || call == "renameat";
    });
    return last == calls.rend() ? "no write" : next == calls.end() ? "nothing" : *next;
}

std::string text_of(const fs::path& path) {
    const Bytes b = read_file(path).value_or(Bytes{});
    return std::string(b.begin(), b.end());
}

Bytes compressed(const Bytes& data, const char* option) {
    TempDir dir;
    write_file(dir / "in", data);
    if (run({option, "in", "out"}, dir.path()).status != 1) {
        throw std::runtime_error("reference run failed");
    }
    return *read_file(dir / "out");
}

std::function<void()> as_user(uid_t uid) {
    return [uid] {
        // setuid() comes last because it gives up the privilege the other two calls need.
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) {
            ::_exit(126);
        }
    };
}

void own(const fs::path& path, uid_t uid, mode_t mode) {
    // chown() may clear the set-id bits, so the mode is set after it.
    if (::chown(path.c_str(), uid, uid) != 0 || ::chmod(path.c_str(), mode) != 0) {
        throw std::runtime_error("cannot set owner of " + path.string());
    }
}

std::string other_user_unavailable() {
    if (::geteuid() != 0) {
        return "switching to another user needs root";
    }
    // The switch cannot be undone, so a child tries it and this process stays root.
    const pid_t probe = spawn([] {
        as_user(other_user)();
        ::_exit(::access(korvex_exe().c_str(), X_OK) == 0 ? 0 : 1);
    });
    if (wait_for(probe) != 0) {
        return "user " + std::to_string(other_user) + " cannot run " + korvex_exe();
    }
    return "";
}

// The interposer counts from 1, so an `at` of 0 disturbs nothing yet can still log calls.
Env fault_env(const std::string& call, long at, const std::string& mode, const Env& more) {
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

std::function<void()> on_cpus(int count) {
    return [count] {
        cpu_set_t allowed;
        cpu_set_t chosen;
        CPU_ZERO(&chosen);
        if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) {
            ::_exit(125);
        }
        int taken = 0;
        for (std::size_t cpu = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
            if (CPU_ISSET(cpu, &allowed)) {
                CPU_SET(cpu, &chosen);
                ++taken;
            }
        }
        // With CPUs 2, 3 and 6 allowed, a count of 2 picks 2 and 3, while 4 ends the child with
        // 125.
        if (CPU_COUNT(&chosen) != count || ::sched_setaffinity(0, sizeof chosen, &chosen) != 0) {
            ::_exit(125);
        }
    };
}

SharedFolder::SharedFolder() {
    if (::chmod(top.path().c_str(), 0755) != 0) {
        throw std::runtime_error("cannot open up " + top.path().string());
    }
    fs::create_directory(dir);
    // In a sticky folder only the owner of a file or of the folder, or root, may rename or remove
    // it; root owns both here.
    own(dir, 0, 01777);
}

void SharedFolder::input(const std::string& name, const Bytes& data) const {
    write_file(dir / name, data);
    own(dir / name, other_user, 0644);
}

void SharedFolder::outfile(const Bytes& old) const {
    write_file(dir / "f", old);
    own(dir / "f", 0, 0666);
}

}  // namespace korvex::test
