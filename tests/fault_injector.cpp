// Loaded into korvex with LD_PRELOAD by the fault sweep. It counts the
// file-system calls korvex makes, and the threads it starts, and disturbs
// the one numbered KORVEX_FAULT_AT (from 1), as KORVEX_FAULT_MODE says:
//   fail    the call fails with EIO and does nothing (a thread is refused
//           with EAGAIN, as under a limit on threads)
//   short   a read or write moves half the bytes asked for (others pass)
//   signal  SIGTERM, or the signal numbered KORVEX_FAULT_SIGNAL, is raised
//           just before the call, on the calling thread
//   eintr   the call fails with EINTR and does nothing, as when a signal
//           with a handler arrives before it has moved any byte
//   resize  the file a read is about to read is set to KORVEX_FAULT_SIZE
//           bytes, as if another program had grown or cut it; only reads of
//           regular files in the working folder's file system are counted
//           (the others read /proc or /sys, and their number varies)
// With KORVEX_FAULT_CALL set to a call's name, only calls of that name are
// counted: the Nth write is then the same call however the threads that make
// calls of different names interleave. KORVEX_FAULT_LOG names a file that
// receives, at exit, the name of every call in order, one a line.
// KORVEX_FAULT_NO_TMPFILE makes O_TMPFILE unavailable, uncounted, as on file
// systems without it. KORVEX_FAULT_BIG_ALLOC=N makes the Nth aligned_alloc of
// 1 MiB or more return null, uncounted: where a decode window cannot be had.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>
#include <unistd.h>
#include <dlfcn.h>
#include <pthread.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

struct Settings {
    long fail_at = 0;
    enum { fail, shorten, signal, eintr, resize } mode = fail;
    int signal_number = SIGTERM;
    off_t size = 0;
    long resize_count = 0;
    bool no_tmpfile = false;
    long big_alloc_at = 0;
    long big_allocs = 0;
    const char* log = nullptr;
    const char* only = nullptr;  // the name of the calls counted, or all
    std::mutex mutex;            // calls come from several threads
    std::string calls;
    long count = 0;

    Settings() {
        if (const char* at = std::getenv("KORVEX_FAULT_AT")) {
            fail_at = std::strtol(at, nullptr, 10);
        }
        if (const char* m = std::getenv("KORVEX_FAULT_MODE")) {
            mode = std::strcmp(m, "short") == 0    ? shorten
                   : std::strcmp(m, "signal") == 0 ? signal
                   : std::strcmp(m, "resize") == 0 ? resize
                   : std::strcmp(m, "eintr") == 0  ? eintr
                                                   : fail;
        }
        if (const char* n = std::getenv("KORVEX_FAULT_SIGNAL")) {
            signal_number = static_cast<int>(std::strtol(n, nullptr, 10));
        }
        if (const char* n = std::getenv("KORVEX_FAULT_SIZE")) {
            size = static_cast<off_t>(std::strtoll(n, nullptr, 10));
        }
        no_tmpfile = std::getenv("KORVEX_FAULT_NO_TMPFILE") != nullptr;
        if (const char* n = std::getenv("KORVEX_FAULT_BIG_ALLOC")) {
            big_alloc_at = std::strtol(n, nullptr, 10);
        }
        log = std::getenv("KORVEX_FAULT_LOG");
        only = std::getenv("KORVEX_FAULT_CALL");
    }
};

// Never destroyed: the log is written after static objects are gone.
Settings& settings() {
    static Settings* s = new Settings;
    return *s;
}

enum class Fault { none, fail, shorten };

// Counts the call and says what to do with it.
Fault next_call(const char* name) {
    Settings& s = settings();
    {
        const std::lock_guard lock(s.mutex);
        if (s.log != nullptr) {
            s.calls += name;
            s.calls += '\n';
        }
        if (s.only != nullptr && std::strcmp(s.only, name) != 0) {
            return Fault::none;
        }
        if (s.mode == Settings::resize || ++s.count != s.fail_at) {
            return Fault::none;
        }
    }
    switch (s.mode) {
        case Settings::fail:
            errno = EIO;
            return Fault::fail;
        case Settings::shorten:
            return Fault::shorten;
        case Settings::signal:
            ::raise(s.signal_number);
            return Fault::none;
        case Settings::eintr:
            errno = EINTR;
            return Fault::fail;
        case Settings::resize:
            break;
    }
    return Fault::none;
}

template <typename F>
F real(const char* name) {
    return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

// Runs at exit, with no other thread left; the close below is counted too,
// so the lock is not held.
__attribute__((destructor)) void write_log() {
    const Settings& s = settings();
    if (s.log == nullptr) {
        return;
    }
    static auto real_open = real<int (*)(const char*, int, ...)>("open");
    static auto real_write = real<ssize_t (*)(int, const void*, size_t)>("write");
    const int fd = real_open(s.log, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
        static_cast<void>(real_write(fd, s.calls.data(), s.calls.size()));
        ::close(fd);
    }
}

}  // namespace

// A call that fails or passes on to the C library whole.
#define PASS_OR_FAIL(ret, name, params, args)          \
    extern "C" ret name params {                       \
        static auto next = real<ret(*) params>(#name); \
        if (next_call(#name) == Fault::fail) {         \
            return -1;                                 \
        }                                              \
        return next args;                              \
    }

PASS_OR_FAIL(int, close, (int fd), (fd))
PASS_OR_FAIL(int, fstat, (int fd, struct stat* st), (fd, st))
PASS_OR_FAIL(int, fstatat, (int dir, const char* path, struct stat* st, int flags), (dir, path, st, flags))
PASS_OR_FAIL(int, stat, (const char* path, struct stat* st), (path, st))
PASS_OR_FAIL(int, fstatfs, (int fd, struct statfs* st), (fd, st))
PASS_OR_FAIL(off_t, lseek, (int fd, off_t offset, int whence), (fd, offset, whence))
PASS_OR_FAIL(int, fsync, (int fd), (fd))
PASS_OR_FAIL(int, ftruncate, (int fd, off_t length), (fd, length))
PASS_OR_FAIL(int, fchown, (int fd, uid_t uid, gid_t gid), (fd, uid, gid))
PASS_OR_FAIL(int, fchmod, (int fd, mode_t mode), (fd, mode))
PASS_OR_FAIL(int, renameat, (int from_dir, const char* from, int to_dir, const char* to),
             (from_dir, from, to_dir, to))
PASS_OR_FAIL(int, linkat, (int from_dir, const char* from, int to_dir, const char* to, int flags),
             (from_dir, from, to_dir, to, flags))
PASS_OR_FAIL(int, unlinkat, (int dir, const char* path, int flags), (dir, path, flags))
PASS_OR_FAIL(ssize_t, readlinkat, (int dir, const char* path, char* buffer, size_t size),
             (dir, path, buffer, size))
PASS_OR_FAIL(ssize_t, flistxattr, (int fd, char* list, size_t size), (fd, list, size))
PASS_OR_FAIL(ssize_t, fgetxattr, (int fd, const char* name, void* value, size_t size),
             (fd, name, value, size))
PASS_OR_FAIL(int, memfd_create, (const char* name, unsigned flags), (name, flags))
PASS_OR_FAIL(ssize_t, pread, (int fd, void* buffer, size_t size, off_t offset), (fd, buffer, size, offset))
PASS_OR_FAIL(ssize_t, pwrite, (int fd, const void* buffer, size_t size, off_t offset),
             (fd, buffer, size, offset))
PASS_OR_FAIL(int, fsetxattr, (int fd, const char* name, const void* value, size_t size, int flags),
             (fd, name, value, size, flags))

namespace {

// The resize mode's change to the file open as `fd`, before its read.
void resize_before_read(int fd) {
    Settings& s = settings();
    if (s.mode != Settings::resize) {
        return;
    }
    static auto real_fstat = real<int (*)(int, struct stat*)>("fstat");
    static auto real_stat = real<int (*)(const char*, struct stat*)>("stat");
    struct stat file {};
    struct stat folder {};
    if (real_fstat(fd, &file) != 0 || !S_ISREG(file.st_mode) || real_stat(".", &folder) != 0 ||
        file.st_dev != folder.st_dev) {
        return;
    }
    {
        const std::lock_guard lock(s.mutex);
        if (++s.resize_count != s.fail_at) {
            return;
        }
    }
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    static_cast<void>(::truncate(self.c_str(), s.size));
}

}  // namespace

extern "C" ssize_t read(int fd, void* buffer, size_t size) {
    static auto next = real<ssize_t (*)(int, void*, size_t)>("read");
    resize_before_read(fd);
    switch (next_call("read")) {
        case Fault::fail:
            return -1;
        case Fault::shorten:
            return next(fd, buffer, size > 1 ? size / 2 : size);
        case Fault::none:
            break;
    }
    return next(fd, buffer, size);
}

extern "C" ssize_t write(int fd, const void* buffer, size_t size) {
    static auto next = real<ssize_t (*)(int, const void*, size_t)>("write");
    switch (next_call("write")) {
        case Fault::fail:
            return -1;
        case Fault::shorten:
            return next(fd, buffer, size > 1 ? size / 2 : size);
        case Fault::none:
            break;
    }
    return next(fd, buffer, size);
}

extern "C" int open(const char* path, int flags, ...) {
    static auto next = real<int (*)(const char*, int, ...)>("open");
    va_list args;
    va_start(args, flags);
    const mode_t mode = va_arg(args, mode_t);
    va_end(args);
    if (next_call("open") == Fault::fail) {
        return -1;
    }
    return next(path, flags, mode);
}

extern "C" int openat(int dir, const char* path, int flags, ...) {
    static auto next = real<int (*)(int, const char*, int, ...)>("openat");
    va_list args;
    va_start(args, flags);
    const mode_t mode = va_arg(args, mode_t);
    va_end(args);
    if ((flags & O_TMPFILE) == O_TMPFILE && settings().no_tmpfile) {
        errno = EOPNOTSUPP;
        return -1;
    }
    if (next_call("openat") == Fault::fail) {
        return -1;
    }
    return next(dir, path, flags, mode);
}

extern "C" int fcntl(int fd, int command, ...) {
    static auto next = real<int (*)(int, int, ...)>("fcntl");
    va_list args;
    va_start(args, command);
    void* argument = va_arg(args, void*);
    va_end(args);
    if (next_call("fcntl") == Fault::fail) {
        return -1;
    }
    return next(fd, command, argument);
}

// The checked forms that _FORTIFY_SOURCE calls where the flags are not
// known at compile time.
extern "C" int __open_2(const char* path, int flags) {
    static auto next = real<int (*)(const char*, int)>("__open_2");
    if (next_call("open") == Fault::fail) {
        return -1;
    }
    return next(path, flags);
}

extern "C" int __openat_2(int dir, const char* path, int flags) {
    static auto next = real<int (*)(int, const char*, int)>("__openat_2");
    if (next_call("openat") == Fault::fail) {
        return -1;
    }
    return next(dir, path, flags);
}

extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*),
                              void* argument) {
    static auto next =
        real<int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*)>("pthread_create");
    if (next_call("pthread_create") == Fault::fail) {
        return EAGAIN;
    }
    return next(thread, attributes, start, argument);
}

extern "C" void* aligned_alloc(size_t alignment, size_t size) {
    static auto next = real<void* (*)(size_t, size_t)>("aligned_alloc");
    Settings& s = settings();
    if (s.big_alloc_at > 0 && size >= (size_t{1} << 20)) {
        const std::lock_guard lock(s.mutex);
        if (++s.big_allocs == s.big_alloc_at) {
            errno = ENOMEM;
            return nullptr;
        }
    }
    return next(alignment, size);
}
